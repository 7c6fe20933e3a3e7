// Which source serves one of the update's files: a loose file of its name beside the
// updater wins, else the archive's whole entry of that name, else the archive's delta entry
// NAME.delta. The one place this order is written: the updater opens what it says, and the
// packer's check of a shipping folder reports what it says. No platform calls; each caller
// answers the two questions over its own files.
#pragma once
#include "archive_format.h"

// What the choice asks of the place the update's data is in.
struct SourceLookup {
    void* context;
    // 1 when the loose file `name` is there and can be read.
    int (*hasLooseFile)(void* context, const char* name);
    // The archive's entry `name` (a base name), as LocateArchiveEntry finds it; ABSENT
    // when there is no archive, or none whose directory can be read.
    ArchiveEntryState (*findEntry)(void* context, const char* name, ArchiveEntry* entry);
};

enum SourceKind { SOURCE_LOOSE, SOURCE_WHOLE_ENTRY, SOURCE_DELTA_ENTRY };

struct SourceChoice {
    SourceKind kind;          // where the file's bytes are taken from
    ArchiveEntryState state;  // SERVED for a loose file; for an entry, whether it can be taken
    ArchiveEntry entry;       // a served entry's place
};

// Chooses the source of `name` (a path: the loose file's; the archive's entries are looked
// up by its base name). A file served by none gets the entry that would have been taken,
// with the state that keeps it out.
void ChooseSource(const SourceLookup* lookup, const char* name, SourceChoice* choice);
// The same, with no loose file looked for: what the archive alone serves.
void ChooseArchivedSource(const SourceLookup* lookup, const char* name, SourceChoice* choice);
