#include "game_files.h"

#include "apply/apply_update.h"

#include <gtest/gtest.h>

#include <string.h>

// Written out here, not taken from the profile, so that a wrong profile fails the tests.
const char* const fileNames[FILE_COUNT] = {"TESSARAX.exe", "archive.ini", "extendZTX101.dat",
                                           "Instdata.pak"};

HANDLE HoldWithoutSharing(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
}

void ExpectNoTemporaryFiles(const std::string& folder)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot list " << folder;
        return;
    }
    size_t suffix = strlen(temporarySuffix);
    do {
        size_t length = strlen(found.cFileName);
        if (length >= suffix && _stricmp(found.cFileName + length - suffix, temporarySuffix) == 0)
            ADD_FAILURE() << "left behind: " << folder << found.cFileName;
    } while (FindNextFileA(search, &found));
    FindClose(search);
}
