// A delta update as a player waits for it: the real exe from 適用 to the result box,
// updating a game folder that holds the old version from the delta archive, against the
// same exe installing the same new files whole (loose). On each set of data that
// pack_bench made (bench/run.sh runs it first): its synthetic one (FOLDER\delta, whose
// 1536 MiB Instdata.pak has 17 MiB changed), and each real release pair that
// bench/real-pairs.sh fetched (FOLDER\real\PAIR, named with its package and versions in
// pair.txt). The two take turns within each round; each run starts from the old files,
// hard-linked into the game folder (no copy: the updater replaces each by a rename, the
// old file stays as it was). A series with the cache warm, and one with the page cache
// dropped before each run where the system allows it. Prints each one's seconds, the
// per-round ratio of the delta to the whole files, and the exe's peak working set. First of
// all, the size of the updater's exe.
//
// Before the rounds, the decoder alone: each delta of the archive decoded in this process
// against its old file, through the updater's own reads, warm, its bytes written to a
// temporary file of the packed folder (its segments' dictionaries in the result are read
// back from there, as the updater reads them):
// what it is made of (segments, entries, bytes copied and new, frames), its time on one
// thread and its time on the updater's threads. After them, on the synthetic set with the
// page cache dropped: the progress bar as a player sees it, read every 100 ms from 適用 to
// its end, the 1536 MiB base checked while the delta's result is written.
//
// With GAME_FOLDER (a folder on another disk, such as bench/slow-disk.sh's), each set's game
// folder is made there and the old files copied in before each run; the synthetic set's
// rounds are left out when its old and new files do not fit that disk together (its bar
// is watched there all the same).
//   delta_bench.exe FOLDER UPDATER_EXE [ROUNDS] [GAME_FOLDER]
#include "app/profile.h"
#include "apply/delta_output.h"
#include "apply/segment_threads.h"
#include "bench_data.h"
#include "tests/updater_driver.h"
#include "ui/update_dialog.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

enum { WHOLE, DELTA, VARIANTS };
static const char* const variantLabels[VARIANTS] = {"exe, the new files whole", "exe, the delta archive"};

struct DeltaSet {
    char title[MAX_PATH];
    BenchData data;              // looseFolder: the new files; packedFolder: the delta archive
    char oldFolder[MAX_PATH];    // the version the game folder starts from; ends in a backslash
    char exes[VARIANTS][MAX_PATH];
    ULONGLONG newSizes[BENCH_FILE_COUNT];
    int copied;                  // the game folder is on another disk: the old files are copied
    int rounds;
};

static ULONGLONG SizeOf(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return ~0ull;
    return ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// The set under `root` (new\, old\, packed\), its game folder `install`. 0 after saying why.
static int SetUpSet(const char* root, const char* install, const char* exe, DeltaSet* set)
{
    BenchData* data = &set->data;
    lstrcpynA(data->folder, root, MAX_PATH);
    wsprintfA(data->looseFolder, "%s\\new\\", root);
    wsprintfA(data->packedFolder, "%s\\packed\\", root);
    wsprintfA(set->oldFolder, "%s\\old\\", root);
    lstrcpynA(data->installFolder, install, MAX_PATH);
    CreateDirectoryA(data->installFolder, NULL);
    data->totalBytes = 0;
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        char path[MAX_PATH];
        wsprintfA(path, "%s%s", data->looseFolder, updateProfile.fileNames[i]);
        set->newSizes[i] = SizeOf(path);
        data->totalBytes += set->newSizes[i];
    }
    char archive[MAX_PATH];
    wsprintfA(archive, "%s%s", data->packedFolder, updateProfile.archiveName);
    if (data->totalBytes >= ~0ull / 2 || SizeOf(archive) == ~0ull) {
        fprintf(stderr, "no delta data in %s: pack_bench makes it\n", root);
        return 0;
    }
    const char* folders[VARIANTS] = {data->looseFolder, data->packedFolder};
    for (int variant = 0; variant < VARIANTS; variant++) {
        wsprintfA(set->exes[variant], "%sLumivaneUpdate.exe", folders[variant]);
        if (!CopyFileA(exe, set->exes[variant], FALSE)) {
            fprintf(stderr, "cannot copy %s beside the data\n", exe);
            return 0;
        }
    }
    return 1;
}

