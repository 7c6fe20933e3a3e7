/*
 * Prepares and measures update runs inside one working folder, which holds large generated files,
 * the same files in an archive, and an install folder that can be put back to small old files.
 * MakeBenchData, which SetUpBench calls, has to come first, because it fills the BenchData paths
 * the other functions take. A caller can then reset the install folder, read the sources into the
 * cache or drop the cache, and time either an updater exe through its windows or a plain dd copy
 * run by a Linux shell. The registry record made for an exe run stays until RemoveBenchRecord.
 */
#include "bench_data.h"

#include "app/profile.h"
#include "tests/updater_driver.h"
#include "apply/apply_update.h"
#include "packer/archive_writer.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

// Indexed like updateProfile.fileNames, so the two orders must agree. Each size is a whole number
// of MiB because MakeDataFile writes in 1 MiB chunks; any other size would overshoot and never
// match its own size check.
const ULONGLONG benchFileSizes[BENCH_FILE_COUNT] = {1536ull << 20, 300ull << 20, 150ull << 20,
                                                    100ull << 20};

// Gives ~0 when the file cannot be queried, a value that no expected size equals, so a missing
// file fails the callers' comparisons without a separate test.
static ULONGLONG GetFileSizeByName(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return ~0ull;
    return ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// Fills a file with bytes that do not repeat, so that no layer can shortcut the copy.
static int MakeDataFile(const char* path, ULONGLONG size)
{
    // A file of the right size is kept from an earlier run. One cut short by a failed write has
    // another size, so the next run makes it again.
    if (GetFileSizeByName(path) == size) return 1;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    static DWORD chunk[1 << 18];
    DWORD seed = GetTickCount();
    int ok = 1;
    for (ULONGLONG done = 0; ok && done < size; done += sizeof chunk) {
        // The generator steps through all 2^32 values before it returns to its seed, which is 16
        // GiB of words; the largest file, 1536 MiB, uses about 403 million of them.
        for (DWORD& word : chunk) word = seed = seed * 1664525u + 1013904223u;
        DWORD written;
        ok = WriteFile(file, chunk, sizeof chunk, &written, NULL) && written == sizeof chunk;
    }
    // The flush is called before `ok` is looked at, and the handle is closed the same way below,
    // so a failed write still releases the file.
    ok = FlushFileBuffers(file) && ok;
    return CloseHandle(file) && ok;
}

int MakeBenchData(const char* folder, BenchData* data)
{
    lstrcpynA(data->folder, folder, MAX_PATH);
    // The loose and packed folders end in a backslash and take a name directly; the install folder
    // does not, so its users add the separator themselves.
    wsprintfA(data->looseFolder, "%s\\loose\\", folder);
    wsprintfA(data->packedFolder, "%s\\packed\\", folder);
    wsprintfA(data->installFolder, "%s\\install", folder);
    // Parents come first, since CreateDirectoryA makes one level at a time. Results are ignored
    // because the folders may exist already; a folder that is really missing shows up when a file
    // in it cannot be created.
    CreateDirectoryA(folder, NULL);
    CreateDirectoryA(data->looseFolder, NULL);
    CreateDirectoryA(data->packedFolder, NULL);
    CreateDirectoryA(data->installFolder, NULL);

    static char paths[BENCH_FILE_COUNT][MAX_PATH];
    const char* pathList[BENCH_FILE_COUNT];
    data->totalBytes = 0;
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(paths[i], "%s%s", data->looseFolder, updateProfile.fileNames[i]);
        pathList[i] = paths[i];
        data->totalBytes += benchFileSizes[i];
        if (!MakeDataFile(paths[i], benchFileSizes[i])) {
            fprintf(stderr, "cannot make %s\n", paths[i]);
            return 0;
        }
    }
    char archive[MAX_PATH], error[ARCHIVE_ERROR_SIZE];
    wsprintfA(archive, "%s%s", data->packedFolder, updateProfile.archiveName);
    if (GetFileSizeByName(archive) == ~0ull &&
        !WriteArchive(archive, pathList, BENCH_FILE_COUNT, error)) {
        fprintf(stderr, "%s\n", error);
        return 0;
    }
    return 1;
}

static int WriteFlushedFile(const char* path, const char* text)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written;
    int ok = WriteFile(file, text, lstrlenA(text), &written, NULL) && FlushFileBuffers(file);
    return CloseHandle(file) && ok;
}

// What game file i holds in version 1.00; `text` has room for 64 bytes.
static const char* OldFileText(int i, char* text)
{
    wsprintfA(text, "version 1.00 of %s", updateProfile.fileNames[i]);
    return text;
}

