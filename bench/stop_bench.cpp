// Times a stop on a game disk that is slow to flush: the real exe applies the bench's data
// from loose files to INSTALL_FOLDER (on such a disk: bench/slow-disk.sh makes one), 終了 is
// pressed STOP_AFTER_MS after 適用, and it prints, per round, how long the window took to
// go and the process to end after the press, and whether everything was left as it was:
// every game file old, no temporary file, version 1.00 still recorded.
//   stop_bench.exe FOLDER UPDATER_EXE INSTALL_FOLDER [STOP_AFTER_MS] [ROUNDS]
#include "app/profile.h"
#include "bench_data.h"
#include "tests/updater_driver.h"

#include <stdio.h>
#include <stdlib.h>

static DWORD RecordedVersion()
{
    HKEY key;
    DWORD version = 0, size = sizeof version;
    if (RegOpenKeyExA(REGISTRY_ROOT, registryKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    RegQueryValueExA(key, versionValueName, NULL, NULL, (BYTE*)&version, &size);
    RegCloseKey(key);
    return version;
}

struct StopRound {
    double goneMs;   // from 終了 to the window gone
    double endedMs;  // from 終了 to the process ended
    int boxes;
    int ok;          // nothing changed, nothing left, nothing recorded
};

static StopRound MeasureStop(const BenchSetup* setup, DWORD stopAfterMs)
{
    StopRound round = {};
    const BenchData* data = &setup->data;
    if (!ResetInstallFolder(data) || !RecordBenchGame(data)) return round;
    LARGE_INTEGER pressed = {}, gone = {}, ended;
    UpdaterRun run = RunUpdaterExe(
        setup->looseExe, data->looseFolder,
        [&](const SeenWindow& seen, size_t) {
            if (!seen.isDialog) {
                round.boxes++;
                AnswerBox(seen.window, IDOK);
                return;
            }
            PressButton(seen.window, IDOK);
            Sleep(stopAfterMs);
            QueryPerformanceCounter(&pressed);
            PressButton(seen.window, IDCANCEL);
            WaitForWindowGone(seen.window);
            QueryPerformanceCounter(&gone);
        },
        600000);
    QueryPerformanceCounter(&ended);
    round.goneMs = SecondsBetween(pressed, gone) * 1000;
    round.endedMs = SecondsBetween(pressed, ended) * 1000;
    round.ok = run.started && !run.timedOut && round.boxes == 0 && InstallFolderIsOld(data) &&
               RecordedVersion() == defaultVersion;
    return round;
}

int main(int argc, char** argv)
{
    static BenchSetup setup;
    if (argc < 4) {
        fprintf(stderr, "usage: stop_bench FOLDER UPDATER_EXE INSTALL_FOLDER [STOP_AFTER_MS] [ROUNDS]\n");
        return 2;
    }
    if (int status = SetUpBench(3, argv, "stop_bench", 1, &setup)) return status;
    lstrcpynA(setup.data.installFolder, argv[3], MAX_PATH);
    CreateDirectoryA(setup.data.installFolder, NULL);
    DWORD stopAfterMs = argc > 4 ? (DWORD)atoi(argv[4]) : 500;
    int rounds = argc > 5 ? atoi(argv[5]) : 3;
    printf("the stop pressed %lu ms after the apply, %.0f MiB from loose files to %s, %d rounds\n", stopAfterMs,
           setup.data.totalBytes / 1048576.0, setup.data.installFolder, rounds);
    int ok = 1;
    for (int i = 0; i < rounds && i < BENCH_MAX_ROUNDS; i++) {
        StopRound round = MeasureStop(&setup, stopAfterMs);
        printf("  round %d: window gone %.0f ms after the stop, process ended after %.0f ms; %s\n",
               i + 1, round.goneMs, round.endedMs,
               round.ok ? "every file old, nothing left, 1.00 recorded" : "NOT left as it was");
        ok = ok && round.ok;
    }
    RemoveBenchRecord();
    ResetInstallFolder(&setup.data);
    return ok ? 0 : 1;
}
