// Resource ids and the texts that both the resources and the code use, so that each
// exists in one place; the release's own are in shared/release.h. Included by updater.rc and
// by the C++ code.
#pragma once
#include "shared/release.h"

#define IDD_UPDATE 101
#define IDC_CURRENT_VERSION 1000
#define IDC_INSTALL_FOLDER 1001

#define UPDATER_FILE_NAME "LumivaneUpdate.exe"

// The product line's version (1.3.0.0), as the version resource wants it: numbers for the
// fixed part, a text for the string table. The updater's own is the release's.
#define UPDATER_PRODUCT_VERSION 1,3,0,0
#define UPDATER_PRODUCT_VERSION_TEXT "1, 3, 0, 0"