// Deletes every plain file it can, leftovers of an earlier run included, then writes the short old
// texts. Subfolders stay. Returns 0 if any old file could not be written, after trying the rest.
int ResetInstallFolder(const BenchData* data)
{
    char path[MAX_PATH];
    WIN32_FIND_DATAA found;
    wsprintfA(path, "%s\\*", data->installFolder);
    HANDLE search = FindFirstFileA(path, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            wsprintfA(path, "%s\\%s", data->installFolder, found.cFileName);
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA(path);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    // Flushing the last new file also commits the removals to the file system's journal.
    int ok = 1;
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        char text[64];
        wsprintfA(path, targetPathFormat, data->installFolder, updateProfile.fileNames[i]);
        ok = WriteFlushedFile(path, OldFileText(i, text)) && ok;
    }
    return ok;
}

// True when no file ends in the temporary suffix and each game file is as long as its old text.
// Contents are not compared: an old text is under 64 bytes and an updated file at least 100 MiB,
// so the length tells them apart.
int InstallFolderIsOld(const BenchData* data)
{
    char path[MAX_PATH], text[64];
    WIN32_FIND_DATAA found;
    wsprintfA(path, "%s\\*%s", data->installFolder, temporarySuffix);
    HANDLE search = FindFirstFileA(path, &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return 0;
    }
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, targetPathFormat, data->installFolder, updateProfile.fileNames[i]);
        if (GetFileSizeByName(path) != (ULONGLONG)lstrlenA(OldFileText(i, text))) return 0;
    }
    return 1;
}

int InstallFolderIsUpdated(const BenchData* data)
{
    char path[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, targetPathFormat, data->installFolder, updateProfile.fileNames[i]);
        if (GetFileSizeByName(path) != benchFileSizes[i]) return 0;
    }
    return 1;
}

static void ReadWholeFile(const char* path)
{
    static char chunk[1 << 20];
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD got;
    while (ReadFile(file, chunk, sizeof chunk, &got, NULL) && got > 0) {
    }
    CloseHandle(file);
}

// Reads every source to its end and throws the bytes away, which leaves them in the system's file
// cache as far as memory allows. A file that cannot be opened is skipped silently.
void ReadBenchSources(const BenchData* data)
{
    char path[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, "%s%s", data->looseFolder, updateProfile.fileNames[i]);
        ReadWholeFile(path);
    }
    wsprintfA(path, "%s%s", data->packedFolder, updateProfile.archiveName);
    ReadWholeFile(path);
}

// Wine's own call for the Linux path of a file; null elsewhere.
typedef char*(CDECL* UnixFileNameCall)(LPCWSTR);

// Succeeds only when the text read ends in a newline, and always terminates `text` once the file
// has opened, hence the read of `size - 1` bytes.
static int ReadStatusFile(const char* path, char* text, DWORD size)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    int ok = ReadFile(file, text, size - 1, &got, NULL);
    CloseHandle(file);
    text[ok ? got : 0] = 0;
    return ok && got > 0 && text[got - 1] == '\n';
}

// The Linux path of a Windows one, under Wine; 0 elsewhere.
static int GetUnixPath(const char* path, char* unixPath)
{
    UnixFileNameCall unixFileName = (UnixFileNameCall)(void (*)(void))GetProcAddress(
        GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    WCHAR widePath[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH);
    char* found = unixFileName ? unixFileName(widePath) : NULL;
    if (!found) return 0;
    lstrcpynA(unixPath, found, MAX_PATH);
    // Wine allocates the returned path on the process heap and leaves it to the caller to free.
    HeapFree(GetProcessHeap(), 0, found);
    return 1;
}

// Wine starts a Linux program given by its path, but gives no handle to wait on: the shell
// leaves what the script printed, then its exit status, in a file, and renames it into
// place when it is done.
static int RunLinuxScript(const BenchData* data, const char* script, char* output, DWORD size)
{
    char status[MAX_PATH], unixStatus[MAX_PATH], command[4 * MAX_PATH];
    wsprintfA(status, "%s\\script.status", data->folder);
    // A status file left by an earlier script would otherwise be taken for this one's result at
    // the first poll.
    DeleteFileA(status);
    if (!GetUnixPath(status, unixStatus)) return 0;
    // The parentheses run the script in a subshell, so an `exit 1` inside it ends only the
    // subshell and the status is still written. The script sits between double quotes, so it must
    // contain none itself.
    wsprintfA(command, "/bin/sh -c \"(%s) > '%s.part' 2>&1; echo $? >> '%s.part'; mv '%s.part' '%s'\"",
              script, unixStatus, unixStatus, unixStatus, unixStatus);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA("Z:\\bin\\sh", command, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &process))
        return 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // A sync waits for every dirty page of the machine, others' too.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 300000; Sleep(10))
        if (ReadStatusFile(status, output, size)) {
            // Steps back to the start of the last line, which is the exit status. For
            // "2500000000\n0\n" it stops at "0\n"; a script that printed nothing leaves "0\n"
            // alone, and the walk ends at the start of the buffer.
            const char* last = output + lstrlenA(output) - 1;
            while (last > output && last[-1] != '\n') last--;
            return lstrcmpA(last, "0\n") == 0;
        }
    return 0;
}

