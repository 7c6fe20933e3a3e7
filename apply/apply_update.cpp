#include "apply_update.h"

#include "delta_output.h"
#include "source/source_stream.h"
#include "writeback.h"

const char temporarySuffix[] = ".update";
const char backupSuffix[] = ".backup";

// A target held for a moment (a virus scanner, an indexer) gets this many tries, one every
// REPLACE_RETRY_DELAY ms; a running game still hears about it within two seconds.
enum { REPLACE_TRIES = 15, REPLACE_RETRY_DELAY = 100 };

// One update's working state.
struct ApplyRun {
    const UpdateProfile* profile;
    ApplyTask* task;
    const char* installFolder;
    const char* sourceFolder;
    ULONGLONG total;        // the update's work: bases to check, new files to write
    Writeback writeback;    // gets the temporary files to disk while they are written
    PieceOutput output;     // writes, counts and hashes the new bytes
    SegmentThreads* segmentThreads;  // decode the deltas' segments, kept from one to the next
    unsigned deltas;        // bit i: file i comes from a delta entry
    unsigned installed;     // bit i: file i is already its delta's result, nothing to do
    unsigned checkWhileWriting;  // bit i: file i's base is checked while its result is written
    DeltaHeader headers[8 * sizeof(unsigned)];  // file i's delta header, where bit i of deltas is set
};

// Where one file of the profile comes from and goes to.
struct FilePaths {
    char target[MAX_PATH];
    char temporary[MAX_PATH];
    char backup[MAX_PATH];
    char backupCopy[MAX_PATH];  // the backup while it is copied, on a disk without hard links
    char source[MAX_PATH];
    char archive[MAX_PATH];
};

void ReadApplyProgress(ApplyTask* task, ULONGLONG* done, ULONGLONG* total)
{
    *done = (ULONGLONG)InterlockedCompareExchange64(&task->done, 0, 0);
    *total = (ULONGLONG)InterlockedCompareExchange64(&task->total, 0, 0);
}

int AskApplyStop(ApplyTask* task)
{
    LONG was = InterlockedCompareExchange(&task->state, APPLY_STOP_ASKED, APPLY_WORKING);
    return was == APPLY_WORKING || was == APPLY_STOP_ASKED;
}

static int StopAsked(ApplyTask* task)
{
    return InterlockedCompareExchange(&task->state, APPLY_STOP_ASKED, APPLY_STOP_ASKED) ==
           APPLY_STOP_ASKED;
}

// From here on a stop is too late. 0 when one came first.
static int BeginReplacing(ApplyTask* task)
{
    return InterlockedCompareExchange(&task->state, APPLY_REPLACING, APPLY_WORKING) ==
           APPLY_WORKING;
}

// A failure, once decided, is told: a stop that comes after it is refused, as one during the
// renames is.
static ApplyResult Fail(ApplyTask* task, const char* name, FileFault fault)
{
    InterlockedCompareExchange(&task->state, APPLY_FAILING, APPLY_WORKING);
    task->failedName = name;
    task->fault = fault;
    return APPLY_FAILED;
}

// Formats `format` with the two texts into a MAX_PATH buffer. 0 when it would not fit.
static int JoinPath(char* path, const char* format, const char* first, const char* second)
{
    // Every format here adds at most one character besides its two texts.
    if (lstrlenA(first) + lstrlenA(second) + 1 >= MAX_PATH) return 0;
    wsprintfA(path, format, first, second);
    return 1;
}

