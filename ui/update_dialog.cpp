#include "update_dialog.h"

#include "app/profile.h"
#include "app/startup.h"
#include "apply/apply_update.h"
#include "res/resource.h"

static const char updateDoneText[] = "更新は完了しました。";
static const char updateFailedText[] =
    "更新ファイル書き込みに失敗しました。ゲームが起動されている場合は、終了してから再度実行して下さい。";
// The per-file message for each FileFault, and its caption.
static const char* const fileFaultFormats[] = {
    "更新ファイルが見つかりません。[%s]",
    "更新ファイルが壊れています。[%s]",
    "ファイルが書き込めません。[%s]",
};
static const char fileErrorCaption[] = "エラー";

void FormatVersion(DWORD version, char* text)
{
    wsprintfA(text, "%lu.%03lu", version / 1000, version % 1000);
}

static void OnInitDialog(HWND dialog)
{
    char version[VERSION_TEXT_SIZE];
    FormatVersion(installedVersion, version);
    SetWindowTextA(GetDlgItem(dialog, IDC_CURRENT_VERSION), version);
    SetWindowTextA(GetDlgItem(dialog, IDC_INSTALL_FOLDER), installFolder);
}

static void ShowFileFault(HWND dialog, const ApplyTask* task)
{
    char text[MAX_PATH];
    // The names are the profile's own, so the text always fits.
    wsprintfA(text, fileFaultFormats[task->fault], task->failedName);
    MessageBoxA(dialog, text, fileErrorCaption, MB_OK);
}

static void OnApply(HWND dialog)
{
    ApplyTask task = {};
    ApplyResult result = ApplyUpdate(&task, installFolder, updaterFolder);
    if (result == APPLY_FAILED) ShowFileFault(dialog, &task);
    MessageBoxA(dialog, result == APPLY_DONE ? updateDoneText : updateFailedText,
                updateProfile.caption, MB_OK);
    EndDialog(dialog, result == APPLY_DONE);
}

INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) OnInitDialog(dialog);
    // The whole parameter is compared: only a click, Enter or Escape (notification 0).
    if (message == WM_COMMAND && wParam == IDOK) OnApply(dialog);
    if (message == WM_COMMAND && wParam == IDCANCEL) EndDialog(dialog, 0);
    return FALSE;
}