// Wine opens /proc's files for reading and writing, which the system refuses: a shell
// writes to it instead.
int DropPageCache(const BenchData* data)
{
    char output[256];
    // The sync comes first because the kernel drops only clean pages; dirty ones would stay
    // cached. Without the rights to write there the shell reports a failure, and this returns 0.
    return RunLinuxScript(data, "sync && echo 3 > /proc/sys/vm/drop_caches", output, sizeof output);
}

int CopyWithLinuxDurably(const BenchData* data, double* seconds)
{
    char loose[MAX_PATH], install[MAX_PATH], names[MAX_PATH] = "", script[3 * MAX_PATH], output[256];
    if (!GetUnixPath(data->looseFolder, loose) || !GetUnixPath(data->installFolder, install))
        return 0;
    // Each name gets a leading space, which is why the script says `in%s` with none of its own.
    // The shell splits this list at spaces, so a file name must not contain one.
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        lstrcatA(names, " ");
        lstrcatA(names, updateProfile.fileNames[i]);
    }
    // The clock is read inside the script, so starting the shell and polling for its status stay
    // out of the time. Each file is synced under a `.dd` name, and the renames start only after
    // all copies have succeeded.
    wsprintfA(script,
              "cd '%s' && s=$(date +%%s%%N) && for f in%s; do dd if='%s/'$f of=$f.dd bs=1M "
              "conv=fsync status=none || exit 1; done && for f in%s; do mv $f.dd $f || exit 1; "
              "done && e=$(date +%%s%%N) && echo $((e - s))",
              install, names, loose, names);
    // The first line of output is the elapsed nanoseconds, and atof stops at its end:
    // "2500000000\n0\n" gives 2.5 seconds.
    if (!RunLinuxScript(data, script, output, sizeof output)) return 0;
    *seconds = atof(output) / 1e9;
    return 1;
}

double SecondsBetween(LARGE_INTEGER start, LARGE_INTEGER end)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(end.QuadPart - start.QuadPart) / frequency.QuadPart;
}

// Sorts the caller's array in place and needs at least one value. Sorted 1, 3, 5 has the median 3;
// 1, 2, 4, 9 has (2 + 4) / 2 = 3.
Spread SpreadOf(double* values, int count)
{
    std::sort(values, values + count);
    Spread spread = {values[count / 2], values[0], values[count - 1]};
    if (count % 2 == 0) spread.median = (values[count / 2 - 1] + values[count / 2]) / 2;
    return spread;
}

// Returns `text` so that the call can stand directly in a printf argument; each spread needs its
// own buffer there.
const char* FormatSpread(char* text, size_t size, Spread spread)
{
    snprintf(text, size, "%.2f (%.2f-%.2f)", spread.median, spread.min, spread.max);
    return text;
}

// Copies the built exe beside the loose files and beside the archive as `name`, their
// paths into `looseExe` and `packedExe` (MAX_PATH bytes each).
static int InstallBenchUpdater(const char* builtExe, const BenchData* data, const char* name,
                               char* looseExe, char* packedExe)
{
    wsprintfA(looseExe, "%s%s", data->looseFolder, name);
    wsprintfA(packedExe, "%s%s", data->packedFolder, name);
    if (CopyFileA(builtExe, looseExe, FALSE) && CopyFileA(builtExe, packedExe, FALSE)) return 1;
    fprintf(stderr, "cannot copy %s beside the data\n", builtExe);
    return 0;
}

// Returns 0 when all is ready, 2 for missing arguments and 1 for a failed step, which suits a
// process exit code.
int SetUpBench(int argc, char** argv, const char* program, int defaultRounds, BenchSetup* setup)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s FOLDER UPDATER_EXE [ROUNDS [PINNED_EXE]]\n", program);
        return 2;
    }
    setup->rounds = argc > 3 ? atoi(argv[3]) : defaultRounds;
    // atoi gives 0 for text that is no number, so that falls back to the default along with counts
    // out of range.
    if (setup->rounds < 1 || setup->rounds > BENCH_MAX_ROUNDS) setup->rounds = defaultRounds;
    if (!MakeBenchData(argv[1], &setup->data)) return 1;
    // Empty paths tell the caller that no pinned exe was given.
    setup->pinnedLooseExe[0] = setup->pinnedPackedExe[0] = 0;
    if (!InstallBenchUpdater(argv[2], &setup->data, "LumivaneUpdate.exe", setup->looseExe, setup->packedExe) ||
        (argc > 4 && !InstallBenchUpdater(argv[4], &setup->data, "LumivaneUpdatePinned.exe",
                                          setup->pinnedLooseExe, setup->pinnedPackedExe)))
        return 1;
    return 0;
}

