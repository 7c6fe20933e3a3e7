// Start-up: the single-copy guard, the installation check against the game's registry
// record, the question before re-applying, the dialog, and the version record. Holds the
// process-wide state that the dialog shows and uses.
#pragma once
#include <windows.h>

extern DWORD installedVersion;
// Up to MAX_PATH bytes from the registry, always followed by a zero.
extern char installFolder[MAX_PATH + 1];
// The folder of the updater's own exe, ending in a backslash: its update data lies there.
// Empty (the working directory) if the exe's path cannot be had whole.
extern char updaterFolder[MAX_PATH];

// Fills updaterFolder from the exe's path.
void FindUpdaterFolder();
// The whole run; returns the exit status, always 0.
int RunUpdater(HINSTANCE instance);
