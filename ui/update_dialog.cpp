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
    "インストールされているファイルが更新前のものと異なるため、更新できません。[%s]",
};
// A game file replaced before the failure that could not be given its old bytes back.
static const char unrestoredFormat[] = "ファイルを元に戻せませんでした。[%s]";
static const char fileErrorCaption[] = "エラー";

// Posted by the worker when the update has ended: the one message it sends.
enum { WM_APPLY_FINISHED = WM_APP + 1 };
enum { PROGRESS_TIMER = 1 };

// The free strip between the lowest group box (it ends at y 128) and the buttons (y 143),
// in dialog units.
static const RECT progressStrip = {7, 132, 188, 140};

// The update in progress. There is one dialog, so one of these.
struct DialogWork {
    HWND dialog;
    HWND bar;
    HANDLE thread;  // null when the update ran on the dialog's own thread
    int running;    // from 適用 to the end of the dialog: a second 適用 does nothing
    int settled;    // a stop can no longer change anything: one was taken, or the update ended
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

// The bar where the worker's counters stand.
static void ShowProgress()
{
    ULONGLONG done, total;
    ReadApplyProgress(&work.task, &done, &total);
    int step = total == 0 ? 0 : done >= total ? PROGRESS_STEPS : (int)(done * PROGRESS_STEPS / total);
    SendMessageA(work.bar, PBM_SETPOS, step, 0);
}

static DWORD WINAPI ApplyOnWorker(LPVOID)
{
    work.result = ApplyUpdate(&work.task, installFolder, updaterFolder);
    PostMessageA(work.dialog, WM_APPLY_FINISHED, 0, 0);
    return 0;
}

static void OnApply(HWND dialog)
{
    // A second 適用 (Enter on the disabled button, or a posted one) changes nothing.
    if (work.running) return;
    work.running = 1;
    // The update first: under Wine a thread takes milliseconds to start, as long as the
    // changes to the dialog below take, and these can be made while it starts.
    work.thread = CreateThread(NULL, 0, ApplyOnWorker, NULL, 0, NULL);
    SendMessageA(work.bar, PBM_SETPOS, 0, 0);
    ShowWindow(work.bar, SW_SHOW);
    // Off the button before it is disabled, or the keys would go nowhere; on the bar, Enter
    // gives 適用 (ignored) and Escape still stops.
    SendMessageA(dialog, WM_NEXTDLGCTL, (WPARAM)work.bar, TRUE);
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    SetTimer(dialog, PROGRESS_TIMER, PROGRESS_TICK, NULL);
    // Without a thread the update still runs, only without a live dialog.
    if (!work.thread) ApplyOnWorker(NULL);
}

static void OnCancel(HWND dialog)
{
    if (!work.running) {
        EndDialog(dialog, 0);
        return;
    }
    if (work.settled) return;
    work.settled = 1;
    EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
    // Taken: the window goes now, whatever the worker is waiting for (a flush can take
    // seconds on a slow disk); RunUpdateDialog waits for it to clean up. Too late (the
    // targets are being replaced): the update, soon done, is told as any other.
    if (AskApplyStop(&work.task)) {
        KillTimer(dialog, PROGRESS_TIMER);
        EndDialog(dialog, 0);
    }
}

static void ShowFileError(HWND dialog, const char* format, const char* name)
{
    char text[MAX_PATH];
    // The names are the profile's own, so the text always fits.
    wsprintfA(text, format, name);
    MessageBoxA(dialog, text, fileErrorCaption, MB_OK);
}

static void JoinWorker()
{
    if (!work.thread) return;
    WaitForSingleObject(work.thread, INFINITE);
    CloseHandle(work.thread);
    work.thread = NULL;
}

static void ShowFileFault(HWND dialog, const ApplyTask* task)
{
    ShowFileError(dialog, fileFaultFormats[task->fault], task->failedName);
    if (task->unrestoredName) ShowFileError(dialog, unrestoredFormat, task->unrestoredName);
}

static void OnApplyFinished(HWND dialog)
{
    work.settled = 1;
    KillTimer(dialog, PROGRESS_TIMER);
    JoinWorker();
    // The bar shows where the update ended before the box tells it.
    ShowProgress();
    if (work.result == APPLY_FAILED) ShowFileFault(dialog, &work.task);
    MessageBoxA(dialog, work.result == APPLY_DONE ? updateDoneText : updateFailedText,
                updateProfile.caption, MB_OK);
    EndDialog(dialog, work.result == APPLY_DONE);
}

static INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) OnInitDialog(dialog);
    if (message == WM_TIMER && wParam == PROGRESS_TIMER) ShowProgress();
    if (message == WM_APPLY_FINISHED) OnApplyFinished(dialog);
    // The whole parameter is compared: only a click, Enter or Escape (notification 0).
    if (message == WM_COMMAND && wParam == IDOK) OnApply(dialog);
    if (message == WM_COMMAND && wParam == IDCANCEL) OnCancel(dialog);
    return FALSE;
}

INT_PTR RunUpdateDialog(HINSTANCE instance)
{
    INT_PTR applied = DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_UPDATE), NULL, UpdateDialogProc, 0);
    // Only a stop leaves the worker running: it ends at its next piece, or after the flush
    // it is waiting for, and removes its temporary files.
    JoinWorker();
    return applied;
}
