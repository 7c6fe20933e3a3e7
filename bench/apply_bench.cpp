// Times what a player waits for: the updater's apply of the four files from loose files and
// from the archive, in this process and through the real exe from 適用 to the result box,
// against Windows' own copy: CopyFileA to the game files, and CopyFileA to temporary names,
// flushed and moved over the game files (the updater's durability, the reference); and
// against the disk's own limit outside Wine: Linux's dd conv=fsync to temporary names, then
// mv. One process under one Wine; the variants take turns within each round; every run
// starts from the small old files with nothing dirty. A series with the cache warm, and one
// with the page cache dropped before each run where the system allows it. Prints per
// variant its seconds and MB/s, the median, min and max of its per-round ratios of time to
// each copy, and the exe's working set; and the exe's time over the in-process apply's,
// round by round. The apply also runs pinned to the bench's own files (their sizes and
// digests taken here as the build takes them), and its cost against the unpinned apply is
// printed, with the hash's own speed: the pin's BLAKE3 on one thread and on the hash
// threads, SHA-256 through bcrypt.dll and XXH3-128 on one. Given PINNED_EXE, the exe as a
// publisher ships it, pinned to the bench's files (bench/pinned-exe.sh FOLDER/loose), runs
// beside the unpinned one: its time over the unpinned exe's, round by round, and where its
// hash threads' time went, as the exe noted it (pin_hashers.h). FOLDER alone makes the
// data and times nothing.
//   apply_bench.exe FOLDER [UPDATER_EXE [ROUNDS [PINNED_EXE]]]
#include "apply/apply_update.h"
#include "app/profile.h"
#include "bench_data.h"
#include "tests/updater_driver.h"

#include <bcrypt.h>
#include <blake3.h>
#include <psapi.h>
#include <stdio.h>

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

// What the exe's runs tell, and the apply's replace step: from its start to the apply's end.
struct RunResult : ExeRun {
    double replaceSeconds;
};

static double SecondsSince(LARGE_INTEGER start)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return SecondsBetween(start, now);
}

static PROCESS_MEMORY_COUNTERS MemoryOf(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(process, &memory, sizeof memory);
    return memory;
}

static void BuildPaths(const BenchData* data, int i, const char* suffix, char* source,
                       char* target)
{
    wsprintfA(source, "%s%s", data->looseFolder, updateProfile.fileNames[i]);
    wsprintfA(target, targetPathFormat, data->installFolder, updateProfile.fileNames[i]);
    lstrcatA(target, suffix);
}

static int FlushFile(const char* path)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = FlushFileBuffers(file);
    return CloseHandle(file) && ok;
}

// CopyFileA straight over each game file: as fast as the system copies, and not durable.
static int CopyFiles(const BenchData* data)
{
    char source[MAX_PATH], target[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        BuildPaths(data, i, "", source, target);
        if (!CopyFileA(source, target, FALSE)) return 0;
    }
    return 1;
}

// The updater's durability with the system's copy: each file copied under a temporary
// name and flushed, then all moved over the game files.
static int CopyFilesDurably(const BenchData* data)
{
    char source[MAX_PATH], target[MAX_PATH], temporary[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        BuildPaths(data, i, ".copy", source, temporary);
        if (!CopyFileA(source, temporary, FALSE) || !FlushFile(temporary)) return 0;
    }
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        BuildPaths(data, i, ".copy", source, temporary);
        BuildPaths(data, i, "", source, target);
        if (!MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
    }
    return 1;
}

// The apply on a thread of its own, so that this one sees its replace step begin: the
// task's state turns to APPLY_REPLACING once every new file is on disk.
struct WatchedApply {
    const UpdateProfile* profile;
    const BenchData* data;
    const char* sourceFolder;
    ApplyTask task;
    ApplyResult result;
};

static DWORD WINAPI RunWatchedApply(LPVOID parameter)
{
    WatchedApply* apply = (WatchedApply*)parameter;
    apply->result = ApplyProfileUpdate(apply->profile, &apply->task, apply->data->installFolder,
                                       apply->sourceFolder);
    return 0;
}

// The last apply's replace step, in seconds.
static double lastReplaceSeconds;

