/*
 * Compares entry names for equality: 0 means equal, and off Windows each difference gives 1, so
 * the result cannot sort names.
 */
#include "entry_name.h"

#ifdef _WIN32
#include <windows.h>
#endif

int IsCodePage932LeadByte(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

int CompareEntryNames(const char* a, const char* b)
{
#ifdef _WIN32
    return lstrcmpiA(a, b);
#else
    for (;; a++, b++) {
        unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
        // Trail bytes can be ASCII letters: 83 41 and 83 61 must differ, not fold.
        if (IsCodePage932LeadByte(x) && IsCodePage932LeadByte(y) && x == y && a[1] && b[1]) {
            a++, b++;
            if (*a != *b) return 1;
            continue;
        }
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return 1;
        if (x == 0) return 0;
    }
#endif
}
