#include "folder_check.h"

#include "shared/update_files.h"
#include "archive_writer.h"
#include "delta_maker.h"
#include "source/archive_format.h"
#include "source/delta_format.h"
#include "source/source_choice.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#ifndef _WIN32
#include <dirent.h>
#include <strings.h>
#endif

enum { CHECK_PATH_SIZE = 4096 };
static const size_t COMPARE_CHUNK = 1 << 20;

static void JoinPath(char* path, const char* folder, const char* name)
{
    size_t length = strlen(folder);
    int separated = length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\');
    snprintf(path, CHECK_PATH_SIZE, "%s%s%s", folder, separated ? "" : "/", name);
}

// The file `name` in `folder` as Windows finds it, whatever the letter case of either.
static int FindInFolder(const char* folder, const char* name, char* path, FileFacts* facts)
{
    JoinPath(path, folder, name);
    if (GetFileFacts(path, facts)) return 1;
#ifdef _WIN32
    return 0;
#else
    DIR* dir = opendir(folder);
    int found = 0;
    while (dir && !found) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        if (strcasecmp(entry->d_name, name) != 0) continue;
        JoinPath(path, folder, entry->d_name);
        found = GetFileFacts(path, facts);
    }
    if (dir) closedir(dir);
    return found;
#endif
}

// A file opened as the updater opens it: a regular file that can be read.
static FILE* OpenReadable(const char* folder, const char* name, char* path, FileFacts* facts)
{
    if (!FindInFolder(folder, name, path, facts) || facts->kind != PATH_FILE) return NULL;
    return fopen(path, "rb");
}

// The archive as the updater reads it: the header and what the file holds of the
// directory, the rest as zeros.
struct ShippedArchive {
    FILE* file;
    FileFacts facts;
    ArchiveLayout layout;
    int layoutFits;
    unsigned char* directory;
    uint32_t held;
    char path[CHECK_PATH_SIZE];
};

static void OpenShippedArchive(const char* folder, ShippedArchive* archive)
{
    memset(archive, 0, sizeof *archive);
    archive->file = OpenReadable(folder, updateArchiveName, archive->path, &archive->facts);
    if (!archive->file) return;
    unsigned char header[ARCHIVE_HEADER_SIZE] = {0};
    fread(header, 1, sizeof header, archive->file);  // what the file lacks reads as 0
    archive->layoutFits = ReadArchiveLayout(header, &archive->layout);
    if (!archive->layoutFits) return;
    uint32_t wanted = GetHeldDirectorySize(&archive->layout, archive->facts.size);
    archive->directory = (unsigned char*)calloc(wanted + 1, 1);
    if (archive->directory) archive->held = (uint32_t)fread(archive->directory, 1, wanted, archive->file);
}

static void CloseShippedArchive(ShippedArchive* archive)
{
    free(archive->directory);
    if (archive->file) fclose(archive->file);
}

struct FoundSource {
    FILE* file;          // the loose file or the archive
    const char* where;   // "loose" or the archive's name
    uint64_t start;
    uint64_t size;
    const char* fault;   // why the updater would not install its bytes, or null
    int delta;           // the archive's delta entry for the file
};

// The source choice's questions, over a shipping folder as the updater would find it.
struct FolderLookup {
    const char* folder;  // null: no loose file is looked for
    ShippedArchive* archive;
    FILE* loose;
    FileFacts looseFacts;
};

static int OpenLooseFile(void* context, const char* name)
{
    FolderLookup* lookup = (FolderLookup*)context;
    char path[CHECK_PATH_SIZE];
    if (lookup->folder) lookup->loose = OpenReadable(lookup->folder, name, path, &lookup->looseFacts);
    return lookup->loose != NULL;
}

static ArchiveEntryState LocateShippedEntry(void* context, const char* name, ArchiveEntry* entry)
{
    ShippedArchive* archive = ((FolderLookup*)context)->archive;
    if (!archive->file || !archive->layoutFits || !archive->directory) return ARCHIVE_ENTRY_ABSENT;
    return LocateArchiveEntry(&archive->layout, archive->directory, archive->held, name,
                              CompareEntryNames, entry);
}

