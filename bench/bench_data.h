// The benchmarks' update data and game folder: the profile's four files, 2086 MiB in all
// (the largest 1536 MiB), loose and packed in the archive, made once under a folder and
// kept for reruns; a game folder that each round starts from with small version 1.00
// files and nothing dirty in the cache; the registry record that points the real exe at it.
#pragma once
#include <windows.h>

#include "apply/pin_hashers.h"

enum { BENCH_FILE_COUNT = 4 };
extern const ULONGLONG benchFileSizes[BENCH_FILE_COUNT];  // in profile order

struct BenchData {
    char folder[MAX_PATH];         // where all of it lives
    char looseFolder[MAX_PATH];    // the four files; ends in a backslash
    char packedFolder[MAX_PATH];   // the archive holding the four; ends in a backslash
    char installFolder[MAX_PATH];  // the game's folder, no backslash at its end
    ULONGLONG totalBytes;
};

// Makes the data under `folder`, or finds it from an earlier run; with a round's files it
// takes about 8 GiB. 0 after printing why not.
int MakeBenchData(const char* folder, BenchData* data);
// Leaves the game folder holding only the small old files, and all of it on disk.
int ResetInstallFolder(const BenchData* data);
// 1 when every game file holds its old bytes (by its size) and no temporary file is left.
int InstallFolderIsOld(const BenchData* data);
// 1 when every game file has its new size.
int InstallFolderIsUpdated(const BenchData* data);
// Reads the update data once, so that a warm round finds it in the cache.
void ReadBenchSources(const BenchData* data);
// Writes every dirty page of the system to disk and drops the page cache (under Wine on
// Linux, as root), so that the next run reads from the disk. 0 when this machine does not
// allow it.
int DropPageCache(const BenchData* data);

// Linux's own durable copy, outside Wine: each file copied by `dd conv=fsync` to a
// temporary name, then all moved over the game files with `mv`; timed by the shell itself.
// 0 when this machine cannot run it.
int CopyWithLinuxDurably(const BenchData* data, double* seconds);

// Seconds between two QueryPerformanceCounter readings.
double SecondsBetween(LARGE_INTEGER start, LARGE_INTEGER end);

enum { BENCH_MAX_ROUNDS = 32 };

// The median, min and max of a benchmark's values.
struct Spread {
    double median, min, max;
};
// Of the `count` values (sorted in place).
Spread SpreadOf(double* values, int count);
// "median (min-max)", into `text`, to be printed in a field of its own.
const char* FormatSpread(char* text, size_t size, Spread spread);

// What a benchmark runs on, from its command line: FOLDER UPDATER_EXE [ROUNDS [PINNED_EXE]].
struct BenchSetup {
    BenchData data;
    char looseExe[MAX_PATH];   // the built exe, copied beside the loose files
    char packedExe[MAX_PATH];  // and beside the archive
    char pinnedLooseExe[MAX_PATH];   // the same of an exe pinned to the data's files; empty without
    char pinnedPackedExe[MAX_PATH];
    int rounds;
};
// Reads the command line, makes (or finds) the data and copies the exe beside it. Returns
// 0 when all is ready, else the exit status after saying why (2 for a wrong command line).
int SetUpBench(int argc, char** argv, const char* program, int defaultRounds, BenchSetup* setup);
// One run of the real exe: from the press of 適用 to the result box, and its working set.
struct ExeRun {
    double seconds;
    SIZE_T dialogWorkingSet;  // with its dialog up before 適用
    SIZE_T peakWorkingSet;    // at its result box
    int pinned;               // a pinned exe: `figures` were read from it at its result box
    PinFigures figures;
};
// Records version 1.00 for `data`'s game folder and runs `exe` in `folder` as a player
// does: 適用 pressed once the dialog is up, the one result box answered. 1 when it ran so.
int RunExeAsPlayer(const char* exe, const char* folder, const BenchData* data, ExeRun* run);

// Records version 1.00 in the game folder, as the game's installer does; before each run of
// the real exe, which records 1.01.
int RecordBenchGame(const BenchData* data);
void RemoveBenchRecord(void);
