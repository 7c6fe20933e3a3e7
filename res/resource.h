// Resource ids and the texts that both the resources and the code use, so that each
// exists in one place. Included by updater.rc and by the C++ code.
#pragma once

#define IDD_UPDATE 101
#define IDC_CURRENT_VERSION 1000
#define IDC_INSTALL_FOLDER 1001

#define UPDATE_CAPTION "Lumivane アップデート Ver 1.01"
#define UPDATER_FILE_NAME "LumivaneUpdate.exe"
