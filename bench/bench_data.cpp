#include "bench_data.h"

#include "app/profile.h"
#include "tools/archive_writer.h"

#include <stdio.h>
#include <stdlib.h>

const ULONGLONG benchFileSizes[BENCH_FILE_COUNT] = {1536ull << 20, 300ull << 20, 150ull << 20,
                                                    100ull << 20};

static ULONGLONG GetFileSizeByName(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return ~0ull;
    return ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// Fills a file with bytes that do not repeat, so that no layer can shortcut the copy.
static int MakeDataFile(const char* path, ULONGLONG size)
{
    if (GetFileSizeByName(path) == size) return 1;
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
    ok = FlushFileBuffers(file) && ok;
    return CloseHandle(file) && ok;
}

int MakeBenchData(const char* folder, BenchData* data)
{
    lstrcpynA(data->folder, folder, MAX_PATH);
    wsprintfA(data->looseFolder, "%s\\loose\\", folder);
    wsprintfA(data->packedFolder, "%s\\packed\\", folder);
    wsprintfA(data->installFolder, "%s\\install", folder);
    CreateDirectoryA(folder, NULL);
    CreateDirectoryA(data->looseFolder, NULL);
    CreateDirectoryA(data->packedFolder, NULL);
    CreateDirectoryA(data->installFolder, NULL);

    static char paths[BENCH_FILE_COUNT][MAX_PATH];
    const char* pathList[BENCH_FILE_COUNT];
    data->totalBytes = 0;
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(paths[i], "%s%s", data->looseFolder, updateProfile.sourceNames[i]);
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
        wsprintfA(path, targetPathFormat, data->installFolder, updateProfile.targetNames[i]);
        wsprintfA(text, "version 1.00 of %s", updateProfile.targetNames[i]);
        ok = WriteFlushedFile(path, text) && ok;
    }
    return ok;
}

int InstallFolderIsUpdated(const BenchData* data)
{
    char path[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, targetPathFormat, data->installFolder, updateProfile.targetNames[i]);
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

void ReadBenchSources(const BenchData* data)
{
    char path[MAX_PATH];
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        wsprintfA(path, "%s%s", data->looseFolder, updateProfile.sourceNames[i]);
        ReadWholeFile(path);
    }
    wsprintfA(path, "%s%s", data->packedFolder, updateProfile.archiveName);
    ReadWholeFile(path);
}

// Wine's own call for the Linux path of a file; null elsewhere.
typedef char*(CDECL* UnixFileNameCall)(LPCWSTR);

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

// Wine opens /proc's files for reading and writing, which the system refuses, but starts a
// Linux program given by its path; it gives no handle to wait on, so the shell leaves its
// exit status in a file.
int DropPageCache(const BenchData* data)
{
    UnixFileNameCall unixFileName = (UnixFileNameCall)(void (*)(void))GetProcAddress(
        GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    char status[MAX_PATH], command[3 * MAX_PATH], text[16];
    WCHAR wideStatus[MAX_PATH];
    wsprintfA(status, "%s\\drop-cache.status", data->folder);
    DeleteFileA(status);
    MultiByteToWideChar(CP_ACP, 0, status, -1, wideStatus, MAX_PATH);
    char* unixStatus = unixFileName ? unixFileName(wideStatus) : NULL;
    if (!unixStatus) return 0;
    wsprintfA(command, "/bin/sh -c \"sync && echo 3 > /proc/sys/vm/drop_caches; echo $? > '%s'\"",
              unixStatus);
    HeapFree(GetProcessHeap(), 0, unixStatus);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA("Z:\\bin\\sh", command, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &process))
        return 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // The sync waits for every dirty page of the machine, others' too.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 300000; Sleep(10))
        if (ReadStatusFile(status, text, sizeof text)) return lstrcmpA(text, "0\n") == 0;
    return 0;
}

double SecondsBetween(LARGE_INTEGER start, LARGE_INTEGER end)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(end.QuadPart - start.QuadPart) / frequency.QuadPart;
}

// Copies the built exe beside the data in `sourceFolder`, its path into `exe` (MAX_PATH bytes).
static int InstallBenchUpdater(const char* builtExe, const char* sourceFolder, char* exe)
{
    const char* name = builtExe;
    for (const char* c = builtExe; *c; c++)
        if (*c == '\\' || *c == '/') name = c + 1;
    wsprintfA(exe, "%s%s", sourceFolder, name);
    return CopyFileA(builtExe, exe, FALSE);
}

int SetUpBench(int argc, char** argv, const char* program, int defaultRounds, BenchSetup* setup)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s FOLDER UPDATER_EXE [ROUNDS]\n", program);
        return 2;
    }
    setup->rounds = argc > 3 ? atoi(argv[3]) : defaultRounds;
    if (setup->rounds < 1 || setup->rounds > BENCH_MAX_ROUNDS) setup->rounds = defaultRounds;
    if (!MakeBenchData(argv[1], &setup->data)) return 1;
    if (!InstallBenchUpdater(argv[2], setup->data.looseFolder, setup->looseExe) ||
        !InstallBenchUpdater(argv[2], setup->data.packedFolder, setup->packedExe)) {
        fprintf(stderr, "cannot copy %s beside the data\n", argv[2]);
        return 1;
    }
    return 0;
}

int RecordBenchGame(const BenchData* data)
{
    HKEY key;
    if (RegCreateKeyExA(REGISTRY_ROOT, registryKeyPath, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                        NULL) != ERROR_SUCCESS)
        return 0;
    DWORD version = defaultVersion;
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