// Sleeps while the copy runs, and spins from its last byte on, so as to catch the moment
// the replace step begins.
static int ApplyFrom(const UpdateProfile* profile, const BenchData* data, const char* sourceFolder)
{
    WatchedApply apply = {profile, data, sourceFolder, {}, APPLY_FAILED};
    HANDLE thread = CreateThread(NULL, 0, RunWatchedApply, &apply, 0, NULL);
    if (!thread) return 0;
    LARGE_INTEGER replacing = {}, end;
    ULONGLONG done = 0, total = 0;
    while (WaitForSingleObject(thread, total && done < total ? 1 : 0) == WAIT_TIMEOUT) {
        ReadApplyProgress(&apply.task, &done, &total);
        if (!replacing.QuadPart &&
            InterlockedCompareExchange(&apply.task.state, APPLY_REPLACING, APPLY_REPLACING) ==
                APPLY_REPLACING)
            QueryPerformanceCounter(&replacing);
    }
    QueryPerformanceCounter(&end);
    CloseHandle(thread);
    lastReplaceSeconds = replacing.QuadPart ? SecondsBetween(replacing, end) : 0;
    return apply.result == APPLY_DONE && replacing.QuadPart;
}

static int ApplyFromLooseFiles(const BenchData* data)
{
    return ApplyFrom(&updateProfile, data, data->looseFolder);
}

static int ApplyFromArchive(const BenchData* data)
{
    return ApplyFrom(&updateProfile, data, data->packedFolder);
}

// The bench's files as the release: sizes, XXH3-128 hashes and BLAKE3 digests, from the
// same xxHash and BLAKE3 that the build's xxhsum and b3sum are.
static ReleasePin benchPins[BENCH_FILE_COUNT + 1];
static UpdateProfile pinnedProfile;

static int PinBenchRelease(const BenchData* data)
{
    static unsigned char chunk[1 << 20];
    char path[MAX_PATH], target[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        BuildPaths(data, i, "", path, target);
        HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) return 0;
        XXH3_state_t state;
        XXH3_128bits_reset(&state);
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        DWORD got, size = 0;
        while (ReadFile(file, chunk, sizeof chunk, &got, NULL) && got > 0) {
            XXH3_128bits_update(&state, chunk, got);
            blake3_hasher_update(&hasher, chunk, got);
            size += got;
        }
        CloseHandle(file);
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
        benchPins[i].name = updateProfile.fileNames[i];
        benchPins[i].size = size;
        memcpy(benchPins[i].xxh3, canonical.digest, sizeof canonical.digest);
        blake3_hasher_finalize(&hasher, benchPins[i].blake3, PIN_DIGEST_SIZE);
    }
    pinnedProfile = updateProfile;
    pinnedProfile.releasePins = benchPins;
    return 1;
}

// Bytes each one-thread hash below takes from memory: enough for a steady figure, few
// enough that SHA-256 at a quarter of a GB/s stays short.
static const DWORD ONE_THREAD_BYTES = 512u << 20;

// The pin's BLAKE3 on one thread, through the updater's own code, piece by piece.
static double TimeBlake3OnOneThread()
{
    static unsigned char piece[COPY_BUFFER_SIZE];
    static unsigned char value[PIN_DIGEST_SIZE];
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    for (DWORD done = 0; done < ONE_THREAD_BYTES; done += COPY_BUFFER_SIZE)
        HashPinPiece(piece, COPY_BUFFER_SIZE, done, value);
    return SecondsSince(start);
}

// SHA-256 through Windows' bcrypt.dll on one thread, over the same pieces: the other
// cryptographic hash an updater could take.
static double TimeSha256OnOneThread()
{
    static unsigned char piece[COPY_BUFFER_SIZE];
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
    UCHAR digest[32];
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0) return 0;
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    int ok = BCryptCreateHash(algorithm, &hash, NULL, 0, NULL, 0, 0) == 0;
    for (DWORD done = 0; ok && done < ONE_THREAD_BYTES; done += COPY_BUFFER_SIZE)
        ok = BCryptHashData(hash, piece, COPY_BUFFER_SIZE, 0) == 0;
    ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    double seconds = SecondsSince(start);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok ? seconds : 0;
}