static void EmptyGameFolder(const DeltaSet* set)
{
    const char* install = set->data.installFolder;
    char path[MAX_PATH];
    WIN32_FIND_DATAA found;
    wsprintfA(path, "%s\\*", install);
    HANDLE search = FindFirstFileA(path, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            wsprintfA(path, "%s\\%s", install, found.cFileName);
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA(path);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
}

// The game folder holds the old version and nothing else.
static int ResetToOldVersion(const DeltaSet* set)
{
    char path[MAX_PATH], old[MAX_PATH];
    EmptyGameFolder(set);
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, targetPathFormat, set->data.installFolder, updateProfile.fileNames[i]);
        wsprintfA(old, "%s%s", set->oldFolder, updateProfile.fileNames[i]);
        if (!(set->copied ? CopyFileA(old, path, FALSE) : CreateHardLinkA(path, old, NULL))) return 0;
    }
    return 1;
}

// After a set: its game folder as a player had it, or, on another disk, empty: the next set
// needs the room.
static void LeaveGameFolder(const DeltaSet* set)
{
    if (set->copied) EmptyGameFolder(set);
    else ResetToOldVersion(set);
}

static int IsUpdated(const DeltaSet* set)
{
    char path[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, targetPathFormat, set->data.installFolder, updateProfile.fileNames[i]);
        if (SizeOf(path) != set->newSizes[i]) return 0;
    }
    return 1;
}

// Reads what a warm run finds in the cache: the new files, the archive and the old files.
static void WarmUp(const DeltaSet* set)
{
    BenchData old = set->data;
    lstrcpyA(old.looseFolder, set->oldFolder);
    ReadBenchSources(&set->data);
    ReadBenchSources(&old);
}

// The decoded result, written to a file as the updater writes it: its segments'
// dictionaries are read back from there.
static int WriteDecoded(void* context, const unsigned char* bytes, uint32_t count)
{
    DWORD written;
    return WriteFile((HANDLE)context, bytes, count, &written, NULL) && written == count;
}