int RecordBenchGame(const BenchData* data)
{
    HKEY key;
    if (RegCreateKeyExA(REGISTRY_ROOT, registryKeyPath, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                        NULL) != ERROR_SUCCESS)
        return 0;
    DWORD version = defaultVersion;
    // The string's length counts its terminating zero, as REG_SZ data should; the version goes in
    // as the four raw bytes of the DWORD.
    int ok = RegSetValueExA(key, installFolderValueName, 0, REG_SZ,
                            (const BYTE*)data->installFolder,
                            lstrlenA(data->installFolder) + 1) == ERROR_SUCCESS &&
             RegSetValueExA(key, versionValueName, 0, REG_BINARY, (const BYTE*)&version,
                            sizeof version) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

void RemoveBenchRecord(void)
{
    RegDeleteKeyA(REGISTRY_ROOT, registryKeyPath);
}

// Wine counts a process's memory only while it runs: read it while its window is up.
static PROCESS_MEMORY_COUNTERS MemoryOfWindowsProcess(HWND window)
{
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    if (process) GetProcessMemoryInfo(process, &memory, sizeof memory);
    if (process) CloseHandle(process);
    return memory;
}

// The pin hashers' figures of a pinned exe (pin_hashers.h), found in its image by their
// signature. 0 in an unpinned exe, or one that never hashed.
static int ReadPinFigures(HWND window, PinFigures* figures)
{
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return 0;
    HMODULE module;
    DWORD needed;
    MODULEINFO image = {};
    int found = 0;
    // With room for a single handle, EnumProcessModules gives the first module, which is the exe
    // itself.
    if (EnumProcessModules(process, &module, sizeof module, &needed) &&
        GetModuleInformation(process, module, &image, sizeof image)) {
        static const char signature[sizeof figures->signature] = PIN_FIGURES_SIGNATURE;
        // One page plus one record, so a record that starts near the end of a page and runs into
        // the next is still read whole.
        static char page[4096 + sizeof *figures];
        const char* base = (const char*)image.lpBaseOfDll;
        for (DWORD at = 0; !found && at < image.SizeOfImage; at += 4096) {
            SIZE_T got = 0;
            ReadProcessMemory(process, base + at, page, sizeof page, &got);
            // `got` limits the scan to bytes really read. The step of 8 finds only records that
            // start on an 8-byte boundary.
            for (SIZE_T i = 0; !found && i + sizeof *figures <= got; i += 8)
                if (memcmp(page + i, signature, sizeof signature) == 0) {
                    memcpy(figures, page + i, sizeof *figures);
                    // A signature whose record has no pieces counted does not end the search;
                    // `figures` may therefore be overwritten even when the result is 0.
                    found = figures->pieces > 0;
                }
        }
    }
    CloseHandle(process);
    return found;
}

// How often, in ms, a run looks for the result box: the exe's time is up to that long.
enum { EXE_WINDOW_POLL = 1 };

// Plays one run: presses OK in the dialog, waits for the result box, reads the figures and closes
// it. Returns 1 only if the exe started, ended in time and showed exactly one box, so check that
// before using `result`.
int RunExeAsPlayer(const char* exe, const char* folder, const BenchData* data, ExeRun* result)
{
    if (!RecordBenchGame(data)) return 0;
    LARGE_INTEGER start = {}, end = {};
    int boxes = 0;
    UpdaterRun run = RunUpdaterExe(
        exe, folder,
        [&](const SeenWindow& seen, size_t) {
            if (seen.isDialog) {
                result->dialogWorkingSet = MemoryOfWindowsProcess(seen.window).WorkingSetSize;
                // The clock starts after the memory reading and just before the press, so neither
                // that reading nor the time the dialog stood open counts.
                QueryPerformanceCounter(&start);
                PressButton(seen.window, IDOK);
                return;
            }
            // Uses the moment the box was seen, which leaves the readings below out of the time.
            // They must come before AnswerBox, while the process is still there to be read.
            end = seen.seenAt;
            result->peakWorkingSet = MemoryOfWindowsProcess(seen.window).PeakWorkingSetSize;
            result->pinned = ReadPinFigures(seen.window, &result->figures);
            boxes++;
            AnswerBox(seen.window, IDOK);
        },
        300000, EXE_WINDOW_POLL);
    result->seconds = SecondsBetween(start, end);
    return run.started && !run.timedOut && boxes == 1;
}
