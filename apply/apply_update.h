// Replaces the profile's files in the install folder with their new bytes, so that each
// target is always whole: its old bytes or its new ones. First every source is opened and
// every existing target checked to be replaceable; then every new file is written beside
// its target under a temporary name, and got to disk meanwhile (writeback.h); only when
// all of them are written and flushed whole are the targets replaced, in profile order. Knows nothing of windows: the caller hears of
// the progress through a callback, may ask for a stop, and tells the user the outcome.
#pragma once
#include <windows.h>

#include "app/profile.h"

// Bytes copied per read and write. Fixed, so memory does not grow with the files; the
// size was chosen with bench/ (which builds it with other sizes to compare).
#ifndef COPY_BUFFER_SIZE
#define COPY_BUFFER_SIZE (1024 * 1024)
#endif

// Appended to a target's path for the new bytes until they replace it.
extern const char temporarySuffix[];

enum ApplyResult { APPLY_DONE, APPLY_STOPPED, APPLY_FAILED };
// What the user is owed for the file that failed.
enum FileFault { FAULT_SOURCE_MISSING, FAULT_SOURCE_DAMAGED, FAULT_CANNOT_WRITE };

// One update, between its caller and the thread that runs it. The caller fills the first
// three fields (all may be zero). `progress` is called on the updating thread after each
// piece written, with the bytes written so far and the total of all the files.
// `stopRequested`, set nonzero by any thread, stops the update at the next piece while the
// new files are written (they are removed; no target changes), and is ignored once the
// first target is being replaced. On APPLY_FAILED, `failedName` and `fault` say why.
struct ApplyTask {
    void (*progress)(void* context, ULONGLONG done, ULONGLONG total);
    void* context;
    volatile LONG stopRequested;
    const char* failedName;
    FileFault fault;
};

// `sourceFolder` holds the loose sources and the archive and ends in a backslash (or is
// empty for the working directory).
ApplyResult ApplyUpdate(ApplyTask* task, const char* installFolder, const char* sourceFolder);
ApplyResult ApplyProfileUpdate(const UpdateProfile* profile, ApplyTask* task,
                               const char* installFolder, const char* sourceFolder);
