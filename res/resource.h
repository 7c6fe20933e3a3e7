// Resource ids and the texts that both the resources and the code use, so that each
// exists in one place. Included by updater.rc and by the C++ code.
#pragma once

#define IDD_UPDATE 101
#define IDC_CURRENT_VERSION 1000
#define IDC_INSTALL_FOLDER 1001

#define UPDATE_CAPTION "Lumivane アップデート Ver 1.01"
#define UPDATER_FILE_NAME "LumivaneUpdate.exe"

// The updater's own version (1.0.1.0) and the product line's (1.3.0.0), as the version
// resource wants them: numbers for the fixed part, texts for the string table.
#define UPDATER_FILE_VERSION 1,0,1,0
#define UPDATER_FILE_VERSION_TEXT "1, 0, 1, 0"
#define UPDATER_PRODUCT_VERSION 1,3,0,0
#define UPDATER_PRODUCT_VERSION_TEXT "1, 3, 0, 0"
