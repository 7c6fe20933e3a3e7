#include "apply_update.h"

#include "source/source_stream.h"

const char temporarySuffix[] = ".update";

static const char writeFailedFormat[] = "ファイルが書き込めません。[%s]";
static const char sourceMissingFormat[] = "更新ファイルが見つかりません。[%s]";
static const char sourceDamagedFormat[] = "更新ファイルが壊れています。[%s]";
static const char fileErrorCaption[] = "エラー";

// A target held for a moment (a virus scanner, an indexer) gets this many tries, one every
// REPLACE_RETRY_DELAY ms; a running game still hears about it within two seconds.
enum { REPLACE_TRIES = 15, REPLACE_RETRY_DELAY = 100 };

enum CopyResult { COPY_DONE, COPY_READ_FAILED, COPY_WRITE_FAILED };

static void ShowFileError(HWND owner, const char* format, const char* name)
{
    char text[MAX_PATH];
    // The names are the profile's own, so the text always fits.
    wsprintfA(text, format, name);
    MessageBoxA(owner, text, fileErrorCaption, MB_OK);
}

// Formats `format` with the two texts into a MAX_PATH buffer. 0 when it would not fit.
static int JoinPath(char* path, const char* format, const char* first, const char* second)
{
    // Every format here adds at most one character besides its two texts.
    if (lstrlenA(first) + lstrlenA(second) + 1 >= MAX_PATH) return 0;
    wsprintfA(path, format, first, second);
    return 1;
}

static CopyResult CopyStreamToFile(SourceStream* stream, HANDLE file, unsigned char* buffer)
{
    for (DWORD left = GetSourceStreamSize(stream); left > 0;) {
        if (!ReadSourceStream(stream, buffer, COPY_BUFFER_SIZE) || !WaitSourceStream(stream))
            return COPY_READ_FAILED;
        DWORD written = 0;
        if (!WriteFile(file, buffer, stream->transferred, &written, NULL) ||
            written != stream->transferred)
            return COPY_WRITE_FAILED;
        left -= stream->transferred;
    }
    return FlushFileBuffers(file) ? COPY_DONE : COPY_WRITE_FAILED;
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

// Writes the source's bytes to `temporary`. On failure the box is shown and nothing of
// the temporary file is left.
static int WriteTemporaryFile(HWND owner, const char* sourceName, const char* sourcePath,
                              const char* archivePath, const char* target,
                              const char* temporary, unsigned char* buffer)
{
    // A game file is never its own update: then only the archive can have it.
    SourceStream* stream = IsSameFile(sourcePath, target) ? OpenArchiveStream(sourcePath, archivePath)
                                                          : OpenSourceStream(sourcePath, archivePath);
    if (!stream) {
        ShowFileError(owner, sourceMissingFormat, sourceName);
        return 0;
    }
    CopyResult result = COPY_READ_FAILED;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (IsSourceStreamWhole(stream)) {
        file = CreateFileA(temporary, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
        result = file == INVALID_HANDLE_VALUE ? COPY_WRITE_FAILED
                                              : CopyStreamToFile(stream, file, buffer);
    }
    CloseSourceStream(stream);
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) result = COPY_WRITE_FAILED;
    if (result == COPY_DONE) return 1;
    DeleteFileA(temporary);
    ShowFileError(owner, result == COPY_READ_FAILED ? sourceDamagedFormat : writeFailedFormat,
                  sourceName);
    return 0;
}

static int ReplaceTarget(const char* temporary, const char* target)
{
    for (int attempt = 1;; attempt++) {
        if (MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 1;
        if (attempt == REPLACE_TRIES) return 0;
        Sleep(REPLACE_RETRY_DELAY);
    }
}

static int BuildTargetPaths(const UpdateProfile* profile, int i, const char* installFolder,
                            char* target, char* temporary)
{
    return JoinPath(target, targetPathFormat, installFolder, profile->targetNames[i]) &&
           JoinPath(temporary, "%s%s", target, temporarySuffix);
}

// Removes every temporary file of the profile that is still there (those already renamed
// into place are gone).
static void DeleteTemporaryFiles(const UpdateProfile* profile, const char* installFolder)
{
    char target[MAX_PATH], temporary[MAX_PATH];
    for (int i = 0; profile->sourceNames[i]; i++)
        if (BuildTargetPaths(profile, i, installFolder, target, temporary)) DeleteFileA(temporary);
}

// Writes every new file under its temporary name. Returns how many were written: all of
// them, or fewer after a failure that has been shown (and whose temporary files are gone).
static int WriteTemporaryFiles(const UpdateProfile* profile, HWND owner,
                               const char* installFolder, const char* sourceFolder,
                               unsigned char* buffer)
{
    char target[MAX_PATH], temporary[MAX_PATH], sourcePath[MAX_PATH], archivePath[MAX_PATH];
    int i = 0;
    for (; profile->sourceNames[i]; i++) {
        const char* name = profile->sourceNames[i];
        if (!BuildTargetPaths(profile, i, installFolder, target, temporary)) {
            ShowFileError(owner, writeFailedFormat, name);
            break;
        }
        if (!JoinPath(sourcePath, "%s%s", sourceFolder, name) ||
            !JoinPath(archivePath, "%s%s", sourceFolder, profile->archiveName)) {
            ShowFileError(owner, sourceMissingFormat, name);
            break;
        }
        if (!WriteTemporaryFile(owner, name, sourcePath, archivePath, target, temporary, buffer))
            break;
    }
    if (profile->sourceNames[i]) DeleteTemporaryFiles(profile, installFolder);
    return i;
}

static int ReplaceTargets(const UpdateProfile* profile, HWND owner, const char* installFolder)
{
    char target[MAX_PATH], temporary[MAX_PATH];
    for (int i = 0; profile->sourceNames[i]; i++) {
        BuildTargetPaths(profile, i, installFolder, target, temporary);
        if (!ReplaceTarget(temporary, target)) {
            DeleteTemporaryFiles(profile, installFolder);
            ShowFileError(owner, writeFailedFormat, profile->sourceNames[i]);
            return 0;
        }
    }
    return 1;
}

int ApplyProfileUpdate(const UpdateProfile* profile, HWND owner, const char* installFolder,
                       const char* sourceFolder)
{
    if (!profile->sourceNames[0]) return 1;
    unsigned char* buffer = (unsigned char*)GlobalAlloc(GPTR, COPY_BUFFER_SIZE);
    if (!buffer) {
        ShowFileError(owner, writeFailedFormat, profile->sourceNames[0]);
        return 0;
    }
    int count = WriteTemporaryFiles(profile, owner, installFolder, sourceFolder, buffer);
    GlobalFree(GlobalHandle(buffer));
    if (profile->sourceNames[count]) return 0;
    return ReplaceTargets(profile, owner, installFolder);
}

int ApplyUpdate(HWND owner, const char* installFolder, const char* sourceFolder)
{
    return ApplyProfileUpdate(&updateProfile, owner, installFolder, sourceFolder);
}
