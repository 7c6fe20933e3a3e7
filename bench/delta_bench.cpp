// A delta update as a player waits for it: the real exe from 適用 to the result box,
// updating a game folder that holds the old version (pack_bench's FOLDER\delta\old, whose
// 1536 MiB Instdata.pak has 17 MiB changed in the new one) from the delta archive
// (FOLDER\delta\packed), against the same exe installing the same new files whole
// (FOLDER\delta\new, loose). pack_bench makes the data; bench/run.sh runs it first. The two
// take turns within each round; each run starts from the old files, hard-linked into the
// game folder (no copy: the updater replaces each by a rename, the old file stays as it
// was). A series with the cache warm, and one with the page cache dropped before each run
// where the system allows it. Prints each one's seconds, the per-round ratio of the delta
// to the whole files, and the exe's peak working set.
//   delta_bench.exe FOLDER UPDATER_EXE [ROUNDS]
#include "app/profile.h"
#include "bench_data.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

enum { WHOLE, DELTA, VARIANTS };
static const char* const variantLabels[VARIANTS] = {"exe, the new files whole", "exe, the delta archive"};

struct DeltaBench {
    BenchData data;              // looseFolder: the new files; packedFolder: the delta archive
    char oldFolder[MAX_PATH];    // the version the game folder starts from; ends in a backslash
    char exes[VARIANTS][MAX_PATH];
    ULONGLONG newSizes[BENCH_FILE_COUNT];
    int rounds;
};

static ULONGLONG SizeOf(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return ~0ull;
    return ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

static int SetUp(int argc, char** argv, DeltaBench* bench)
{
    if (argc < 3) {
        fprintf(stderr, "usage: delta_bench FOLDER UPDATER_EXE [ROUNDS]\n");
        return 2;
    }
    bench->rounds = argc > 3 ? atoi(argv[3]) : 5;
    if (bench->rounds < 1 || bench->rounds > BENCH_MAX_ROUNDS) bench->rounds = 5;
    BenchData* data = &bench->data;
    wsprintfA(data->folder, "%s\\delta", argv[1]);
    wsprintfA(data->looseFolder, "%s\\new\\", data->folder);
    wsprintfA(data->packedFolder, "%s\\packed\\", data->folder);
    wsprintfA(data->installFolder, "%s\\install", data->folder);
    wsprintfA(bench->oldFolder, "%s\\old\\", data->folder);
    CreateDirectoryA(data->installFolder, NULL);
    data->totalBytes = 0;
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        char path[MAX_PATH];
        wsprintfA(path, "%s%s", data->looseFolder, updateProfile.fileNames[i]);
        bench->newSizes[i] = SizeOf(path);
        data->totalBytes += bench->newSizes[i];
    }
    char archive[MAX_PATH];
    wsprintfA(archive, "%s%s", data->packedFolder, updateProfile.archiveName);
    if (data->totalBytes >= ~0ull / 2 || SizeOf(archive) == ~0ull) {
        fprintf(stderr, "no delta data in %s: pack_bench makes it\n", data->folder);
        return 1;
    }
    const char* folders[VARIANTS] = {data->looseFolder, data->packedFolder};
    for (int variant = 0; variant < VARIANTS; variant++) {
        wsprintfA(bench->exes[variant], "%sLumivaneUpdate.exe", folders[variant]);
        if (!CopyFileA(argv[2], bench->exes[variant], FALSE)) {
            fprintf(stderr, "cannot copy %s beside the data\n", argv[2]);
            return 1;
        }
    }
    return 0;
}

// The game folder holds the old version and nothing else.
static int ResetToOldVersion(const DeltaBench* bench)
{
    const char* install = bench->data.installFolder;
    char path[MAX_PATH], old[MAX_PATH];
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
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, targetPathFormat, install, updateProfile.fileNames[i]);
        wsprintfA(old, "%s%s", bench->oldFolder, updateProfile.fileNames[i]);
        if (!CreateHardLinkA(path, old, NULL)) return 0;
    }
    return 1;
}

static int IsUpdated(const DeltaBench* bench)
{
    char path[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, targetPathFormat, bench->data.installFolder, updateProfile.fileNames[i]);
        if (SizeOf(path) != bench->newSizes[i]) return 0;
    }
    return 1;
}

// Reads what a warm run finds in the cache: the new files, the archive and the old files.
static void WarmUp(const DeltaBench* bench)
{
    BenchData old = bench->data;
    lstrcpyA(old.looseFolder, bench->oldFolder);
    ReadBenchSources(&bench->data);
    ReadBenchSources(&old);
}

struct Series {
    const char* title;
    int dropCache;
    ExeRun runs[VARIANTS][BENCH_MAX_ROUNDS];
};

static int RunSeries(Series* series, const DeltaBench* bench)
{
    for (int round = 0; round < bench->rounds; round++) {
        if (!series->dropCache) WarmUp(bench);
        for (int turn = 0; turn < VARIANTS; turn++) {
            int variant = (turn + round) % VARIANTS;
            const char* folder = variant == WHOLE ? bench->data.looseFolder : bench->data.packedFolder;
            if (!ResetToOldVersion(bench) || (series->dropCache && !DropPageCache(&bench->data)) ||
                !RunExeAsPlayer(bench->exes[variant], folder, &bench->data, &series->runs[variant][round]) ||
                !IsUpdated(bench)) {
                fprintf(stderr, "%s failed in round %d\n", variantLabels[variant], round + 1);
                return 0;
            }
        }
        fprintf(stderr, "%s: round %d of %d done\n", series->title, round + 1, bench->rounds);
    }
    return 1;
}

// Median, min and max of `count` values, into `text`.
static const char* Spread(double* values, int count, char* text, size_t size)
{
    std::sort(values, values + count);
    double median = count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
    snprintf(text, size, "%.2f (%.2f-%.2f)", median, values[0], values[count - 1]);
    return text;
}

static void PrintSeries(const Series* series, const DeltaBench* bench)
{
    const int rounds = bench->rounds;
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
               Spread(seconds, rounds, time, sizeof time), Spread(ratios, rounds, ratio, sizeof ratio),
               dialog / 1048576.0, peaks[variant] / 1048576.0);
    }
    printf("  peak working set, delta - whole: %+.1f MiB\n",
           ((double)peaks[DELTA] - (double)peaks[WHOLE]) / 1048576.0);
}

int main(int argc, char** argv)
{
    static DeltaBench bench;
    if (int status = SetUp(argc, argv, &bench)) return status;
    char archive[MAX_PATH];
    wsprintfA(archive, "%s%s", bench.data.packedFolder, updateProfile.archiveName);
    printf("\nthe delta update: %.0f MiB in %d files, from the delta archive (%.2f MiB: Instdata.pak "
           "a delta, the other three whole) or from the new files whole\n",
           bench.data.totalBytes / 1048576.0, BENCH_FILE_COUNT, SizeOf(archive) / 1048576.0);
    static Series warm = {"warm cache", 0, {}}, dropped = {"page cache dropped before each run", 1, {}};
    int ok = RunSeries(&warm, &bench);
    if (ok) PrintSeries(&warm, &bench);
    if (ok && !DropPageCache(&bench.data))
        printf("\npage cache: cannot be dropped here (it needs root on Linux); no such series\n");
    else if (ok && (ok = RunSeries(&dropped, &bench))) PrintSeries(&dropped, &bench);
    RemoveBenchRecord();
    ResetToOldVersion(&bench);
    return ok ? 0 : 1;
}
