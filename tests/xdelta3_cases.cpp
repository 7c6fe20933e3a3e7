#include "xdelta3_cases.h"

#include "portable_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <string.h>

std::string NoiseBytes(size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; i++) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (char)(state >> 16);
    }
    return bytes;
}

static std::string Changed(std::string bytes)
{
    for (size_t at : {100u, 40000u, 40001u, 120000u, 299990u}) bytes[at] = (char)~bytes[at];
    return bytes;
}

// A new build's shape: short runs taken from all over the base, each followed twice by a few
// new bytes and a repeat of the bytes just before (found only in the result). More copies
// from the base, and more within the result, than the decoder puts off at once; the base is
// larger than the decoder reads whole, so they are put off.
static std::string SpreadOverTheBase(const std::string& base)
{
    std::string result;
    uint32_t state = 7;
    for (int piece = 0; piece < 90000; piece++) {
        state = state * 1103515245u + 12345u;
        result += base.substr((state >> 8) % (base.size() - 40), 24 + state % 16);
        for (int repeat = 0; repeat < 2; repeat++) {
            result += NoiseBytes(3, piece * 2 + repeat);
            result += result.substr(result.size() - 12, 12);
        }
    }
    return result;
}

std::vector<EditCase> EditCases()
{
    const std::string base = NoiseBytes(300000, 1), bigBase = NoiseBytes(1 << 20, 5);
    std::string repeating;
    while (repeating.size() < 50000) repeating += "Lumivane 1.01, " + std::to_string(repeating.size() % 7);
    return {
        {"FewPlacesChanged", base, Changed(base), 0},
        {"InsertionAndDeletion", base,
         base.substr(0, 50000) + NoiseBytes(1000, 2) + base.substr(50000, 150000) + base.substr(202000), 0},
        {"EndMovedToStart", base, base.substr(236000) + base.substr(0, 236000), 0},
        {"Grown", base, base.substr(0, 200000) + NoiseBytes(70000, 3) + base.substr(150000), 0},
        {"ShrunkToNothing", base, "", 0},
        {"Unchanged", base, base, 0},
        {"UnlikeItsBase", base, NoiseBytes(20000, 4), 0},
        {"RepeatsItself", base.substr(0, 1000), repeating, 0},
        {"ManySmallWindows", base, Changed(base), 16384},
        {"ShortCopiesSpreadOverTheBase", bigBase, SpreadOverTheBase(bigBase), 0},
    };
}

#ifdef _WIN32
// Wine's own: the Unix path of a Windows one.
static std::string UnixPath(const std::string& path)
{
    typedef char* (CDECL * UnixFileName)(const WCHAR*);
    UnixFileName unixFileName = (UnixFileName)(void*)GetProcAddress(GetModuleHandleA("kernel32"),
                                                                     "wine_get_unix_file_name");
    WCHAR wide[MAX_PATH];
    if (!unixFileName || !MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH)) return "";
    char* unix = unixFileName(wide);
    std::string result = unix ? unix : "";
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// Wine starts a Unix program but cannot wait for it: its process handle is signalled at
// once. So a shell runs it and then leaves a mark beside `output`, whose coming is waited
// for (a minute at most).
static void RunProgram(const std::string& commandLine, const std::string& output)
{
    const std::string mark = output + ".ended";
    DeleteFileA(mark.c_str());
    std::string line = "Z:/bin/sh -c \"" + commandLine + "; touch '" + UnixPath(mark) + "'\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int waited = 0; waited < 6000 && GetFileAttributesA(mark.c_str()) == INVALID_FILE_ATTRIBUTES; waited++)
        Sleep(10);
    DeleteFileA(mark.c_str());
}
#else
static std::string UnixPath(const std::string& path)
{
    return path;
}

static void RunProgram(const std::string& commandLine, const std::string&)
{
    int status = system(commandLine.c_str());
    (void)status;  // as under Wine, what it wrote tells
}
#endif

std::string MakeXdelta3Delta(const std::string& base, const std::string& result, int windowSize)
{
    const ScratchFolder scratch = MakeScratchFolder();
    const std::string basePath = scratch.path + "xdelta3.base";
    const std::string resultPath = scratch.path + "xdelta3.result";
    const std::string deltaPath = scratch.path + "xdelta3.vcdiff";
    WriteWholeFile(basePath, base);
    WriteWholeFile(resultPath, result);
    WriteWholeFile(deltaPath, "");
    const size_t smallestSourceWindow = 524288;  // xdelta3's least -B
    std::string command = std::string(XDELTA3_PROGRAM) + " -e -f -S none -A -B " +
                          std::to_string(base.size() < smallestSourceWindow ? smallestSourceWindow : base.size());
    if (windowSize) command += " -W " + std::to_string(windowSize);
    command += " -s '" + UnixPath(basePath) + "' '" + UnixPath(resultPath) + "' '" +
               UnixPath(deltaPath) + "'";
    RunProgram(command, deltaPath);
    std::string delta = ReadWholeFile(deltaPath);
    RemoveScratchFolder(scratch);
    return delta;
}