// XXH3-128 on one thread, as the updater checks a delta's base and an unpinned result.
static double TimeXxh3OnOneThread()
{
    static unsigned char piece[COPY_BUFFER_SIZE];
    ReleaseHash* hash = StartReleaseHash(&benchPins[0]);
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    for (DWORD done = 0; done < ONE_THREAD_BYTES; done += COPY_BUFFER_SIZE)
        AddReleaseBytes(hash, piece, COPY_BUFFER_SIZE);
    HasPinnedHash(hash);
    return SecondsSince(start);
}

// What the hash threads take in all: the bench's own files, read back from the cache as
// the threads read what the apply writes, handed over as fast as they can take them.
// Notes the threads, their naps, and the working set that the threads and their buffers
// add to the process.
static int hashThreads;
static LONG hashNaps;
static double hashMemory;

static double TimeHashThreads(const BenchData* data)
{
    HANDLE files[BENCH_FILE_COUNT];
    char path[MAX_PATH], target[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        BuildPaths(data, i, "", path, target);
        files[i] = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    }
    PinHashers hashers;
    SIZE_T before = MemoryOf(GetCurrentProcess()).WorkingSetSize;
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    int ok = StartPinHashers(&hashers, BENCH_FILE_COUNT);
    for (int i = 0; ok && i < BENCH_FILE_COUNT; i++) {
        BeginHashedFile(&hashers, files[i], &benchPins[i]);
        for (DWORD left = benchPins[i].size; left > 0;) {
            DWORD take = std::min<DWORD>(COPY_BUFFER_SIZE, left);
            HandOverWritten(&hashers, take);
            left -= take;
        }
        EndHashedFile(&hashers);
    }
    ok = ok && FinishPinHashers(&hashers) < 0;
    double seconds = SecondsSince(start);
    hashThreads = hashers.threadCount;
    hashMemory = (double)(MemoryOf(GetCurrentProcess()).WorkingSetSize - before) / 1048576.0;
    EndPinHashers(&hashers);
    hashNaps = pinFigures.naps;  // each thread adds its own as it ends
    for (HANDLE file : files)
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return ok ? seconds : 0;
}

static int ApplyPinnedFromLooseFiles(const BenchData* data)
{
    return ApplyFrom(&pinnedProfile, data, data->looseFolder);
}

static int ApplyPinnedFromArchive(const BenchData* data)
{
    return ApplyFrom(&pinnedProfile, data, data->packedFolder);
}

static int TimeLinuxCopy(const BenchData* data, RunResult* result)
{
    return CopyWithLinuxDurably(data, &result->seconds) && InstallFolderIsUpdated(data);
}

static int TimeInProcess(int (*run)(const BenchData*), const BenchData* data, RunResult* result)
{
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    lastReplaceSeconds = 0;
    if (!run(data)) return 0;
    result->seconds = SecondsSince(start);
    result->replaceSeconds = lastReplaceSeconds;
    return InstallFolderIsUpdated(data);
}

static BenchSetup setup;

static int TimeExe(const char* exe, const char* folder, const BenchData* data, RunResult* result)
{
    return RunExeAsPlayer(exe, folder, data, result) && InstallFolderIsUpdated(data);
}

enum Variant {
    COPY_FILE,
    DURABLE_COPY,
    LINUX_COPY,
    APPLY_LOOSE,
    APPLY_ARCHIVE,
    APPLY_LOOSE_PINNED,
    APPLY_ARCHIVE_PINNED,
    EXE_LOOSE,
    EXE_ARCHIVE,
    EXE_LOOSE_PINNED,   // these two only when the bench is given a pinned exe
    EXE_ARCHIVE_PINNED,
    VARIANTS
};
static const char* const variantLabels[VARIANTS] = {
    "CopyFileA",           "CopyFileA+flush+move", "Linux dd fsync+mv",   "apply, loose files",
    "apply, archive",      "apply pinned, loose",  "apply pinned, archive",
    "exe, loose files",    "exe, archive",         "exe pinned, loose",   "exe pinned, archive"};
// The variants this run times: all, or all but the pinned exe's.
static int variants = VARIANTS;

