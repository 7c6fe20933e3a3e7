// Where a 32-bit updater exe keeps its release pins, and how they lie there: the build puts
// the table (source/release_pin.h's ReleasePin records, ended by one with no name) in a
// section of its own, and `updpack pins` reads them back from the exe's bytes.
#pragma once

#define PIN_TABLE_SECTION ".pins"

// One record as the 32-bit exe holds it: the address of its name, its size, XXH3-128, BLAKE3.
enum {
    PIN_ENTRY_NAME = 0,
    PIN_ENTRY_SIZE = 4,
    PIN_ENTRY_XXH3 = 8,
    PIN_ENTRY_BLAKE3 = 24,
    PIN_ENTRY_BYTES = 56
};