// Fills the paths of file i; 0 with the fault the user is owed when one does not fit.
static int BuildPaths(const ApplyRun* run, int i, FilePaths* paths, FileFault* fault)
{
    const UpdateProfile* profile = run->profile;
    *fault = FAULT_CANNOT_WRITE;
    if (!JoinPath(paths->target, targetPathFormat, run->installFolder, profile->fileNames[i]) ||
        !JoinPath(paths->temporary, "%s%s", paths->target, temporarySuffix) ||
        !JoinPath(paths->backup, "%s%s", paths->target, backupSuffix) ||
        !JoinPath(paths->backupCopy, "%s%s", paths->backup, temporarySuffix))
        return 0;
    *fault = FAULT_SOURCE_MISSING;
    return JoinPath(paths->source, "%s%s", run->sourceFolder, profile->fileNames[i]) &&
           JoinPath(paths->archive, "%s%s", run->sourceFolder, profile->archiveName);
}

// 1 when both paths name one existing file: with its data kept in the install folder, the
// updater would otherwise take each game file as its own update.
static int IsSameFile(const char* a, const char* b)
{
    BY_HANDLE_FILE_INFORMATION infoA, infoB;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE fileA = CreateFileA(a, 0, share, NULL, OPEN_EXISTING, 0, NULL);
    HANDLE fileB = CreateFileA(b, 0, share, NULL, OPEN_EXISTING, 0, NULL);
    int same = fileA != INVALID_HANDLE_VALUE && fileB != INVALID_HANDLE_VALUE &&
               GetFileInformationByHandle(fileA, &infoA) &&
               GetFileInformationByHandle(fileB, &infoB) &&
               infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
               infoA.nFileIndexHigh == infoB.nFileIndexHigh &&
               infoA.nFileIndexLow == infoB.nFileIndexLow;
    if (fileA != INVALID_HANDLE_VALUE) CloseHandle(fileA);
    if (fileB != INVALID_HANDLE_VALUE) CloseHandle(fileB);
    return same;
}

// Builds file i's paths and opens its source: the whole file, loose or archived, else its
// delta entry (`isDelta` says which). Null once the failure is noted in the task.
static SourceStream* OpenFileSource(ApplyRun* run, int i, FilePaths* paths, int* isDelta)
{
    const char* name = run->profile->fileNames[i];
    FileFault fault;
    if (!BuildPaths(run, i, paths, &fault)) {
        Fail(run->task, name, fault);
        return NULL;
    }
    // A game file is never its own update: then only the archive can have it.
    int takeLoose = !IsSameFile(paths->source, paths->target);
    SourceStream* stream = OpenSourceStream(paths->source, paths->archive, takeLoose, isDelta);
    if (!stream) Fail(run->task, name, FAULT_SOURCE_MISSING);
    return stream;
}

// Tries `step` on the file's paths until it succeeds, at most REPLACE_TRIES times; a stop
// asked for through `stop` (where one is given) ends the tries early.
static int KeepTrying(int (*step)(const FilePaths*), const FilePaths* paths,
                      const volatile LONG* stop)
{
    for (int attempt = 1;; attempt++) {
        if (step(paths)) return 1;
        if (attempt == REPLACE_TRIES || (stop && *stop)) return 0;
        Sleep(REPLACE_RETRY_DELAY);
    }
}

// 1 when the target is missing, or can be opened as its replacement will need: for writing,
// and for DELETE, which a rename over it needs every open handle on it to share. The open
// shares everything and is closed at once, so the file is not changed.
static int CanReplace(const FilePaths* paths)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileA(paths->target, GENERIC_WRITE | DELETE, share, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    CloseHandle(file);
    return 1;
}

// Copies a file under a new name and gets it to disk. Whatever has that name goes first: a
// copy cut short by a killed run.
static int CopyToDisk(const char* from, const char* to)
{
    DeleteFileA(to);
    if (!CopyFileA(from, to, TRUE)) return 0;
    HANDLE file = CreateFileA(to, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int flushed = FlushFileBuffers(file);
    return CloseHandle(file) && flushed;
}

// For a delta: the game file must be the delta's base. One that is already the result (a
// run killed after replacing it) needs nothing: it is left as it is. The check's bytes count
// in the progress as they are hashed; a file left as it is counts whole, its write too. The
// check's XXH3 only catches accidents: a pinned updater leaves a file as the release's only
// once its BLAKE3 is the pin's (read again, which only a rerun comes to). A game file of
// the base's size that cannot be the result is checked later, while its result is written
// (WriteDeltaResult): the two reads of it then overlap, and the update takes about as long
// as writing the result alone. A base found to differ then is told as before, and the
// result's last piece is not counted; the files written before it are thrown away, as
// after any failure.
static int HasOnlyTheBaseSize(const char* path, const DeltaHeader* header)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) || data.nFileSizeHigh != 0) return 0;
    return data.nFileSizeLow == header->baseSize && data.nFileSizeLow != header->resultSize;
}

