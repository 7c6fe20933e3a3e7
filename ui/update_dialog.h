// The update dialog: shows the installed version and folder, applies the update on
// "適用" on a worker thread while the dialog stays alive (a progress bar made at run time,
// 適用 disabled, 終了 / Escape / the close box asking for a stop), tells the outcome, and
// ends with 1 when the update was applied, else 0.
#pragma once
#include <windows.h>

// Room for the longest version text, "4294967.295", and its zero.
enum { VERSION_TEXT_SIZE = 12 };

// The progress bar's id, and the end of its range: the bytes written of all the files, in
// that many steps.
enum { IDC_PROGRESS = 1002, PROGRESS_STEPS = 1000 };

// Thousandths as "1.000": the whole part, a point, three digits.
void FormatVersion(DWORD version, char* text);

INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
