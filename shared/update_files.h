// The files this update replaces, in the order it replaces them, and the archive that may
// hold them. Plain constants with no platform header, so that the updater's profile and the
// packer's check take them from here. The build reads the list too (the release pin):
// keep one quoted name per line.
#pragma once

inline const char* const updateFileNames[] = {
    "TESSARAX.exe",
    "archive.ini",
    "extendZTX101.dat",
    "Instdata.pak",
    nullptr,
};

#define UPDATE_ARCHIVE_NAME "UpdateData.dat"
inline const char updateArchiveName[] = UPDATE_ARCHIVE_NAME;