// Decodes file i's delta entry against its old file, timed: on one thread, counting into
// `counts` (with `counts`, which then holds this run's counts alone), or as the updater
// does, on `threads` threads (without). 0 when the archive holds no delta of it.
static int DecodeAlone(const DeltaSet* set, int i, DeltaCounts* counts, int* threads, double* seconds)
{
    // This run's alone: the counting decoder adds to them, and each delta is decoded 3 times.
    if (counts) *counts = DeltaCounts();
    char archive[MAX_PATH], oldPath[MAX_PATH], madePath[MAX_PATH];
    wsprintfA(archive, "%s%s", set->data.packedFolder, updateProfile.archiveName);
    wsprintfA(madePath, "%sdecoded.tmp", set->data.packedFolder);
    HANDLE made = INVALID_HANDLE_VALUE, reading = INVALID_HANDLE_VALUE;
    wsprintfA(oldPath, "%s%s", set->oldFolder, updateProfile.fileNames[i]);
    int isDelta = 0;
    SourceStream* delta = OpenSourceStream(updateProfile.fileNames[i], archive, 0, &isDelta);
    SourceStream* old = OpenFileStream(oldPath);
    DeltaHeader header;
    int ok = delta && isDelta && old && ReadStreamDeltaHeader(delta, &header);
    if (counts) memset(counts, 0, sizeof *counts);
    if (ok) {
        BaseFile base = {old, 0};
        DeltaInput body = DeltaBodyInput(delta), baseInput = BaseInput(&base);
        made = CreateFileA(madePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY, NULL);
        reading = made == INVALID_HANDLE_VALUE ? INVALID_HANDLE_VALUE
                                               : ReOpenFile(made, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
        DeltaInput madeInput = WrittenResultInput(reading, header.resultSize);
        DeltaSink sink = {WriteDecoded, made, NULL};
        SegmentNeeds needs;
        *threads = CountSegmentThreads(&body, header.resultSize, &needs);
        int baseReadFailed;
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        // Its own threads, started and ended as for an update's first delta.
        SegmentThreads* pool = CreateSegmentThreads();
        DecodeResult result = !pool || reading == INVALID_HANDLE_VALUE ? DECODE_NO_MEMORY
                              : counts ? DecodeCountingDelta(&body, &baseInput, &madeInput, header.resultSize, &sink, counts)
                                     : DecodeDelta(pool, delta, header.resultSize, old, made, &sink, &baseReadFailed);
        EndSegmentThreads(pool);
        QueryPerformanceCounter(&end);
        ok = result == DECODE_DONE;
        *seconds = SecondsBetween(start, end);
    }
    if (delta) CloseSourceStream(delta);
    if (old) CloseSourceStream(old);
    if (reading != INVALID_HANDLE_VALUE) CloseHandle(reading);
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    DeleteFileA(madePath);
    return ok;
}

static void PrintDecoderAlone(const DeltaSet* set)
{
    printf("\nthe decoder alone, warm, 3 runs each: what each delta is made of, its time on one thread\n"
           "and on the updater's threads\n");
    WarmUp(set);
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        DeltaCounts counts = {};
        double alone[3], threaded[3];
        int runs = 0, threads = 0;
        while (runs < 3 && DecodeAlone(set, i, &counts, &threads, &alone[runs]) &&
               DecodeAlone(set, i, NULL, &threads, &threaded[runs]))
            runs++;
        if (runs < 3) continue;
        Spread one = SpreadOf(alone, runs), all = SpreadOf(threaded, runs);
        const uint64_t* frames = counts.frameBytes;
        printf("  %s: %llu segments, %llu entries; copied %.2f MiB (of them %.2f MiB differ), new %.2f MiB;\n"
               "    frames: control %llu, runs %llu, diff %llu, extra %llu bytes;\n"
               "    one thread %.0f ms (%.0f-%.0f); %d threads %.0f ms (%.0f-%.0f)\n",
               updateProfile.fileNames[i], (unsigned long long)counts.segments, (unsigned long long)counts.entries,
               counts.copyBytes / 1048576.0, counts.literalBytes / 1048576.0, counts.extraBytes / 1048576.0,
               (unsigned long long)frames[DELTA_CONTROL], (unsigned long long)frames[DELTA_RUNS],
               (unsigned long long)frames[DELTA_DIFF], (unsigned long long)frames[DELTA_EXTRA], one.median * 1000,
               one.min * 1000, one.max * 1000, threads, all.median * 1000,
               all.min * 1000, all.max * 1000);
    }
}

struct Series {
    const char* title;
    int dropCache;
    ExeRun runs[VARIANTS][BENCH_MAX_ROUNDS];
};

static int RunSeries(Series* series, const DeltaSet* set)
{
    for (int round = 0; round < set->rounds; round++) {
        if (!series->dropCache) WarmUp(set);
        for (int turn = 0; turn < VARIANTS; turn++) {
            int variant = (turn + round) % VARIANTS;
            const char* folder = variant == WHOLE ? set->data.looseFolder : set->data.packedFolder;
            if (!ResetToOldVersion(set) || (series->dropCache && !DropPageCache(&set->data)) ||
                !RunExeAsPlayer(set->exes[variant], folder, &set->data, &series->runs[variant][round]) ||
                !IsUpdated(set)) {
                fprintf(stderr, "%s failed in round %d\n", variantLabels[variant], round + 1);
                return 0;
            }
        }
        fprintf(stderr, "%s: round %d of %d done\n", series->title, round + 1, set->rounds);
    }
    return 1;
}

