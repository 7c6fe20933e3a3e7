// Applies four large files (about 2 GiB in all) from loose files and from the archive, and
// copies the same files with the platform's own CopyFileA (also followed by a flush, the
// durability the updater pays for), in one process under the same Wine; prints the
// throughput of each, their ratios, and the peak working set.
//   apply_bench.exe FOLDER [ROUNDS]
#include "apply/apply_update.h"
#include "tools/archive_writer.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

static const char* const benchFiles[] = {"TESSARAX.exe", "archive.ini", "extendZTX101.dat",
                                         "Instdata.pak"};
static const ULONGLONG benchSizes[] = {1536ull << 20, 300ull << 20, 150ull << 20, 100ull << 20};
static const int BENCH_FILE_COUNT = 4;

static ULONGLONG GetSize(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return ~0ull;
    return ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// Fills a file with non-repeating bytes, once: a later run reuses it.
static int MakeDataFile(const char* path, ULONGLONG size)
{
    if (GetSize(path) == size) return 1;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    static DWORD chunk[1 << 18];
    DWORD seed = GetTickCount();
    int ok = 1;
    for (ULONGLONG done = 0; ok && done < size; done += sizeof chunk) {
        for (DWORD& word : chunk) word = seed = seed * 1664525u + 1013904223u;
        DWORD written;
        ok = WriteFile(file, chunk, sizeof chunk, &written, NULL) && written == sizeof chunk;
    }
    CloseHandle(file);
    return ok;
}

static double Seconds(LARGE_INTEGER start)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)(now.QuadPart - start.QuadPart) / frequency.QuadPart;
}

static int TargetsHaveTheirSizes(const char* installFolder)
{
    char path[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, "%s\\%s", installFolder, benchFiles[i]);
        if (GetSize(path) != benchSizes[i]) return 0;
    }
    return 1;
}

static int FlushFile(const char* path)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = FlushFileBuffers(file);
    CloseHandle(file);
    return ok;
}

// Writes every bench file still dirty in the cache to disk, so that no timed run pays for
// the writeback of the one before.
static void FlushBenchFiles(const char* const* folders, int count)
{
    char path[MAX_PATH];
    for (int f = 0; f < count; f++) {
        for (int i = 0; i < BENCH_FILE_COUNT; i++) {
            wsprintfA(path, "%s%s", folders[f], benchFiles[i]);
            FlushFile(path);
        }
        wsprintfA(path, "%sUpdateData.dat", folders[f]);
        FlushFile(path);
    }
}

static double TimeApply(const char* installFolder, const char* sourceFolder)
{
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    if (!ApplyUpdate(NULL, installFolder, sourceFolder) || !TargetsHaveTheirSizes(installFolder))
        return -1;
    return Seconds(start);
}

// CopyFileA of each file; with `flush`, each copy is then flushed to disk as the updater
// flushes its files, so that both pay for the same durability.
static double TimeCopyFile(const char* installFolder, const char* sourceFolder, int flush)
{
    char from[MAX_PATH], to[MAX_PATH];
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(from, "%s%s", sourceFolder, benchFiles[i]);
        wsprintfA(to, "%s\\%s", installFolder, benchFiles[i]);
        if (!CopyFileA(from, to, FALSE) || (flush && !FlushFile(to))) return -1;
    }
    return Seconds(start);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: apply_bench FOLDER [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    char loose[MAX_PATH], packed[MAX_PATH], install[MAX_PATH], path[MAX_PATH];
    wsprintfA(loose, "%s\\loose\\", argv[1]);
    wsprintfA(packed, "%s\\packed\\", argv[1]);
    wsprintfA(install, "%s\\install", argv[1]);
    char installFolder[MAX_PATH];
    wsprintfA(installFolder, "%s\\", install);
    const char* folders[3] = {loose, packed, installFolder};
    CreateDirectoryA(argv[1], NULL);
    CreateDirectoryA(loose, NULL);
    CreateDirectoryA(packed, NULL);
    CreateDirectoryA(install, NULL);

    const char* paths[BENCH_FILE_COUNT];
    static char pathBuffers[BENCH_FILE_COUNT][MAX_PATH];
    ULONGLONG total = 0;
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(pathBuffers[i], "%s%s", loose, benchFiles[i]);
        paths[i] = pathBuffers[i];
        total += benchSizes[i];
        if (!MakeDataFile(paths[i], benchSizes[i])) {
            fprintf(stderr, "cannot make %s\n", paths[i]);
            return 1;
        }
    }
    wsprintfA(path, "%sUpdateData.dat", packed);
    char error[ARCHIVE_ERROR_SIZE];
    if (GetSize(path) == ~0ull && !WriteArchive(path, paths, BENCH_FILE_COUNT, error)) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }

    // Each run starts with nothing dirty in the cache, and the order of the runs turns
    // from round to round, so that none always follows the same one.
    enum { RUNS = 4, MAX_ROUNDS = 32 };
    const char* labels[RUNS] = {"CopyFileA", "CopyFileA + flush", "updater, loose files",
                                "updater, archive"};
    if (rounds < 1 || rounds > MAX_ROUNDS) rounds = 3;
    static double times[RUNS][MAX_ROUNDS];
    for (int round = 0; round < rounds; round++) {
        for (int turn = 0; turn < RUNS; turn++) {
            int k = (turn + round) % RUNS;
            FlushBenchFiles(folders, 3);
            times[k][round] = k < 2 ? TimeCopyFile(install, loose, k)
                                    : TimeApply(install, k == 2 ? loose : packed);
            if (times[k][round] < 0) {
                fprintf(stderr, "%s failed\n", labels[k]);
                return 1;
            }
        }
    }
    double best[RUNS], median[RUNS];
    for (int k = 0; k < RUNS; k++) {
        std::sort(times[k], times[k] + rounds);
        best[k] = times[k][0];
        median[k] = times[k][rounds / 2];
    }
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);

    double megabytes = total / 1048576.0;
    printf("copy buffer %u KiB, %.0f MiB in 4 files (largest %.0f MiB), %d rounds\n",
           (unsigned)(COPY_BUFFER_SIZE / 1024), megabytes, benchSizes[0] / 1048576.0, rounds);
    printf("  %-20s %12s %12s %20s\n", "", "best MB/s", "median MB/s", "median / CopyFileA");
    for (int k = 0; k < RUNS; k++)
        printf("  %-20s %12.0f %12.0f %20.2f\n", labels[k], total / 1e6 / best[k],
               total / 1e6 / median[k], median[0] / median[k]);
    printf("  peak working set %.1f MiB\n", memory.PeakWorkingSetSize / 1048576.0);
    return 0;
}