static int TimeVariant(int variant, const BenchData* data, RunResult* result)
{
    switch (variant) {
        case COPY_FILE: return TimeInProcess(CopyFiles, data, result);
        case DURABLE_COPY: return TimeInProcess(CopyFilesDurably, data, result);
        case LINUX_COPY: return TimeLinuxCopy(data, result);
        case APPLY_LOOSE: return TimeInProcess(ApplyFromLooseFiles, data, result);
        case APPLY_ARCHIVE: return TimeInProcess(ApplyFromArchive, data, result);
        case APPLY_LOOSE_PINNED: return TimeInProcess(ApplyPinnedFromLooseFiles, data, result);
        case APPLY_ARCHIVE_PINNED: return TimeInProcess(ApplyPinnedFromArchive, data, result);
        case EXE_LOOSE: return TimeExe(setup.looseExe, data->looseFolder, data, result);
        case EXE_ARCHIVE: return TimeExe(setup.packedExe, data->packedFolder, data, result);
        case EXE_LOOSE_PINNED: return TimeExe(setup.pinnedLooseExe, data->looseFolder, data, result);
        default: return TimeExe(setup.pinnedPackedExe, data->packedFolder, data, result);
    }
}

struct Series {
    const char* title;
    int dropCache;
    RunResult runs[VARIANTS][BENCH_MAX_ROUNDS];
};

// Every variant once per round, in an order that turns from round to round so that none
// always follows the same one.
static int RunSeries(Series* series, const BenchData* data, int rounds)
{
    for (int round = 0; round < rounds; round++) {
        if (!series->dropCache) ReadBenchSources(data);
        for (int turn = 0; turn < variants; turn++) {
            int variant = (turn + round) % variants;
            if (!ResetInstallFolder(data) || (series->dropCache && !DropPageCache(data)) ||
                !TimeVariant(variant, data, &series->runs[variant][round])) {
                fprintf(stderr, "%s failed in round %d\n", variantLabels[variant], round + 1);
                return 0;
            }
        }
        fprintf(stderr, "%s: round %d of %d done\n", series->title, round + 1, rounds);
    }
    return 1;
}

static Spread RatioSpread(const Series* series, int variant, int reference, int rounds)
{
    double ratios[BENCH_MAX_ROUNDS];
    for (int round = 0; round < rounds; round++)
        ratios[round] = series->runs[variant][round].seconds /
                        series->runs[reference][round].seconds;
    return SpreadOf(ratios, rounds);
}

// One variant's time over another's, each round's in the order of the rounds.
static void PrintRoundRatios(const Series* series, int variant, int reference, int rounds)
{
    printf("  %s / %s, round by round:", variantLabels[variant], variantLabels[reference]);
    for (int round = 0; round < rounds; round++)
        printf(" %.2f", series->runs[variant][round].seconds / series->runs[reference][round].seconds);
    printf("\n");
}

// The replace step of every apply run (unpinned and pinned, loose and archive): its time,
// and its share of its own run's time.
static void PrintReplaceStep(const Series* series, int rounds)
{
    double seconds[4 * BENCH_MAX_ROUNDS], shares[4 * BENCH_MAX_ROUNDS];
    int count = 0;
    for (int variant = APPLY_LOOSE; variant <= APPLY_ARCHIVE_PINNED; variant++)
        for (int round = 0; round < rounds; round++, count++) {
            const RunResult* run = &series->runs[variant][round];
            seconds[count] = run->replaceSeconds * 1000;
            shares[count] = 100 * run->replaceSeconds / run->seconds;
        }
    Spread time = SpreadOf(seconds, count), share = SpreadOf(shares, count);
    printf("  the replace step (backups, renames, backups removed), over the %d apply runs: "
           "%.2f ms (%.2f-%.2f), %.3f%% (%.3f-%.3f%%) of its run's time\n",
           count, time.median, time.min, time.max, share.median, share.min, share.max);
}