static void PrintSeries(const Series* series, const DeltaSet* set)
{
    const int rounds = set->rounds;
    printf("\n%s, %d rounds: seconds from the press to the result box and delta / whole, the "
           "median (min-max) of per-round ratios; the exe's working set, with its dialog up and "
           "at its peak\n",
           series->title, rounds);
    SIZE_T peaks[VARIANTS] = {0, 0};
    for (int variant = 0; variant < VARIANTS; variant++) {
        double seconds[BENCH_MAX_ROUNDS], ratios[BENCH_MAX_ROUNDS];
        SIZE_T dialog = 0;
        for (int round = 0; round < rounds; round++) {
            const ExeRun* run = &series->runs[variant][round];
            seconds[round] = run->seconds;
            ratios[round] = run->seconds / series->runs[WHOLE][round].seconds;
            dialog = std::max(dialog, run->dialogWorkingSet);
            peaks[variant] = std::max(peaks[variant], run->peakWorkingSet);
        }
        char time[64], ratio[64];
        printf("  %-26s %-20s %-20s %.1f / %.1f MiB\n", variantLabels[variant],
               FormatSpread(time, sizeof time, SpreadOf(seconds, rounds)),
               FormatSpread(ratio, sizeof ratio, SpreadOf(ratios, rounds)),
               dialog / 1048576.0, peaks[variant] / 1048576.0);
    }
    printf("  peak working set, delta - whole: %+.1f MiB\n",
           ((double)peaks[DELTA] - (double)peaks[WHOLE]) / 1048576.0);
}

struct BarSample {
    double seconds;
    int position;
};

// The bar from 適用 to its end, read every 100 ms: the three whole files, then the
// 1536 MiB base checked while the delta's result is made from it and written.
static void WatchTheBar(const DeltaSet* set)
{
    if (!ResetToOldVersion(set) || !DropPageCache(&set->data) || !RecordBenchGame(&set->data)) {
        printf("\nthe bar during the check: not watched (the page cache cannot be dropped here)\n");
        return;
    }
    std::vector<BarSample> samples;
    RunUpdaterExe(set->exes[DELTA], set->data.packedFolder, [&](const SeenWindow& seen, size_t) {
        if (!seen.isDialog) {
            AnswerBox(seen.window, IDOK);
            return;
        }
        LARGE_INTEGER start, now;
        PressButton(seen.window, IDOK);
        QueryPerformanceCounter(&start);
        for (int position = 0; position < PROGRESS_STEPS && IsWindow(seen.window); Sleep(100)) {
            position = ReadBar(seen.window).position;
            QueryPerformanceCounter(&now);
            samples.push_back({SecondsBetween(start, now), position});
        }
    }, 300000);
    printf("\nthe bar, page cache dropped (%s): seconds after the press: position of %d, until its end\n ",
           set->copied ? "the game folder on the other disk" : "the game folder on the bench's disk",
           PROGRESS_STEPS);
    for (const BarSample& sample : samples) printf(" %.1f:%d", sample.seconds, sample.position);
    printf("\n");
}

static void RunSet(DeltaSet* set, int withRounds)
{
    char archive[MAX_PATH];
    wsprintfA(archive, "%s%s", set->data.packedFolder, updateProfile.archiveName);
    printf("\n%s: %.0f MiB in %d files, from the delta archive (%.2f MiB) or from the new files whole; "
           "the game folder %s\n",
           set->title, set->data.totalBytes / 1048576.0, BENCH_FILE_COUNT, SizeOf(archive) / 1048576.0,
           set->data.installFolder);
    PrintDecoderAlone(set);
    if (!withRounds) return;
    static Series warm, dropped;
    warm = {"warm cache", 0, {}};
    dropped = {"page cache dropped before each run", 1, {}};
    int ok = RunSeries(&warm, set);
    if (ok) PrintSeries(&warm, set);
    if (ok && !DropPageCache(&set->data))
        printf("\npage cache: cannot be dropped here (it needs root on Linux); no such series\n");
    else if (ok && RunSeries(&dropped, set))
        PrintSeries(&dropped, set);
    fflush(stdout);
}

