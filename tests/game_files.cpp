/*
 * Keeps the expected file names and the Win32 helpers the tests use on such files: one holds a
 * file shut, one looks up a name without opening the file, and one lists a folder for leftovers.
 * The last reports through gtest, so it must run inside a test.
 */
#include "game_files.h"

#include "apply/apply_update.h"

#include <gtest/gtest.h>

#include <string.h>

// Written out here, not taken from the profile, so that a wrong profile fails the tests.
const char* const fileNames[FILE_COUNT] = {"TESSARAX.exe", "archive.ini", "extendZTX101.dat",
                                           "Instdata.pak"};

HANDLE HoldWithoutSharing(const std::string& path)
{
    // A failed open gives INVALID_HANDLE_VALUE, not NULL; the caller closes the handle.
    return CreateFileA(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
}

bool NameExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void ExpectNoTemporaryFiles(const std::string& folder, const std::string& kept)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot list " << folder;
        return;
    }
    // FindFirstFileA has already filled in the first entry, so the body runs before FindNextFileA.
    do {
        size_t length = strlen(found.cFileName);
        for (const char* suffix : {temporarySuffix, backupSuffix}) {
            size_t suffixLength = strlen(suffix);
            if (length >= suffixLength && _stricmp(found.cFileName + length - suffixLength, suffix) == 0 &&
                kept != found.cFileName)
                ADD_FAILURE() << "left behind: " << folder << found.cFileName;
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}
