#include "profile.h"

#include "res/resource.h"

static const char* const updateFileNames[] = {
    "TESSARAX.exe", "archive.ini", "extendZTX101.dat", "Instdata.pak", NULL};

const UpdateProfile updateProfile = {
    "QXUPDATE Ver1.30",
    UPDATE_CAPTION,
    updateFileNames,
    updateFileNames,
    "UpdateData.dat",
};

const char registryKeyPath[] = "Software\\Halvorn\\TESSARAX";
const char installFolderValueName[] = "InstallFolder";
const char versionValueName[] = "Version";
const char targetPathFormat[] = "%s\\%s";
