// Replaces the profile's files in the install folder with their new bytes, as one: every
// target ends with its new bytes, or, when any cannot be replaced, every target keeps the
// bytes it had. Each target is whole at every moment, a kill included. First every source is
// opened and every existing target checked to be replaceable, and each game file that a
// delta is to be applied to checked to be the delta's base (delta_output.h); then every new
// file is written beside its target under a temporary name (piece_output.h), and got to disk meanwhile
// (writeback.h); only when all of them are written and flushed whole are the targets
// replaced, in profile order, each keeping its old file under a backup name until all are
// replaced. Knows nothing of windows: another thread may read the progress at any time and
// ask for a stop; the caller tells the user the outcome.
#pragma once
#include <windows.h>

#include "app/profile.h"
#include "piece_output.h"

// Appended to a target's path for the new bytes until they replace it.
extern const char temporarySuffix[];
// Appended to a target's path for its old file while the targets are replaced. One left by
// a killed run is removed by the next.
extern const char backupSuffix[];

enum ApplyResult { APPLY_DONE, APPLY_STOPPED, APPLY_FAILED };
// What the user is owed for the file that failed.
enum FileFault { FAULT_SOURCE_MISSING, FAULT_SOURCE_DAMAGED, FAULT_CANNOT_WRITE, FAULT_BASE_DIFFERS };
// Where the update stands, for a stop: still writing (a stop is taken), a stop taken,
// replacing the targets (a stop comes too late: the update goes through), or failed (a
// stop comes too late: the failure is told).
enum ApplyState { APPLY_WORKING, APPLY_STOP_ASKED, APPLY_REPLACING, APPLY_FAILING };

// One update, between the thread that runs it and any other. The caller zeroes it (or sets
// `state` to APPLY_STOP_ASKED, to stop before the start). The update alone writes the
// counters, only through Interlocked calls, and never tells anyone of them: read them with
// ReadApplyProgress. A stop is asked with AskApplyStop; it ends the update at the next
// piece while the new files are written (they are removed; no target changes). On
// APPLY_FAILED, `failedName` and `fault` say why, and `unrestoredName`, when not null, names
// a target replaced before the failure that could not be given its old file back: it holds
// its new bytes, its old file stays under its backup name, and the next run finishes the
// update.
// The progress counts the update's work in bytes: each delta's game file read whole and
// hashed to check it, then each new file written. `done` reaches `total` only when the last
// file is written and found right; after a failure it stays where the work stopped.
struct ApplyTask {
    volatile LONG64 done;   // bytes checked and written so far
    volatile LONG64 total;  // all the work's bytes, once every source is opened
    volatile LONG state;    // an ApplyState
    const char* failedName;
    FileFault fault;
    const char* unrestoredName;
};

// Any thread: the counters as they stand, each read whole.
void ReadApplyProgress(ApplyTask* task, ULONGLONG* done, ULONGLONG* total);
// Any thread: 1 when the stop is taken (the update will end as APPLY_STOPPED), 0 when the
// targets are already being replaced (it will end as it ends, mostly APPLY_DONE) or the
// update has failed (it ends as APPLY_FAILED).
int AskApplyStop(ApplyTask* task);

// `sourceFolder` holds the loose sources and the archive and ends in a backslash (or is
// empty for the working directory).
ApplyResult ApplyUpdate(ApplyTask* task, const char* installFolder, const char* sourceFolder);
ApplyResult ApplyProfileUpdate(const UpdateProfile* profile, ApplyTask* task,
                               const char* installFolder, const char* sourceFolder);
