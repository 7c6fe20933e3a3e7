// Message boxes seen as a user sees them: a CBT hook on the test's thread reads each box's
// caption, text and owner as it opens, and answers it with a button press.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct SeenBox {
    std::string caption;
    std::string text;
    HWND owner;
};

// Starts watching this thread's boxes; each is answered with `answer` (IDOK, IDCANCEL).
void StartAnsweringBoxes(int answer);
// Stops watching and returns the boxes seen since the start, in order.
std::vector<SeenBox> StopAnsweringBoxes();