// Finds `name` as the updater does (source_choice.h): a loose file in `folder` wins (none
// is looked for when `folder` is null), else the archive's whole entry, else its delta.
// Null when found (a loose file then open in found->file), else why it is missing.
static const char* FindSource(const char* folder, const char* name, ShippedArchive* archive,
                              FoundSource* found)
{
    FolderLookup folderLookup = {folder, archive, NULL, {}};
    SourceLookup lookup = {&folderLookup, OpenLooseFile, LocateShippedEntry};
    SourceChoice choice;
    ChooseSource(&lookup, name, &choice);
    memset(found, 0, sizeof *found);
    if (choice.kind == SOURCE_LOOSE) {
        uint64_t size = folderLookup.looseFacts.size;
        found->file = folderLookup.loose;
        found->where = "loose";
        found->size = size;
        if (!IsSourceWhole(0, 0, (uint32_t)size, size)) found->fault = "NOT WHOLE: 4 GiB or more";
        return NULL;
    }
    if (!archive->file) return "no loose file and no " UPDATE_ARCHIVE_NAME;
    if (!archive->layoutFits || !archive->directory)
        return "no loose file, and the archive's entry count is past its format";
    switch (choice.state) {
    case ARCHIVE_ENTRY_ABSENT: return "no loose file and no entry in the archive";
    case ARCHIVE_ENTRY_EMPTY: return "no loose file, and its archive entry has 0 bytes";
    case ARCHIVE_ENTRY_UNREACHABLE: return "no loose file, and its archive entry starts past 2 GiB";
    case ARCHIVE_ENTRY_SERVED: break;
    }
    found->file = archive->file;
    found->where = updateArchiveName;
    found->start = choice.entry.start;
    found->size = choice.entry.size;
    found->delta = choice.kind == SOURCE_DELTA_ENTRY;
    if (!IsSourceWhole(1, choice.entry.start, choice.entry.size, archive->facts.size))
        found->fault = "CUT SHORT: the entry runs past the archive's end";
    return NULL;
}

enum Sameness { BYTES_SAME, BYTES_DIFFER, BYTES_UNREAD };

// Whether `size` bytes of `a` from `aStart` are those of `b` from `bStart`.
static Sameness CompareBytes(FILE* a, uint64_t aStart, FILE* b, uint64_t bStart, uint64_t size)
{
    unsigned char* ours = (unsigned char*)malloc(COMPARE_CHUNK);
    unsigned char* theirs = (unsigned char*)malloc(COMPARE_CHUNK);
    Sameness sameness = ours && theirs && SeekFile(a, aStart) && SeekFile(b, bStart) ? BYTES_SAME
                                                                                      : BYTES_UNREAD;
    for (uint64_t done = 0; sameness == BYTES_SAME && done < size;) {
        uint64_t left = size - done;
        size_t want = left < COMPARE_CHUNK ? (size_t)left : COMPARE_CHUNK;
        if (fread(ours, 1, want, a) != want || fread(theirs, 1, want, b) != want)
            sameness = BYTES_UNREAD;
        else if (memcmp(ours, theirs, want) != 0)
            sameness = BYTES_DIFFER;
        done += want;
    }
    free(theirs);
    free(ours);
    return sameness;
}

// RELEASE_UNTRIED: a delta left unapplied for want of the old version, so nothing is known
// of what it gives.
enum ReleaseVerdict { RELEASE_SAME, RELEASE_DIFFERS, RELEASE_UNREAD, RELEASE_UNTRIED };

// Compares the source's bytes with the release's file `name`; how they differ, or why the
// release's file could not be read, in `text`.
static ReleaseVerdict CompareWithRelease(const FoundSource* found, const char* releaseFolder,
                                         const char* name, char* text, size_t textSize)
{
    char path[CHECK_PATH_SIZE];
    FileFacts facts;
    FILE* release = OpenReadable(releaseFolder, name, path, &facts);
    if (!release) {
        snprintf(text, textSize, "NOT COMPARED: the release folder's %s: %s", path,
                 facts.kind == PATH_FOLDER ? strerror(EISDIR) : strerror(errno));
        return RELEASE_UNREAD;
    }
    ReleaseVerdict verdict = RELEASE_SAME;
    if (facts.size != found->size) {
        snprintf(text, textSize, "NOT THE RELEASE'S: %llu bytes, the release's %llu",
                 (unsigned long long)found->size, (unsigned long long)facts.size);
        verdict = RELEASE_DIFFERS;
    } else {
        switch (CompareBytes(found->file, found->start, release, 0, found->size)) {
        case BYTES_SAME: break;
        case BYTES_DIFFER:
            snprintf(text, textSize, "NOT THE RELEASE'S BYTES");
            verdict = RELEASE_DIFFERS;
            break;
        case BYTES_UNREAD:
            snprintf(text, textSize, "NOT COMPARED: %s", strerror(errno));
            verdict = RELEASE_UNREAD;
            break;
        }
    }
    fclose(release);
    return verdict;
}

// A loose file that hides the archive's copy of `name`: a warning line when the two differ,
// since the updater then installs the loose one.
static void WarnOfHiddenCopy(FILE* out, ShippedArchive* archive, const char* name,
                             const FoundSource* loose)
{
    FoundSource copy;
    if (!archive->file || FindSource(NULL, name, archive, &copy) || copy.delta) return;
    const char* how = copy.fault ? "is cut short"
                      : copy.size != loose->size ? "has another size"
                      : CompareBytes(loose->file, 0, copy.file, copy.start, copy.size) == BYTES_SAME
                          ? NULL : "has other bytes";
    if (how)
        fprintf(out, "%-18s warning: %s's copy (%llu bytes), which the loose file hides, %s; "
                "the loose file wins\n", "", updateArchiveName, (unsigned long long)copy.size, how);
}

