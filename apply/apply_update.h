// Replaces the profile's files in the install folder with their new bytes, so that each
// target is always whole: its old bytes or its new ones. Every new file is first written
// beside its target under a temporary name and flushed; only when all of them are written
// are the targets replaced, in profile order. The first failure is shown, named, in a box
// owned by `owner`, and ends the update.
#pragma once
#include <windows.h>

#include "app/profile.h"

// Bytes copied per read and write. Fixed, so memory does not grow with the files; the
// size was chosen with bench/ (which builds it with other sizes to compare).
#ifndef COPY_BUFFER_SIZE
#define COPY_BUFFER_SIZE (1024 * 1024)
#endif

// Appended to a target's path for the new bytes until they replace it.
extern const char temporarySuffix[];

// `sourceFolder` holds the loose sources and the archive and ends in a backslash (or is
// empty for the working directory). Returns 1 when every file was replaced, else 0 after
// the failure has been shown.
int ApplyUpdate(HWND owner, const char* installFolder, const char* sourceFolder);
int ApplyProfileUpdate(const UpdateProfile* profile, HWND owner, const char* installFolder,
                       const char* sourceFolder);
