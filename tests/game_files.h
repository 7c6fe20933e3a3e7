// What the Windows tests share about the game's files: their names, in the order the
// update replaces them; a file held as the running game holds it; and the check that no
// temporary file or backup is left in a folder.
#pragma once
#include <windows.h>

#include <string>

const int FILE_COUNT = 4;
extern const char* const fileNames[FILE_COUNT];

// Opens `path` for reading and shares nothing, as the running game holds its files: no
// one else can open it for writing, replace or delete it until the handle is closed.
HANDLE HoldWithoutSharing(const std::string& path);
// 1 when something of that name is there, however it is held (FileExists opens it).
bool NameExists(const std::string& path);
// Fails the running test for each file in `folder` (ending in a backslash) whose name ends
// in the temporary or the backup suffix, but `kept` (a name in it, when given), and when
// the folder cannot be listed.
void ExpectNoTemporaryFiles(const std::string& folder, const std::string& kept = "");