// A delta entry applied to the base folder's file, as the updater applies it to the
// player's, and its result compared with the release's file. A delta that does not apply
// gets its reason as the source's fault.
static ReleaseVerdict CheckDelta(FoundSource* found, const char* name, const char* baseFolder,
                                 const char* releaseFolder, char* text, size_t textSize)
{
    DeltaHeader header;
    if (!baseFolder && ReadDeltaEntryHeader(found->file, found->start, found->size, &header) &&
        IsDeltaSizeRefused(&header, text, textSize)) {
        found->fault = text;
        return RELEASE_SAME;
    }
    if (!baseFolder) {
        snprintf(text, textSize, "NOT TRIED: a delta; --base OLD applies it to the version the "
                 "players have");
        return RELEASE_UNTRIED;
    }
    char base[CHECK_PATH_SIZE], release[CHECK_PATH_SIZE];
    FileFacts facts;
    FindInFolder(baseFolder, name, base, &facts);
    if (releaseFolder) FindInFolder(releaseFolder, name, release, &facts);
    switch (CheckDeltaEntry(found->file, found->start, found->size, base,
                            releaseFolder ? release : NULL, text, textSize)) {
    case DELTA_GIVES_RESULT: return RELEASE_SAME;
    case DELTA_NOT_RELEASE: return RELEASE_DIFFERS;
    case DELTA_UNREAD: return RELEASE_UNREAD;
    case DELTA_NOT_FOR_BASE:
    case DELTA_DAMAGED: break;
    }
    found->fault = text;
    return RELEASE_SAME;
}

struct CheckCounts {
    int files, notInstalled, notTheRelease, notCompared, notTried;
};

static void PrintSummary(FILE* out, const char* folder, const char* releaseFolder,
                         const CheckCounts* counts)
{
    if (counts->notInstalled)
        fprintf(out, "%s: %d of %d files would not be installed\n", folder, counts->notInstalled,
                counts->files);
    if (counts->notTheRelease)
        fprintf(out, "%s: %d of %d files are not the release's bytes\n", folder,
                counts->notTheRelease, counts->files);
    if (counts->notCompared)
        fprintf(out, "%s: the release folder: %d of %d files could not be compared with it\n",
                releaseFolder, counts->notCompared, counts->files);
    if (counts->notTried)
        fprintf(out, "%s: %d of %d files not tried: a delta is applied only with --base OLD\n",
                folder, counts->notTried, counts->files);
    if (counts->notInstalled || counts->notTheRelease || counts->notCompared || counts->notTried)
        return;
    if (releaseFolder)
        fprintf(out, "%s: all %d files would be installed, each the release's bytes\n", folder,
                counts->files);
    else
        fprintf(out, "%s: all %d files would be installed; their bytes are not verified "
                "(--release DIR compares them)\n", folder, counts->files);
}

int CheckShippingFolder(const char* folder, const char* releaseFolder, const char* baseFolder,
                        FILE* out)
{
    ShippedArchive archive;
    OpenShippedArchive(folder, &archive);
    CheckCounts counts = {0, 0, 0, 0, 0};
    for (; updateFileNames[counts.files]; counts.files++) {
        const char* name = updateFileNames[counts.files];
        FoundSource found;
        char text[CHECK_PATH_SIZE + 64];
        const char* absent = FindSource(folder, name, &archive, &found);
        ReleaseVerdict verdict = RELEASE_SAME;
        if (absent) {
            fprintf(out, "%-18s missing: %s\n", name, absent);
        } else {
            if (!found.fault && found.delta)
                verdict = CheckDelta(&found, name, baseFolder, releaseFolder, text, sizeof text);
            else if (!found.fault && releaseFolder)
                verdict = CompareWithRelease(&found, releaseFolder, name, text, sizeof text);
            fprintf(out, "%-18s %-16s %10llu bytes  %s\n", name, found.where,
                    (unsigned long long)found.size,
                    found.fault ? found.fault : found.delta ? text : !releaseFolder ? "not verified"
                    : verdict == RELEASE_SAME ? "the release's bytes" : text);
            if (found.file != archive.file) WarnOfHiddenCopy(out, &archive, name, &found);
        }
        if (found.file && found.file != archive.file) fclose(found.file);
        counts.notInstalled += absent || found.fault;
        counts.notTheRelease += verdict == RELEASE_DIFFERS;
        counts.notCompared += verdict == RELEASE_UNREAD;
        counts.notTried += verdict == RELEASE_UNTRIED;
    }
    CloseShippedArchive(&archive);
    PrintSummary(out, folder, releaseFolder, &counts);
    return !counts.notInstalled && !counts.notTheRelease && !counts.notCompared && !counts.notTried;
}
