#include "update_dialog.h"

#include "app/profile.h"
#include "app/startup.h"
#include "apply/apply_update.h"
#include "res/resource.h"

#include <commctrl.h>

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

// Posted by the worker when the update has ended.
enum { WM_APPLY_FINISHED = WM_APP + 1 };

// The free strip between the lowest group box (it ends at y 128) and the buttons (y 143),
// in dialog units.
static const RECT progressStrip = {7, 132, 188, 140};

// The update in progress. There is one dialog, so one of these.
struct DialogWork {
    HWND dialog;
    HWND bar;
    HWND focus;      // where the keyboard focus was at 適用
    HANDLE thread;   // null when the update ran on the dialog's own thread
    int running;
    int shownStep;   // the bar's position last posted; the worker's alone
    ApplyTask task;
    ApplyResult result;
};
static DialogWork work;

void FormatVersion(DWORD version, char* text)
{
    wsprintfA(text, "%lu.%03lu", version / 1000, version % 1000);
}

// Hidden until 適用, so that the dialog opens as its template draws it.
static HWND CreateProgressBar(HWND dialog)
{
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&classes);
    RECT strip = progressStrip;
    MapDialogRect(dialog, &strip);
    HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | PBS_SMOOTH, strip.left,
                               strip.top, strip.right - strip.left, strip.bottom - strip.top,
                               dialog, (HMENU)IDC_PROGRESS, GetModuleHandleA(NULL), NULL);
    SendMessageA(bar, PBM_SETRANGE32, 0, PROGRESS_STEPS);
    return bar;
}

static void OnInitDialog(HWND dialog)
{
    char version[VERSION_TEXT_SIZE];
    FormatVersion(installedVersion, version);
    SetWindowTextA(GetDlgItem(dialog, IDC_CURRENT_VERSION), version);
    SetWindowTextA(GetDlgItem(dialog, IDC_INSTALL_FOLDER), installFolder);
    work.dialog = dialog;
    work.bar = CreateProgressBar(dialog);
}

// On the worker: posts the bar's new position when it has moved by a step.
static void ShowProgress(void* context, ULONGLONG done, ULONGLONG total)
{
    DialogWork* shown = (DialogWork*)context;
    int step = done >= total ? PROGRESS_STEPS : (int)(done * PROGRESS_STEPS / total);
    if (step == shown->shownStep) return;
    shown->shownStep = step;
    PostMessageA(shown->bar, PBM_SETPOS, step, 0);
}

static DWORD WINAPI ApplyOnWorker(LPVOID)
{
    work.result = ApplyUpdate(&work.task, installFolder, updaterFolder);
    PostMessageA(work.dialog, WM_APPLY_FINISHED, 0, 0);
    return 0;
}

static void OnApply(HWND dialog)
{
    // A second 適用 (Enter, while the button is disabled) changes nothing.
    if (work.running) return;
    work.running = 1;
    ApplyTask fresh = {ShowProgress, &work, 0, NULL, FAULT_CANNOT_WRITE};
    work.task = fresh;
    work.shownStep = 0;
    SendMessageA(work.bar, PBM_SETPOS, 0, 0);
    ShowWindow(work.bar, SW_SHOW);
    // Off the button before it is disabled, or the keys would go nowhere; on the bar, Enter
    // gives 適用 (ignored) and Escape still stops.
    work.focus = GetFocus();
    SendMessageA(dialog, WM_NEXTDLGCTL, (WPARAM)work.bar, TRUE);
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    work.thread = CreateThread(NULL, 0, ApplyOnWorker, NULL, 0, NULL);
    // Without a thread the update still runs, only without a live dialog.
    if (!work.thread) ApplyOnWorker(NULL);
}

static void OnCancel(HWND dialog)
{
    if (!work.running) {
        EndDialog(dialog, 0);
        return;
    }
    // The dialog ends once the worker has: at its next piece, or after the renames.
    InterlockedExchange(&work.task.stopRequested, 1);
}

static void ShowFileFault(HWND dialog, const ApplyTask* task)
{
    char text[MAX_PATH];
    // The names are the profile's own, so the text always fits.
    wsprintfA(text, fileFaultFormats[task->fault], task->failedName);
    MessageBoxA(dialog, text, fileErrorCaption, MB_OK);
}

static void OnApplyFinished(HWND dialog)
{
    if (work.thread) {
        WaitForSingleObject(work.thread, INFINITE);
        CloseHandle(work.thread);
        work.thread = NULL;
    }
    work.running = 0;
    EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
    if (work.focus) SendMessageA(dialog, WM_NEXTDLGCTL, (WPARAM)work.focus, TRUE);
    // A stop ends silently when it came in time. One that came after the renames had begun
    // did not stop the update, which is then told and recorded as any other.
    if (work.result == APPLY_STOPPED) {
        EndDialog(dialog, 0);
        return;
    }
    if (work.result == APPLY_FAILED) ShowFileFault(dialog, &work.task);
    MessageBoxA(dialog, work.result == APPLY_DONE ? updateDoneText : updateFailedText,
                updateProfile.caption, MB_OK);
    EndDialog(dialog, work.result == APPLY_DONE);
}

INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) OnInitDialog(dialog);
    if (message == WM_APPLY_FINISHED) OnApplyFinished(dialog);
    // The whole parameter is compared: only a click, Enter or Escape (notification 0).
    if (message == WM_COMMAND && wParam == IDOK) OnApply(dialog);
    if (message == WM_COMMAND && wParam == IDCANCEL) OnCancel(dialog);
    return FALSE;
}
