// The release pins an updater exe holds, read back from the exe's own bytes: its build
// writes them beside the pin table (cmake/release_pins.cmake) as a text record that starts
// with a signature, one line per file (name, size, BLAKE3 in b3sum's hex), and an end
// line, so that a publisher can see what an exe will install.
#pragma once
#include <stdio.h>

// Prints the pins of the exe at `path` to `out`, or that it holds none (an unpinned
// updater). Returns 1, or 0 with the reason in `error` (ARCHIVE_ERROR_SIZE bytes) when the
// file cannot be read or holds no pin record.
int PrintReleasePins(const char* path, FILE* out, char* error);
