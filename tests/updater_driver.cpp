/*
 * Runs an updater program as a separate process and works it from outside, through its windows and
 * threads. RunUpdaterExe starts it, polls for each new dialog or message box, records its texts
 * and hands it to the caller's handler, until the process ends or its time is up; StartUpdaterExe
 * stops at the first window and leaves the process to the caller. The handler answers with the
 * functions that post clicks and keys. Others read the progress bar, wait for a file or window, or
 * suspend threads to freeze the program at some point; what is held has to be released with
 * ReleaseWorkers.
 */
#include "updater_driver.h"

#include "ui/update_dialog.h"

#include <commctrl.h>
#include <tlhelp32.h>

#include <algorithm>

// Gives the text in code page 932, and an empty string for a null window. Text past 2047 UTF-16
// units is cut; 4096 bytes are enough for the rest, as a unit takes at most two bytes there.
static std::string GetText(HWND window)
{
    wchar_t wide[2048] = L"";
    GetWindowTextW(window, wide, 2048);
    char text[4096] = "";
    WideCharToMultiByte(932, 0, wide, -1, text, sizeof text, NULL, NULL);
    return text;
}

struct WindowSearch {
    DWORD processId;
    std::vector<HWND>* known;
    HWND found;
};

// Called by EnumWindows for each top-level window: TRUE goes on to the next, FALSE ends the search
// with `found` set.
static BOOL CALLBACK FindNewWindow(HWND window, LPARAM parameter)
{
    WindowSearch* search = (WindowSearch*)parameter;
    DWORD processId = 0;
    wchar_t className[16] = L"";
    GetWindowThreadProcessId(window, &processId);
    if (processId != search->processId || !IsWindowVisible(window)) return TRUE;
    // #32770 is the system's class for dialogs, and message boxes have it too, so one search finds
    // both.
    if (!GetClassNameW(window, className, 16) || lstrcmpW(className, L"#32770") != 0) return TRUE;
    if (std::find(search->known->begin(), search->known->end(), window) != search->known->end())
        return TRUE;
    search->found = window;
    return FALSE;
}

static SeenWindow Describe(HWND window, LARGE_INTEGER seenAt)
{
    SeenWindow seen;
    seen.window = window;
    seen.seenAt = seenAt;
    seen.owner = GetWindow(window, GW_OWNER);
    // Control 1000 tells the updater's own dialog from a message box, whose text sits in the
    // control with id 0xFFFF.
    seen.isDialog = GetDlgItem(window, 1000) != NULL;
    seen.caption = GetText(window);
    if (seen.isDialog) {
        seen.version = GetText(GetDlgItem(window, 1000));
        seen.folder = GetText(GetDlgItem(window, 1001));
    } else {
        seen.text = GetText(GetDlgItem(window, 0xFFFF));
    }
    return seen;
}

// The caller has to close the returned handle. On failure it is null and `*id` is left unset.
static HANDLE StartProcess(const std::string& exe, const std::string& workingFolder, DWORD* id)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    // Quoted so that a path with spaces stays one argument.
    std::string commandLine = "\"" + exe + "\"";
    if (!CreateProcessA(exe.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL,
                        workingFolder.c_str(), &startup, &process))
        return NULL;
    CloseHandle(process.hThread);
    *id = process.dwProcessId;
    return process.hProcess;
}

// Waits for a window of the process not in `known`; null when the process ended first.
static HWND WaitForNewWindow(HANDLE process, DWORD processId, std::vector<HWND>* known,
                             DWORD deadline, DWORD pollMs, LARGE_INTEGER* seenAt,
                             const LookHandler& beforeLook)
{
    while (GetTickCount() < deadline) {
        // An empty handler is allowed, and calling an empty std::function would throw.
        if (beforeLook) beforeLook();
        WindowSearch search = {processId, known, NULL};
        EnumWindows(FindNewWindow, (LPARAM)&search);
        if (search.found) {
            // Taken before the pause below, so that the 50 ms don't count in the time the window
            // was seen.
            QueryPerformanceCounter(seenAt);
            // Let the window finish setting its texts before reading them.
            Sleep(50);
            known->push_back(search.found);
            return search.found;
        }
        // This wait is also the pause between two looks, and it is cut short when the process
        // ends.
        if (WaitForSingleObject(process, pollMs) == WAIT_OBJECT_0) return NULL;
    }
    // Out of time gives null as well; RunUpdaterExe tells the two apart by waiting on the process
    // afterwards.
    return NULL;
}

// The handler runs while the window is still open, with the window's number counted from 0. Its
// own time counts against `limitMs`, and a window it leaves unanswered usually keeps the process
// going until the limit.
UpdaterRun RunUpdaterExe(const std::string& exe, const std::string& workingFolder,
                         const WindowHandler& handler, DWORD limitMs, DWORD pollMs,
                         const LookHandler& beforeLook)
{
    UpdaterRun run = {};
    DWORD processId;
    HANDLE process = StartProcess(exe, workingFolder, &processId);
    if (!process) return run;
    run.started = true;
    DWORD deadline = GetTickCount() + limitMs;
    std::vector<HWND> known;
    LARGE_INTEGER seenAt;
    while (HWND window = WaitForNewWindow(process, processId, &known, deadline, pollMs, &seenAt, beforeLook)) {
        run.windows.push_back(Describe(window, seenAt));
        handler(run.windows.back(), run.windows.size() - 1);
    }
    DWORD now = GetTickCount();
    // Past the deadline the unsigned difference would wrap to a wait of many days, so 0 is used
    // and the process is only looked at.
    if (WaitForSingleObject(process, now < deadline ? deadline - now : 0) != WAIT_OBJECT_0) {
        run.timedOut = true;
        TerminateProcess(process, 1);
        // TerminateProcess returns before the process is gone; without this wait the exit code
        // could still read as STILL_ACTIVE.
        WaitForSingleObject(process, 5000);
    }
    GetExitCodeProcess(process, &run.exitCode);
    CloseHandle(process);
    return run;
}