static ApplyResult CheckDeltaBase(ApplyRun* run, int i, const char* target, const DeltaHeader* header)
{
    if (HasOnlyTheBaseSize(target, header)) {
        run->checkWhileWriting |= 1u << i;
        return APPLY_DONE;
    }
    const char* name = run->profile->fileNames[i];
    const ReleasePin* pin = FindReleasePin(run->profile->releasePins, name);
    volatile LONG64* done = &run->task->done;
    LONG64 before = InterlockedCompareExchange64(done, 0, 0);
    switch (CheckInstalledFile(target, header, &run->task->state, done)) {
    case INSTALLED_BASE:
        return APPLY_DONE;
    case INSTALLED_RESULT:
        if (pin && !IsPinnedFileOnDisk(target, pin, &run->task->state))
            return StopAsked(run->task) ? APPLY_STOPPED : Fail(run->task, name, FAULT_BASE_DIFFERS);
        run->installed |= 1u << i;
        InterlockedExchange64(done, before + (LONG64)(header->baseSize + header->resultSize));
        return APPLY_DONE;
    case INSTALLED_STOPPED:
        return APPLY_STOPPED;
    case INSTALLED_UNREADABLE:
        return Fail(run->task, name, FAULT_CANNOT_WRITE);
    default:
        return Fail(run->task, name, FAULT_BASE_DIFFERS);
    }
}

