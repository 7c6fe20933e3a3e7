// Runs the real updater exe as a player would: starts it, sees each window it opens (the
// dialog and every message box) with the texts on screen, lets the test answer it, and
// reports the exit status. Texts are read with the W functions and given in code page 932.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

struct SeenWindow {
    HWND window;
    HWND owner;
    bool isDialog;        // the update dialog; otherwise a message box
    std::string caption;
    std::string text;     // a box's text
    std::string version;  // the dialog's controls 1000 and 1001
    std::string folder;
    LARGE_INTEGER seenAt; // QueryPerformanceCounter when it was found on screen
};

struct UpdaterRun {
    bool started;
    bool timedOut;  // killed after the time allowed
    DWORD exitCode;
    std::vector<SeenWindow> windows;
};

// Called for each new window; it answers with one of the presses below (or not at all).
typedef std::function<void(const SeenWindow& seen, size_t index)> WindowHandler;

// How often, in ms, the driver looks for a new window unless told otherwise.
enum { WINDOW_POLL_MS = 20 };

// Called before each look for a new window: what it notes comes before anything the look
// finds.
typedef std::function<void()> LookHandler;

// Starts `exe` in `workingFolder` and handles its windows until it ends (or `limitMs`).
// Looks for a new window every `pollMs`: a window's `seenAt` is up to that late.
UpdaterRun RunUpdaterExe(const std::string& exe, const std::string& workingFolder,
                         const WindowHandler& handler, DWORD limitMs = 30000,
                         DWORD pollMs = WINDOW_POLL_MS, const LookHandler& beforeLook = LookHandler());
// Starts `exe` and returns its process once its first window is up (for a second copy or
// a kill), or null.
HANDLE StartUpdaterExe(const std::string& exe, const std::string& workingFolder,
                       SeenWindow* firstWindow);

// Presses, all posted: a sent click would block in the box's modal loop.
void PressButton(HWND window, int id);     // the dialog's buttons: IDOK, IDCANCEL
void AnswerBox(HWND box, int id);          // a message box's IDOK or IDCANCEL
void PressEscape(HWND window);
void PressCloseBox(HWND window);

// The dialog's progress bar and 適用 as the player sees them, read from outside the
// process. PBM_GETRANGE is asked with a null pointer (none crosses processes): its result
// is the range's end.
struct SeenBar {
    bool present;
    bool visible;
    int position;
    int end;
    bool applyEnabled;
};
SeenBar ReadBar(HWND dialog);
// Holds the update back, whatever the disk's speed: suspends every thread of the dialog's
// process but the dialog's own (the worker and its helpers), so that the copy stands still
// while the dialog answers. Returns the suspended threads, for ReleaseWorkers.
std::vector<HANDLE> HoldWorkers(HWND dialog);
// Holds the dialog's own thread instead: it handles nothing until let go (ReleaseWorkers),
// and then first any message sent to it meanwhile, before those posted.
std::vector<HANDLE> HoldDialog(HWND dialog);
void ReleaseWorkers(const std::vector<HANDLE>& threads);
// The ids of the threads of the dialog's process but the dialog's own, as they stand.
std::vector<DWORD> ListOtherThreads(HWND dialog);
// Waits until every thread of `ids` has ended: true then, false after a minute for one.
bool WaitForThreadsGone(const std::vector<DWORD>& ids);
// Waits until `window` is gone: true then, false after a minute (so that a test never hangs).
bool WaitForWindowGone(HWND window);
// The size of the file at `path`; false when there is no such file.
bool ReadFileSize(const std::string& path, ULONGLONG* size);
// Waits until `condition` holds: true then, false when `window` is gone first (or after a
// minute, so that a test never hangs).
bool WaitUntil(const std::function<bool()>& condition, HWND window);
// Waits until the file at `path` holds at least `size` bytes, as WaitUntil.
bool WaitForFileSize(const std::string& path, ULONGLONG size, HWND window);
