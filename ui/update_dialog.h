// The update dialog: shows the installed version and folder, applies the update on
// "適用", tells the outcome, and ends with 1 when the update was applied, else 0.
#pragma once
#include <windows.h>

// Room for the longest version text, "4294967.295", and its zero.
enum { VERSION_TEXT_SIZE = 12 };

// Thousandths as "1.000": the whole part, a point, three digits.
void FormatVersion(DWORD version, char* text);

INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