// 1 when the backup is one an earlier try made of the target: a file of the target's size.
// No other can be there: the check of the targets took any a killed run left, and a copy
// takes the backup's name only once it is whole and on disk. (Its last write time would
// not tell: a FAT disk's rename may set it anew.)
static int IsBackupOfTarget(const FilePaths* paths)
{
    WIN32_FILE_ATTRIBUTE_DATA target, backup;
    return GetFileAttributesExA(paths->target, GetFileExInfoStandard, &target) &&
           GetFileAttributesExA(paths->backup, GetFileExInfoStandard, &backup) &&
           !(backup.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           target.nFileSizeHigh == backup.nFileSizeHigh && target.nFileSizeLow == backup.nFileSizeLow;
}

// Keeps the target's old bytes under its backup name: a second name for the same file,
// which copies nothing; on a disk without hard links (FAT), a copy, got to disk under a
// temporary name before it takes the backup's: a backup is always whole, so that a run
// that finds one may put it back. One made by an earlier try is kept, so that a refused
// rename is retried without copying the old file again. Anything else of that name goes
// first, and a copy never writes over anything: over a second name of the target it would
// empty the target itself.
static int BackUpTarget(const FilePaths* paths)
{
    if (IsBackupOfTarget(paths)) return 1;
    DeleteFileA(paths->backup);
    if (GetFileAttributesA(paths->backup) != INVALID_FILE_ATTRIBUTES) return 0;
    return CreateHardLinkA(paths->backup, paths->target, NULL) ||
           (CopyToDisk(paths->target, paths->backupCopy) &&
            MoveFileExA(paths->backupCopy, paths->backup, MOVEFILE_WRITE_THROUGH));
}

// One rename: the target is its old file or its new one at every moment.
static int RenameOver(const FilePaths* paths)
{
    return MoveFileExA(paths->temporary, paths->target,
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// One try at replacing an existing target, its old file kept under the backup name. A held
// target would hold its backup too (one file under two names), so none is made until the
// target can be replaced; a later try takes the one an earlier try made.
static int ReplaceKeepingBackup(const FilePaths* paths)
{
    return CanReplace(paths) && BackUpTarget(paths) && RenameOver(paths);
}

static int PutBackupBack(const FilePaths* paths)
{
    return MoveFileExA(paths->backup, paths->target,
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

static int DeleteTarget(const FilePaths* paths) { return DeleteFileA(paths->target); }

// A backup left by a killed run. A second name of its target (killed before the rename)
// goes. A file of its own is the target's old bytes, whole, beside a target that is new
// (killed after the rename) or, should the disk have lost what the update wrote, damaged:
// it goes back in place, and the update replaces the target again.
static int TakeLeftBackup(const FilePaths* paths)
{
    DeleteFileA(paths->backupCopy);
    if (GetFileAttributesA(paths->backup) == INVALID_FILE_ATTRIBUTES) return 1;
    return IsSameFile(paths->backup, paths->target) ? DeleteFileA(paths->backup)
                                                    : PutBackupBack(paths);
}

// 1 once a backup left by a killed run is taken and the target can be replaced.
static int CanReplaceAfterALeftBackup(const FilePaths* paths)
{
    return TakeLeftBackup(paths) && CanReplace(paths);
}

static int DeleteBackup(const FilePaths* paths) { return DeleteFileA(paths->backup); }

// Before anything is written: the file's source is there and whole, and its target can be
// replaced. Adds the file's work to the total: its new file's size, and for a delta the
// base's too, which is read whole to be checked.
static ApplyResult CheckFile(ApplyRun* run, int i)
{
    const char* name = run->profile->fileNames[i];
    FilePaths paths;
    int isDelta;
    SourceStream* stream = OpenFileSource(run, i, &paths, &isDelta);
    if (!stream) return APPLY_FAILED;
    const ReleasePin* pin = FindReleasePin(run->profile->releasePins, name);
    DeltaHeader header;
    DWORD size = GetSourceStreamSize(stream);
    int whole = IsSourceStreamWhole(stream) &&
                (isDelta ? ReadStreamDeltaHeader(stream, &header) && IsDeltaForPin(&header, pin)
                         : HasPinnedSize(pin, size));
    CloseSourceStream(stream);
    if (!whole) return Fail(run->task, name, FAULT_SOURCE_DAMAGED);
    run->total += isDelta ? header.baseSize + header.resultSize : size;
    if (isDelta) {
        run->deltas |= 1u << i;
        run->headers[i] = header;
    }
    if (!KeepTrying(CanReplaceAfterALeftBackup, &paths, &run->task->state))
        return StopAsked(run->task) ? APPLY_STOPPED : Fail(run->task, name, FAULT_CANNOT_WRITE);
    return APPLY_DONE;
}

// Once every file is checked and the total known: a delta's game file is its base.
static ApplyResult CheckBase(ApplyRun* run, int i)
{
    if (!((run->deltas >> i) & 1)) return APPLY_DONE;
    FilePaths paths;
    FileFault fault;
    if (!BuildPaths(run, i, &paths, &fault)) return Fail(run->task, run->profile->fileNames[i], fault);
    return CheckDeltaBase(run, i, paths.target, &run->headers[i]);
}

static int IsInstalled(const ApplyRun* run, int i)
{
    return (run->installed >> i) & 1;
}

// A pinned source is hashed as it is copied, and its temporary file renamed only when the
// hash is the pin's.
static CopyResult CopyStreamToFile(ApplyRun* run, SourceStream* stream, HANDLE file,
                                   const ReleasePin* pin)
{
    PieceOutput* output = &run->output;
    BeginPieceFile(output, file, pin);
    for (DWORD left = GetSourceStreamSize(stream); left > 0;) {
        if (StopAsked(run->task)) return COPY_STOPPED;
        if (!ReadSourceStream(stream, PieceBuffer(output), COPY_BUFFER_SIZE) ||
            !IsLastReadComplete(stream))
            return COPY_SOURCE_DAMAGED;
        if (!WritePiece(output, stream->transferred)) return COPY_WRITE_FAILED;
        left -= stream->transferred;
    }
    return EndPieceFile(output) ? COPY_DONE : COPY_SOURCE_DAMAGED;
}

// A delta's result, decoded from the game file, checked against the delta's header again.
static CopyResult WriteDeltaToFile(ApplyRun* run, int i, SourceStream* stream, HANDLE file,
                                   const char* target, const ReleasePin* pin)
{
    DeltaHeader header;
    if (!ReadStreamDeltaHeader(stream, &header) || !IsDeltaForPin(&header, pin)) return COPY_SOURCE_DAMAGED;
    volatile LONG64* checked = (run->checkWhileWriting >> i) & 1 ? &run->task->done : NULL;
    return WriteDeltaResult(&run->output, run->segmentThreads, file, stream, &header, target, pin, checked,
                            &run->task->state);
}

// Writes the new bytes of file i under the target's temporary name: its source's, or its
// delta's result.
static ApplyResult WriteTemporaryFile(ApplyRun* run, int i)
{
    if (IsInstalled(run, i)) return APPLY_DONE;
    const char* name = run->profile->fileNames[i];
    FilePaths paths;
    int isDelta;
    SourceStream* stream = OpenFileSource(run, i, &paths, &isDelta);
    if (!stream) return APPLY_FAILED;
    const ReleasePin* pin = FindReleasePin(run->profile->releasePins, name);
    CopyResult result = COPY_SOURCE_DAMAGED;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (IsSourceStreamWhole(stream)) {
        // A leftover of this name that is read-only, hidden or system would make
        // CREATE_ALWAYS fail, or lend its flags to the game file: it goes first.
        SetFileAttributesA(paths.temporary, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(paths.temporary);
        // Writing is shared with the flusher's handle, reading with a pinned updater's hash
        // threads: nothing renames or removes the file meanwhile.
        file = CreateFileA(paths.temporary, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE || !AddWritebackFile(&run->writeback, paths.temporary))
            result = COPY_WRITE_FAILED;
        else if (isDelta)
            result = WriteDeltaToFile(run, i, stream, file, paths.target, pin);
        else
            result = CopyStreamToFile(run, stream, file, pin);
    }
    CloseSourceStream(stream);
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file) && result == COPY_DONE)
        result = COPY_WRITE_FAILED;
    if (result == COPY_DONE) {
        NoteFileComplete(&run->writeback);
        return APPLY_DONE;
    }
    if (result == COPY_STOPPED) return APPLY_STOPPED;
    if (result == COPY_BASE_DIFFERS) return Fail(run->task, name, FAULT_BASE_DIFFERS);
    return Fail(run->task, name, result == COPY_SOURCE_DAMAGED ? FAULT_SOURCE_DAMAGED : FAULT_CANNOT_WRITE);
}

// What putting a target back takes, once the replace step has been at it.
enum Undo { UNDO_PUT_BACKUP_BACK, UNDO_DELETE_TARGET, UNDO_NOTHING };

// Replaces target i, keeping its old file as its backup; notes in `undo[i]` how to put it
// back. One already installed is left as it is.
static ApplyResult ReplaceTarget(ApplyRun* run, int i, Undo* undo)
{
    undo[i] = UNDO_NOTHING;
    if (IsInstalled(run, i)) return APPLY_DONE;
    FilePaths paths;
    FileFault fault;
    const char* name = run->profile->fileNames[i];
    if (!BuildPaths(run, i, &paths, &fault)) return Fail(run->task, name, FAULT_CANNOT_WRITE);
    int created = GetFileAttributesA(paths.target) == INVALID_FILE_ATTRIBUTES;
    if (KeepTrying(created ? RenameOver : ReplaceKeepingBackup, &paths, NULL)) {
        undo[i] = created ? UNDO_DELETE_TARGET : UNDO_PUT_BACKUP_BACK;
        return APPLY_DONE;
    }
    // The old target is still in place. (A target held since its backup was made holds that
    // too: then the next run removes it.)
    if (!created) DeleteFileA(paths.backup);
    return Fail(run->task, name, FAULT_CANNOT_WRITE);
}

// Gives the first `count` targets the files they had back, the last replaced first: a
// target that was not there before is removed. The first in profile order that cannot be
// put back is noted in the task; its backup and its new file stay.
static void PutTargetsBack(ApplyRun* run, int count, const Undo* undo)
{
    FilePaths paths;
    FileFault fault;
    for (int i = count - 1; i >= 0; i--)
        if (undo[i] != UNDO_NOTHING &&
            (!BuildPaths(run, i, &paths, &fault) ||
             !KeepTrying(undo[i] == UNDO_DELETE_TARGET ? DeleteTarget : PutBackupBack, &paths, NULL)))
            run->task->unrestoredName = run->profile->fileNames[i];
}

static void DeleteBackups(const ApplyRun* run, int count, const Undo* undo)
{
    FilePaths paths;
    FileFault fault;
    for (int i = 0; i < count; i++)
        if (undo[i] == UNDO_PUT_BACKUP_BACK && BuildPaths(run, i, &paths, &fault))
            KeepTrying(DeleteBackup, &paths, NULL);
}

// Gets the renames and the removed backups to disk, before the new version is recorded.
// MoveFileExA's MOVEFILE_WRITE_THROUGH does on Windows; Wine renames without a flush, and a
// power cut after the update was told done could give game files their old bytes back
// beside a record of the new version. A flush of each file replaced commits them on a
// journaling file system. One that fails changes nothing the player could do: not told.
static void FlushReplacedTargets(const ApplyRun* run, int count, const Undo* undo)
{
    FilePaths paths;
    FileFault fault;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (int i = 0; i < count; i++) {
        if (undo[i] == UNDO_NOTHING || !BuildPaths(run, i, &paths, &fault)) continue;
        HANDLE file = CreateFileA(paths.target, GENERIC_WRITE, share, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) continue;
        FlushFileBuffers(file);
        CloseHandle(file);
    }
}

static int CountFiles(const UpdateProfile* profile)
{
    int count = 0;
    while (profile->fileNames[count]) count++;
    return count;
}

// Replaces every target in profile order, as one: when one cannot be replaced, every target
// replaced before it gets its old file back. The backups go once all are replaced, and
// then all of it is flushed.
static ApplyResult ReplaceTargets(ApplyRun* run)
{
    int count = CountFiles(run->profile);
    Undo* undo = (Undo*)GlobalAlloc(GPTR, count * sizeof(Undo));
    if (!undo) return Fail(run->task, run->profile->fileNames[0], FAULT_CANNOT_WRITE);
    int replaced = 0;
    ApplyResult result = APPLY_DONE;
    while (replaced < count && (result = ReplaceTarget(run, replaced, undo)) == APPLY_DONE)
        replaced++;
    if (result == APPLY_DONE) {
        DeleteBackups(run, count, undo);
        FlushReplacedTargets(run, count, undo);
    } else {
        PutTargetsBack(run, replaced, undo);
    }
    GlobalFree(GlobalHandle(undo));
    return result;
}

// Runs `step` for each file in profile order, up to the first that does not end in done.
static ApplyResult ForEachFile(ApplyRun* run, ApplyResult (*step)(ApplyRun* run, int i))
{
    for (int i = 0; run->profile->fileNames[i]; i++) {
        ApplyResult result = step(run, i);
        if (result != APPLY_DONE) return result;
    }
    return APPLY_DONE;
}

// Removes every temporary file of the profile that is still there (those already renamed
// into place are gone), also any a killed run left, and any backup copy cut short.
static void DeleteTemporaryFiles(const ApplyRun* run)
{
    FilePaths paths;
    FileFault fault;
    for (int i = 0; run->profile->fileNames[i]; i++)
        if (BuildPaths(run, i, &paths, &fault)) {
            DeleteFileA(paths.temporary);
            DeleteFileA(paths.backupCopy);
        }
}

// The profile's index of the n-th file written (the flusher's n-th): files already
// installed are not written.
static int WrittenFile(const ApplyRun* run, int n)
{
    int i = 0;
    for (;; i++)
        if (!IsInstalled(run, i) && n-- == 0) return i;
}

static ApplyResult WriteTemporaryFiles(ApplyRun* run)
{
    const char* const* names = run->profile->fileNames;
    int count = CountFiles(run->profile);
    if (!StartWriteback(&run->writeback, count, &run->task->state)) return Fail(run->task, names[0], FAULT_CANNOT_WRITE);
    if (!StartPieceOutput(&run->output, &run->writeback, &run->task->done, run->profile->releasePins,
                          count)) {
        EndPieceOutput(&run->output);
        EndWriteback(&run->writeback);
        return Fail(run->task, names[0], FAULT_CANNOT_WRITE);
    }
    ApplyResult result = run->deltas && !run->segmentThreads ? Fail(run->task, names[0], FAULT_CANNOT_WRITE)
                                                            : ForEachFile(run, WriteTemporaryFile);
    // They end while the files are flushed and renamed.
    StopSegmentThreads(run->segmentThreads);
    // Every file is its pin's, and on disk whole, before the first rename; the flusher lets
    // go of them all before any is renamed or removed. A stop during the wait needs no flush
    // to end first.
    int damaged = result == APPLY_DONE ? FinishPieceOutput(&run->output) : -1;
    EndPieceOutput(&run->output);
    int failed = result == APPLY_DONE && damaged < 0 ? FinishWriteback(&run->writeback) : -1;
    EndWriteback(&run->writeback);
    if (damaged >= 0) return Fail(run->task, names[WrittenFile(run, damaged)], FAULT_SOURCE_DAMAGED);
    if (failed >= 0) return Fail(run->task, names[WrittenFile(run, failed)], FAULT_CANNOT_WRITE);
    // The last chance to stop: from the first rename on, the update goes through.
    if (result == APPLY_DONE && !BeginReplacing(run->task)) return APPLY_STOPPED;
    return result;
}

ApplyResult ApplyProfileUpdate(const UpdateProfile* profile, ApplyTask* task,
                               const char* installFolder, const char* sourceFolder)
{
    if (!profile->fileNames[0]) return APPLY_DONE;
    ApplyRun run = {profile, task, installFolder, sourceFolder, 0, {}, {}, NULL, 0, 0, 0, {}};
    ApplyResult result = ForEachFile(&run, CheckFile);
    InterlockedExchange64(&task->total, (LONG64)run.total);
    // The deltas' threads start while the game files are checked and the first files
    // written: under Wine six took about 3 ms to start, which the first delta waited for.
    run.segmentThreads = run.deltas ? CreateSegmentThreads() : NULL;
    if (run.segmentThreads) StartSegmentThreadsAhead(run.segmentThreads);
    if (result == APPLY_DONE) result = ForEachFile(&run, CheckBase);
    if (result == APPLY_DONE) result = WriteTemporaryFiles(&run);
    if (result == APPLY_DONE) result = ReplaceTargets(&run);
    if (result != APPLY_DONE) DeleteTemporaryFiles(&run);
    EndSegmentThreads(run.segmentThreads);
    return result;
}

ApplyResult ApplyUpdate(ApplyTask* task, const char* installFolder, const char* sourceFolder)
{
    return ApplyProfileUpdate(&updateProfile, task, installFolder, sourceFolder);
}
