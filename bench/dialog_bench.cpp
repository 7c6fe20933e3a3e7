// Times what a player feels of the dialog while the real exe applies the bench's data:
// how long the dialog takes to answer a message from another process (SendMessageTimeout
// WM_NULL every 50 ms, from 適用 until the result box, the last flush included) and how far
// its progress bar got before the box (read every 2 ms), from loose files and from the archive; and, with the last game file held as the running game
// holds it, the wait from 適用 to the box that names it. Prints the figures of each round.
//   dialog_bench.exe FOLDER UPDATER_EXE [ROUNDS]
#include "app/profile.h"
#include "bench_data.h"
#include "tests/updater_driver.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

// The bar is read far more often than the dialog's timer moves it, to see where it stood
// just before the box.
enum { ASK_EVERY_MS = 50, BAR_EVERY_MS = 2, ANSWER_LIMIT_MS = 10000 };

static double MillisecondsBetween(LARGE_INTEGER start, LARGE_INTEGER end)
{
    return SecondsBetween(start, end) * 1000;
}

struct Answers {
    double longestMs;
    double longestAtMs;  // when it was asked, from the first ask
    double lastAtMs;     // when the last was asked: about the whole update
    double medianMs;
    int count;
    int unanswered;  // not answered within ANSWER_LIMIT_MS
    double barShare; // of its range, the bar's position at its last reading before the box
};

// Asks the dialog every ASK_EVERY_MS until a box disables it (the update has ended).
static Answers AskUntilTheResult(HWND dialog)
{
    std::vector<double> times;
    Answers answers = {};
    LARGE_INTEGER first, asked = {}, now;
    QueryPerformanceCounter(&first);
    for (; IsWindow(dialog) && IsWindowEnabled(dialog); Sleep(BAR_EVERY_MS)) {
        SeenBar bar = ReadBar(dialog);
        if (IsWindowEnabled(dialog) && bar.end > 0) answers.barShare = (double)bar.position / bar.end;
        QueryPerformanceCounter(&now);
        if (asked.QuadPart && MillisecondsBetween(asked, now) < ASK_EVERY_MS) continue;
        LARGE_INTEGER end;
        DWORD_PTR result;
        QueryPerformanceCounter(&asked);
        if (!SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, ANSWER_LIMIT_MS, &result))
            answers.unanswered++;
        QueryPerformanceCounter(&end);
        times.push_back(MillisecondsBetween(asked, end));
        answers.lastAtMs = MillisecondsBetween(first, asked);
        if (times.back() > answers.longestMs) {
            answers.longestMs = times.back();
            answers.longestAtMs = answers.lastAtMs;
        }
    }
    std::sort(times.begin(), times.end());
    answers.count = (int)times.size();
    if (!times.empty()) answers.medianMs = times[times.size() / 2];
    return answers;
}

static int StartRound(const BenchData* data)
{
    return ResetInstallFolder(data) && RecordBenchGame(data);
}

// 適用 pressed, the dialog asked until the result; 1 when the update was done.
static int MeasureAnswers(const char* exe, const char* folder, const BenchData* data,
                          Answers* answers)
{
    if (!StartRound(data)) return 0;
    int boxes = 0;
    UpdaterRun run = RunUpdaterExe(
        exe, folder,
        [&](const SeenWindow& seen, size_t) {
            if (seen.isDialog) {
                PressButton(seen.window, IDOK);
                *answers = AskUntilTheResult(seen.window);
                return;
            }
            boxes++;
            AnswerBox(seen.window, IDOK);
        },
        300000);
    return run.started && !run.timedOut && boxes == 1 && InstallFolderIsUpdated(data);
}

// The last game file held without sharing: from 適用 to the box that names it.
static int MeasureHeldWait(const char* exe, const char* folder, const BenchData* data,
                           double* waitMs)
{
    if (!StartRound(data)) return 0;
    char held[MAX_PATH];
    wsprintfA(held, targetPathFormat, data->installFolder, updateProfile.fileNames[BENCH_FILE_COUNT - 1]);
    HANDLE game = CreateFileA(held, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (game == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER pressed = {};
    int boxes = 0;
    UpdaterRun run = RunUpdaterExe(
        exe, folder,
        [&](const SeenWindow& seen, size_t) {
            if (seen.isDialog) {
                QueryPerformanceCounter(&pressed);
                PressButton(seen.window, IDOK);
                return;
            }
            if (boxes++ == 0) *waitMs = MillisecondsBetween(pressed, seen.seenAt);
            AnswerBox(seen.window, IDOK);
        },
        300000);
    CloseHandle(game);
    return run.started && !run.timedOut && boxes == 2;
}

int main(int argc, char** argv)
{
    static BenchSetup setup;
    if (int status = SetUpBench(argc, argv, "dialog_bench", 3, &setup)) return status;
    const BenchData& data = setup.data;
    const int rounds = setup.rounds;
    printf("the dialog through the real exe, %.0f MiB in %d files, %d rounds\n",
           data.totalBytes / 1048576.0, BENCH_FILE_COUNT, rounds);
    printf("  answer to WM_NULL every %d ms from another process, apply to the result box:\n",
           ASK_EVERY_MS);
    const char* exes[2] = {setup.looseExe, setup.packedExe};
    const char* folders[2] = {data.looseFolder, data.packedFolder};
    const char* labels[2] = {"loose files", "archive"};
    int ok = 1;
    double longest = 0;
    for (int round = 0; ok && round < rounds; round++) {
        for (int k = 0; ok && k < 2; k++) {
            Answers answers = {};
            ok = MeasureAnswers(exes[k], folders[k], &data, &answers);
            longest = std::max(longest, answers.longestMs);
            printf("    round %d, %-11s longest %5.1f ms (at %4.1f of %4.1f s), median %4.2f ms, "
                   "%d asked, %d unanswered; the bar at %.0f%% at its last reading before the box\n",
                   round + 1, labels[k], answers.longestMs, answers.longestAtMs / 1000,
                   answers.lastAtMs / 1000, answers.medianMs, answers.count, answers.unanswered,
                   100 * answers.barShare);
        }
    }
    if (ok) printf("  longest answer of all: %.1f ms (target: under 50 ms)\n", longest);
    printf("  apply to the per-file box, %s held, %.0f MiB of data:\n",
           updateProfile.fileNames[BENCH_FILE_COUNT - 1], data.totalBytes / 1048576.0);
    for (int round = 0; ok && round < rounds; round++) {
        double waitMs = 0;
        ok = MeasureHeldWait(setup.looseExe, data.looseFolder, &data, &waitMs);
        printf("    round %d: %.0f ms (target: the retry window, 1.4 s, plus under 1 s)\n",
               round + 1, waitMs);
    }
    if (!ok) fprintf(stderr, "a run did not end as it should\n");
    RemoveBenchRecord();
    ResetInstallFolder(&data);
    return ok ? 0 : 1;
}