// The pinned variant's time over the unpinned one's, from loose files (`loosePinned` over
// `loose`) and from the archive (the variant after each).
static void PrintPinnedOverUnpinned(const Series* series, const char* what, int loosePinned, int loose,
                                    int rounds)
{
    Spread fromLoose = RatioSpread(series, loosePinned, loose, rounds);
    Spread fromArchive = RatioSpread(series, loosePinned + 1, loose + 1, rounds);
    printf("  pinned / unpinned %s, time, median (min-max) of per-round ratios: loose %.3f "
           "(%.2f-%.2f), archive %.3f (%.2f-%.2f)\n",
           what, fromLoose.median, fromLoose.min, fromLoose.max, fromArchive.median, fromArchive.min,
           fromArchive.max);
}

// Where a pinned exe's hash time went, as the exe itself noted it (pin_hashers.h): the
// median (min-max) over the rounds of each figure.
static void PrintPinFigures(const Series* series, int variant, const BenchData* data, int rounds)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double ms = 1000.0 / frequency.QuadPart;
    enum { WAITING, IDLE, TAIL, RATE, NAPS, FIGURES };
    double values[FIGURES][BENCH_MAX_ROUNDS];
    int threads = 0;
    for (int round = 0; round < rounds; round++) {
        const PinFigures* f = &series->runs[variant][round].figures;
        double span = (double)(f->lastVerdict - f->firstHanded) * f->threads;
        threads = f->threads;
        values[WAITING][round] = f->mostWaiting;
        values[IDLE][round] = span > 0 ? 100 * (span - f->hashing) / span : 0;
        values[TAIL][round] = (f->lastVerdict - f->lastHanded) * ms;
        values[RATE][round] = f->hashing ? data->totalBytes / 1e6 / (f->hashing * ms) : 0;
        values[NAPS][round] = f->naps;
    }
    char text[FIGURES][64];
    for (int figure = 0; figure < FIGURES; figure++)
        FormatSpread(text[figure], sizeof text[figure], SpreadOf(values[figure], rounds));
    printf("  %s, as the exe noted its %d hash threads, median (min-max) over the rounds: at most %s pieces "
           "waiting for a thread; the threads idle %s%% of the time from the first piece handed over to "
           "the last verdict; the tail, from the last piece handed over to the last verdict, %s ms; "
           "reading back and hashing %s GB/s a thread; %s naps of a millisecond for want of a piece\n",
           variantLabels[variant], threads, text[WAITING], text[IDLE], text[TAIL], text[RATE], text[NAPS]);
}