// The disk of `gameFolder` holds the set's old files and its new ones beside them.
static int HasRoomForOldAndNew(const DeltaSet* set, const char* gameFolder)
{
    ULARGE_INTEGER freeBytes;
    if (!GetDiskFreeSpaceExA(gameFolder, &freeBytes, NULL, NULL)) return 0;
    if (freeBytes.QuadPart >= 2 * set->data.totalBytes + (64 << 20)) return 1;
    printf("\nthe rounds: left out, the other disk has %.0f MiB free, too little for the old and the new files\n",
           freeBytes.QuadPart / 1048576.0);
    return 0;
}

// What pair.txt under `root` says, into `title`; 0 when there is none.
static int ReadPairTitle(const char* root, char* title)
{
    char path[MAX_PATH];
    wsprintfA(path, "%s\\pair.txt", root);
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    lstrcpyA(title, "real pair, ");
    int prefix = lstrlenA(title);
    ReadFile(file, title + prefix, MAX_PATH - prefix - 1, &got, NULL);
    CloseHandle(file);
    while (got > 0 && (title[prefix + got - 1] == '\n' || title[prefix + got - 1] == '\r')) got--;
    title[prefix + got] = 0;
    return got > 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: delta_bench FOLDER UPDATER_EXE [ROUNDS] [GAME_FOLDER]\n");
        return 2;
    }
    int rounds = argc > 3 ? atoi(argv[3]) : 5;
    if (rounds < 1 || rounds > BENCH_MAX_ROUNDS) rounds = 5;
    const char* gameFolder = argc > 4 ? argv[4] : NULL;
    printf("the updater: %s, %llu bytes (%.1f KiB; at most 384 KiB)\n", argv[2], (unsigned long long)SizeOf(argv[2]),
           SizeOf(argv[2]) / 1024.0);
    static DeltaSet set;
    char root[MAX_PATH], install[MAX_PATH], pattern[MAX_PATH];

    // The synthetic set first, its bar watched after its rounds.
    wsprintfA(root, "%s\\delta", argv[1]);
    wsprintfA(install, gameFolder ? "%s\\install-synthetic" : "%s\\install", gameFolder ? gameFolder : root);
    // Without it (pack_bench not run on FOLDER), the real pairs alone.
    if (SetUpSet(root, install, argv[2], &set)) {
        lstrcpyA(set.title, "synthetic: Instdata.pak 1536 MiB with 8 x 2 MiB changed and 1 MiB inserted, the other three changed whole");
        set.copied = gameFolder != NULL;
        set.rounds = rounds;
        RunSet(&set, !gameFolder || HasRoomForOldAndNew(&set, gameFolder));
        WatchTheBar(&set);
        LeaveGameFolder(&set);
    }

    wsprintfA(pattern, "%s\\real\\*", argv[1]);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    int pairs = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || found.cFileName[0] == '.') continue;
            wsprintfA(root, "%s\\real\\%s", argv[1], found.cFileName);
            if (gameFolder) wsprintfA(install, "%s\\install-%s", gameFolder, found.cFileName);
            else wsprintfA(install, "%s\\install", root);
            if (!ReadPairTitle(root, set.title) || !SetUpSet(root, install, argv[2], &set)) continue;
            set.copied = gameFolder != NULL;
            set.rounds = rounds;
            RunSet(&set, 1);
            LeaveGameFolder(&set);
            pairs++;
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    if (!pairs) printf("\nno real pairs under %s\\real: bench/real-pairs.sh fetches them\n", argv[1]);
    RemoveBenchRecord();
    return 0;
}
