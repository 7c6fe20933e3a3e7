// The update dialog: shows the installed version and folder, applies the update on
// "適用" on a worker thread while the dialog stays alive (a progress bar made at run time
// and moved on a timer from the worker's counters, 適用 disabled to the end, 終了 / Escape /
// the close box stopping the update), and tells the outcome. Owns the worker: a stop takes
// the window away at once, and the worker still removes what it wrote before the dialog's
// caller goes on.
#pragma once
#include <windows.h>

// Room for the longest version text, "4294967.295", and its zero.
enum { VERSION_TEXT_SIZE = 12 };

// The progress bar's id, and the end of its range: the bytes written of all the files, in
// that many steps.
enum { IDC_PROGRESS = 1002, PROGRESS_STEPS = 1000 };

// How often the bar is moved while the update works, in ms.
enum { PROGRESS_TICK = 40 };

// Thousandths as "1.000": the whole part, a point, three digits.
void FormatVersion(DWORD version, char* text);

// Runs the dialog; after a stop, also waits for the worker to remove what it wrote. 1 when
// the update was applied, else 0.
INT_PTR RunUpdateDialog(HINSTANCE instance);
