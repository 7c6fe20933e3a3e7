#include "profile.h"

#include "shared/update_files.h"
#include "res/resource.h"

const UpdateProfile updateProfile = {
    "QXUPDATE Ver1.30",
    RELEASE_CAPTION,
    updateFileNames,
    updateArchiveName,
    releasePins,
};

const char registryKeyPath[] = "Software\\Halvorn\\TESSARAX";
const char installFolderValueName[] = "InstallFolder";
const char versionValueName[] = "Version";
const char targetPathFormat[] = "%s\\%s";
