// The product's and this update's fixed values: what the updater serves, which files it
// replaces, and where the game keeps its registry record. Nothing is read from outside.
#pragma once
#include <windows.h>

#include "shared/release.h"
#include "source/release_pin.h"

struct UpdateProfile {
    const char* mutexName;
    const char* caption;
    // The update's files, ended by a null entry: each name is the file's beside the updater,
    // in the archive and in the game folder alike.
    const char* const* fileNames;
    const char* archiveName;
    const ReleasePin* releasePins;   // ended by a null name; none for an unpinned build
};

extern const UpdateProfile updateProfile;

#define REGISTRY_ROOT HKEY_CURRENT_USER
extern const char registryKeyPath[];
extern const char installFolderValueName[];
extern const char versionValueName[];
extern const char targetPathFormat[];  // folder, name

enum {
    defaultVersion = 1000,  // thousandths: 1.00
    targetVersion = RELEASE_VERSION_THOUSANDTHS
};
