// How a name asked for is compared with an archive entry's name: the one rule for the
// updater's lookups and the packer's (its check, and its refusal of two names that are
// one). On Windows it is the system's lstrcmpiA, which ignores case in the ANSI code page
// (932 for this game's players): the updater's own comparison. Where there is no lstrcmpiA,
// the packer on Linux, it is ASCII letters ignoring case and every double-byte character
// byte for byte. Both give the same answer for every name the updater asks for: its files'
// names, all ASCII, which no double-byte character can equal. They can differ only between
// two names that are not ASCII (lstrcmpiA takes a full-width Ａ and ａ, or Greek and
// Cyrillic letters of two cases, as equal).
#pragma once

// 0 when the two names are equal, as lstrcmpiA returns.
int CompareEntryNames(const char* a, const char* b);

// 1 for the first byte of a double-byte character of code page 932.
int IsCodePage932LeadByte(unsigned char c);