static void PrintSeries(const Series* series, const BenchData* data, int rounds)
{
    printf("\n%s, %d rounds: seconds; MB/s at the median; time / each copy, the median "
           "(min-max) of per-round ratios (below 1: faster); the exe's working set, with its "
           "dialog up and at its peak\n",
           series->title, rounds);
    printf("  %-21s %6s %6s %6s %5s  %-17s %-22s %-19s %s\n", "", "median", "min", "max", "MB/s",
           "/ CopyFileA", "/ CopyFileA+flush+move", "/ Linux dd fsync+mv", "working set");
    for (int variant = 0; variant < variants; variant++) {
        double seconds[BENCH_MAX_ROUNDS];
        SIZE_T dialog = 0, peak = 0;
        for (int round = 0; round < rounds; round++) {
            const RunResult* run = &series->runs[variant][round];
            seconds[round] = run->seconds;
            dialog = std::max(dialog, run->dialogWorkingSet);
            peak = std::max(peak, run->peakWorkingSet);
        }
        Spread time = SpreadOf(seconds, rounds);
        Spread toCopy = RatioSpread(series, variant, COPY_FILE, rounds);
        Spread toDurable = RatioSpread(series, variant, DURABLE_COPY, rounds);
        Spread toLinux = RatioSpread(series, variant, LINUX_COPY, rounds);
        char copyText[64], durableText[64], linuxText[64];
        printf("  %-21s %6.2f %6.2f %6.2f %5.0f  %-17s %-22s %-19s", variantLabels[variant],
               time.median, time.min, time.max, data->totalBytes / 1e6 / time.median,
               FormatSpread(copyText, sizeof copyText, toCopy),
               FormatSpread(durableText, sizeof durableText, toDurable),
               FormatSpread(linuxText, sizeof linuxText, toLinux));
        if (peak) printf(" %.1f / %.1f MiB", dialog / 1048576.0, peak / 1048576.0);
        printf("\n");
    }
    PrintRoundRatios(series, EXE_LOOSE, APPLY_LOOSE, rounds);
    PrintRoundRatios(series, EXE_ARCHIVE, APPLY_ARCHIVE, rounds);
    PrintRoundRatios(series, APPLY_LOOSE, APPLY_ARCHIVE, rounds);
    if (variants > EXE_LOOSE_PINNED) {
        PrintRoundRatios(series, EXE_LOOSE_PINNED, EXE_LOOSE, rounds);
        PrintRoundRatios(series, EXE_ARCHIVE_PINNED, EXE_ARCHIVE, rounds);
        PrintPinnedOverUnpinned(series, "exe", EXE_LOOSE_PINNED, EXE_LOOSE, rounds);
        PrintPinFigures(series, EXE_LOOSE_PINNED, data, rounds);
        PrintPinFigures(series, EXE_ARCHIVE_PINNED, data, rounds);
    }
    PrintPinnedOverUnpinned(series, "apply", APPLY_LOOSE_PINNED, APPLY_LOOSE, rounds);
    PrintReplaceStep(series, rounds);
    double seconds[BENCH_MAX_ROUNDS];
    for (int round = 0; round < rounds; round++) seconds[round] = series->runs[APPLY_LOOSE][round].seconds;
    double apply = SpreadOf(seconds, rounds).median, threads = TimeHashThreads(data);
    double blake3 = TimeBlake3OnOneThread(), sha256 = TimeSha256OnOneThread(), xxh3 = TimeXxh3OnOneThread();
    printf("  the pin's hash alone: BLAKE3 %.2f GB/s on one thread from memory, %.2f GB/s on the "
           "%d hash threads reading the files back from the cache (%.3f s, %.1f%% of the unpinned apply's median "
           "from loose files; %ld naps for %.0f pieces; the threads and their buffers %.1f MiB of working set); SHA-256 "
           "through bcrypt.dll %.2f GB/s on one thread; XXH3-128 %.1f GB/s on one thread\n",
           ONE_THREAD_BYTES / 1e9 / blake3, data->totalBytes / 1e9 / threads, hashThreads, threads,
           100 * threads / apply, (long)hashNaps, data->totalBytes / (double)COPY_BUFFER_SIZE, hashMemory,
           sha256 ? ONE_THREAD_BYTES / 1e9 / sha256 : 0, ONE_THREAD_BYTES / 1e9 / xxh3);
}

int main(int argc, char** argv)
{
    // FOLDER alone: the data is made (or found) and nothing timed, so that an exe can be
    // pinned to its files first (bench/run.sh).
    if (argc == 2) return MakeBenchData(argv[1], &setup.data) ? 0 : 1;
    if (int status = SetUpBench(argc, argv, "apply_bench", 7, &setup)) return status;
    BenchData& data = setup.data;
    const int rounds = setup.rounds;
    if (!setup.pinnedLooseExe[0]) variants = EXE_LOOSE_PINNED;
    if (!PinBenchRelease(&data)) {
        fprintf(stderr, "cannot read the bench's files to pin them\n");
        return 1;
    }
    printf("%.0f MiB in %d files (largest %.0f MiB), copy buffer %u KiB\n",
           data.totalBytes / 1048576.0, BENCH_FILE_COUNT, benchFileSizes[0] / 1048576.0,
           (unsigned)(COPY_BUFFER_SIZE / 1024));

    static Series warm = {"warm cache", 0, {}}, dropped = {"page cache dropped before each run", 1, {}};
    int ok = RunSeries(&warm, &data, rounds);
    if (ok) PrintSeries(&warm, &data, rounds);
    if (ok && !DropPageCache(&data))
        printf("\npage cache: cannot be dropped here (it needs root on Linux); no such series\n");
    else if (ok && (ok = RunSeries(&dropped, &data, rounds))) PrintSeries(&dropped, &data, rounds);
    printf("\nthis process's peak working set, all variants: %.1f MiB\n",
           MemoryOf(GetCurrentProcess()).PeakWorkingSetSize / 1048576.0);
    RemoveBenchRecord();
    ResetInstallFolder(&data);
    return ok ? 0 : 1;
}
