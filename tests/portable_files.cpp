/*
 * Gives tests scratch folders and whole-file helpers on top of stdio, with Win32 or POSIX calls
 * where folders and large seeks need them. Folder paths carry their trailing separator and names
 * are joined to them by plain concatenation, so a path without it would name something else. A
 * file that cannot be opened for writing aborts the run, while the readers tell of one through
 * their result.
 */
#include "portable_files.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

ScratchFolder MakeScratchFolder()
{
    static int counter;
    ScratchFolder folder;
#ifdef _WIN32
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    char path[MAX_PATH];
    // The process id and the counter keep names apart: the second folder of process 4312 is
    // updtest-4312-2.
    wsprintfA(path, "%supdtest-%lu-%d", base, GetCurrentProcessId(), ++counter);
    CreateDirectoryA(path, NULL);
    folder.path = std::string(path) + "\\";
#else
    // An array, not a pointer to a literal, since mkdtemp writes the chosen characters over the
    // X's in place.
    char path[] = "/tmp/updtest-XXXXXX";
    if (!mkdtemp(path)) abort();
    folder.path = std::string(path) + "/";
    (void)counter;
#endif
    return folder;
}

std::string MakeSubfolder(const ScratchFolder& folder, const std::string& name)
{
    std::string path = folder.path + name;
#ifdef _WIN32
    CreateDirectoryA(path.c_str(), NULL);
    return path + "\\";
#else
    mkdir(path.c_str(), 0700);
    return path + "/";
#endif
}

void RemoveScratchFolder(const ScratchFolder& folder)
{
#ifdef _WIN32
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder.path + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            std::string path = folder.path + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveScratchFolder(ScratchFolder{path + "\\"});
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(folder.path.c_str());
#else
    DIR* dir = opendir(folder.path.c_str());
    if (dir) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folder.path + name;
            struct stat info;
            // lstat looks at a link itself, so a link to a folder is unlinked and the files behind
            // it stay.
            if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                RemoveScratchFolder(ScratchFolder{path + "/"});
            else
                unlink(path.c_str());
        }
        closedir(dir);
    }
    rmdir(folder.path.c_str());
#endif
}

void WriteWholeFile(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) abort();
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

std::string ReadWholeFile(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    // An empty file gives an empty string, so this marker keeps the two cases apart.
    if (!file) return "<missing>";
    std::string bytes;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
    fclose(file);
    return bytes;
}

bool FileHolds(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    // The spare byte shows up a longer file: for 3 expected bytes 4 are asked for, and a file of
    // 10 gives got == 4, which fails.
    std::string held(bytes.size() + 1, '\0');
    size_t got = fread(&held[0], 1, held.size(), file);
    fclose(file);
    return got == bytes.size() && held.compare(0, got, bytes) == 0;
}

bool FileExists(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file) fclose(file);
    return file != NULL;
}

void MakeSparseFile(const std::string& path, unsigned long long size)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) abort();
#ifdef _WIN32
    _fseeki64(file, (long long)size - 1, SEEK_SET);
#else
    fseeko(file, (off_t)size - 1, SEEK_SET);
#endif
    // This one byte sets the length: for size 4096 the seek goes to 4095 and the file ends at
    // 4096.
    fputc(0, file);
    fclose(file);
}