// On success the process runs on and the caller owns its handle. If no window comes within 30
// seconds, the process is ended and null returned.
HANDLE StartUpdaterExe(const std::string& exe, const std::string& workingFolder,
                       SeenWindow* firstWindow)
{
    DWORD processId;
    HANDLE process = StartProcess(exe, workingFolder, &processId);
    if (!process) return NULL;
    std::vector<HWND> known;
    LARGE_INTEGER seenAt;
    HWND window = WaitForNewWindow(process, processId, &known, GetTickCount() + 30000, WINDOW_POLL_MS, &seenAt,
                                   LookHandler());
    if (!window) {
        TerminateProcess(process, 1);
        CloseHandle(process);
        return NULL;
    }
    *firstWindow = Describe(window, seenAt);
    return process;
}

// Posted, not sent: a click that opens a modal box would keep a sent message from returning until
// that box is answered.
void PressButton(HWND window, int id)
{
    PostMessageW(GetDlgItem(window, id), BM_CLICK, 0, 0);
}

void AnswerBox(HWND box, int id)
{
    PostMessageW(box, WM_COMMAND, id, 0);
}

void PressEscape(HWND window)
{
    PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
}

void PressCloseBox(HWND window)
{
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// SendMessageW waits for the dialog's thread to answer, so this must not be called while
// HoldDialog has it suspended. Without a bar, position and end are 0.
SeenBar ReadBar(HWND dialog)
{
    SeenBar bar = {};
    HWND control = GetDlgItem(dialog, IDC_PROGRESS);
    bar.present = control != NULL;
    bar.visible = control && IsWindowVisible(control);
    bar.position = (int)SendMessageW(control, PBM_GETPOS, 0, 0);
    // FALSE asks for the upper limit of the range, TRUE would give the lower.
    bar.end = (int)SendMessageW(control, PBM_GETRANGE, FALSE, 0);
    bar.applyEnabled = IsWindowEnabled(GetDlgItem(dialog, IDOK)) != FALSE;
    return bar;
}

bool ReadFileSize(const std::string& path, ULONGLONG* size)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    *size = 0;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    *size = (ULONGLONG)data.nFileSizeHigh << 32 | data.nFileSizeLow;
    return true;
}

// Gives up after 60 seconds or as soon as the window is gone, and then no longer asks the
// condition. The elapsed time is a difference, which stays right when the tick count wraps.
bool WaitUntil(const std::function<bool()>& condition, HWND window)
{
    for (DWORD start = GetTickCount(); IsWindow(window) && GetTickCount() - start < 60000; Sleep(1))
        if (condition()) return true;
    return false;
}

// A file not there yet counts as not reached, and one already larger counts as reached.
bool WaitForFileSize(const std::string& path, ULONGLONG size, HWND window)
{
    return WaitUntil([&] {
        ULONGLONG held;
        return ReadFileSize(path, &held) && held >= size;
    }, window);
}

std::vector<DWORD> ListOtherThreads(HWND dialog)
{
    std::vector<DWORD> ids;
    DWORD processId = 0;
    DWORD dialogThread = GetWindowThreadProcessId(dialog, &processId);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    // The snapshot holds the threads of the whole system, whatever process id is passed, so the
    // owner is compared here.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == processId && entry.th32ThreadID != dialogThread)
            ids.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

// Suspends each thread of `ids` that is still there.
static std::vector<HANDLE> HoldThreads(const std::vector<DWORD>& ids)
{
    // Only threads really suspended are returned, so that each is resumed exactly once.
    std::vector<HANDLE> held;
    for (DWORD id : ids) {
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
        if (thread && SuspendThread(thread) != (DWORD)-1) held.push_back(thread);
        else if (thread) CloseHandle(thread);
    }
    return held;
}

// Holds the threads there at the moment of the listing; one started later runs on.
std::vector<HANDLE> HoldWorkers(HWND dialog)
{
    return HoldThreads(ListOtherThreads(dialog));
}

std::vector<HANDLE> HoldDialog(HWND dialog)
{
    return HoldThreads({GetWindowThreadProcessId(dialog, NULL)});
}

// The ids must be listed while the threads still run. Each thread is given up to 60 seconds in
// turn, so the waits can add up.
bool WaitForThreadsGone(const std::vector<DWORD>& ids)
{
    bool gone = true;
    for (DWORD id : ids) {
        HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
        // One that cannot be opened has ended already.
        if (thread && WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) gone = false;
        if (thread) CloseHandle(thread);
    }
    return gone;
}

// Undoes one hold, of workers or dialog alike. The handles are closed here, so the list must not
// be used again.
void ReleaseWorkers(const std::vector<HANDLE>& threads)
{
    for (HANDLE thread : threads) {
        ResumeThread(thread);
        CloseHandle(thread);
    }
}

bool WaitForWindowGone(HWND window)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(1))
        if (!IsWindow(window)) return true;
    return false;
}
