/*
 * Answers message boxes through a CBT hook on the calling thread. StartAnsweringBoxes sets the
 * answer, empties the lists and installs the hook; WatchBoxes records each new dialog and posts
 * the button press; StopAnsweringBoxes removes the hook and returns the record. They share one set
 * of static variables, so only one watch can run at a time.
 */
#include "message_boxes.h"

#include <algorithm>

static HHOOK hook;
static int boxAnswer;
static std::vector<SeenBox> seenBoxes;
static std::vector<HWND> seenWindows;  // a box activated twice counts once

static std::string GetText(HWND window)
{
    char text[1024] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

static LRESULT CALLBACK WatchBoxes(int code, WPARAM wParam, LPARAM lParam)
{
    HWND window = (HWND)wParam;
    char className[16] = "";
    if (code == HCBT_ACTIVATE && GetClassNameA(window, className, sizeof className) &&
        lstrcmpA(className, "#32770") == 0 &&
        std::find(seenWindows.begin(), seenWindows.end(), window) == seenWindows.end()) {
        // Noted before the press is posted, so a second activation of the same window adds neither
        // a record nor a second press.
        seenWindows.push_back(window);
        seenBoxes.push_back({GetText(window), GetText(GetDlgItem(window, 0xFFFF)),
                             GetWindow(window, GW_OWNER)});
        // Posted, not sent: the box answers from its own modal loop.
        PostMessageA(window, WM_COMMAND, boxAnswer, 0);
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

void StartAnsweringBoxes(int answer)
{
    boxAnswer = answer;
    seenBoxes.clear();
    seenWindows.clear();
    hook = SetWindowsHookExA(WH_CBT, WatchBoxes, NULL, GetCurrentThreadId());
}

std::vector<SeenBox> StopAnsweringBoxes()
{
    UnhookWindowsHookEx(hook);
    return seenBoxes;
}
