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

    // Best of the rounds for each, taken in turns so that each sees the same cache.
    enum { RUNS = 4 };
    double best[RUNS] = {1e9, 1e9, 1e9, 1e9};
    const char* labels[RUNS] = {"CopyFileA", "CopyFileA + flush", "updater, loose files",
                                "updater, archive"};
    for (int round = 0; round < rounds; round++) {
        double times[RUNS];
        for (int k = 0; k < RUNS; k++) {
            FlushBenchFiles(folders, 3);
            times[k] = k < 2 ? TimeCopyFile(install, loose, k) : TimeApply(install, k == 2 ? loose : packed);
        }
        for (int k = 0; k < RUNS; k++) {
            if (times[k] < 0) {
                fprintf(stderr, "%s failed\n", labels[k]);
                return 1;
            }
            if (times[k] < best[k]) best[k] = times[k];
        }
    }
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);

    double megabytes = total / 1048576.0;
    printf("copy buffer %u KiB, %.0f MiB in 4 files (largest %.0f MiB), best of %d rounds\n",
           (unsigned)(COPY_BUFFER_SIZE / 1024), megabytes, benchSizes[0] / 1048576.0, rounds);
    for (int k = 0; k < RUNS; k++)
        printf("  %-22s %8.0f MB/s  ratio to CopyFileA %.2f, to CopyFileA + flush %.2f\n",
               labels[k], total / 1e6 / best[k], best[0] / best[k], best[1] / best[k]);
    printf("  peak working set       %8.1f MiB\n", memory.PeakWorkingSetSize / 1048576.0);
    return 0;
}
