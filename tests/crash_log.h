// What a power cut could leave of a folder, rebuilt from the record of the recording file
// system (recording_fs.cpp), after any operation it served. The model, one that any common
// journaling file system (NTFS, ext4) keeps:
// - operations on names (create, rename, link, unlink, mkdir, rmdir) reach the disk in
//   order, each whole: any prefix of them may have, but none before the last fsync (of any
//   file) may be lost;
// - a file's bytes are what its last fsync saw; what was written or cut after it may be
//   lost, wholly or past any point, or its size kept and the bytes lost read as zeros; a
//   file never flushed may be empty; a file there when the disk was mounted is on disk.
// Every prefix of the names is tried. Each file's bytes are chosen on its own: all that was
// not flushed lost, all of it kept, its size kept with zeros, or cut at CUT_POINTS places
// inside what was written (one byte in, a third, two thirds, one byte short of the end).
// Where the files' choices together make more than MAX_BYTE_CHOICES states, a sample of
// them: every file's same choice, then choices drawn from a fixed seed.
#pragma once
#include <map>
#include <string>
#include <vector>

enum { CUT_POINTS = 4, MAX_BYTE_CHOICES = 64 };

struct LoggedOperation {
    char kind;  // recording_fs.cpp's letters
    unsigned long long inode;
    long long offset;  // a write's; a cut's size
    std::string name, to;
    std::string bytes;  // a write's, or a file there at the mount
};

// One file's bytes as they may be on disk: the file (a number of the replay's own: the
// file system's inodes are reused), its first `applied` writes and cuts and `partial`
// bytes of the next write. The writes from `lostFrom` on (up to `applied`) give the file
// their size only: their bytes read as zeros past what was there.
struct FileVersion {
    int file;
    size_t applied;
    size_t partial;
    size_t lostFrom;
};

struct CrashEntry {
    std::string name;  // relative to the folder
    bool isFolder;
    FileVersion version;
};

// A folder after a power cut: its names in order.
struct CrashState {
    std::vector<CrashEntry> entries;
};

// The operations of a record, read from `logOffset` on (0: the whole record).
struct CrashReplay {
    long long logOffset;                     // where the next read goes on
    std::vector<LoggedOperation> operations;
    std::vector<int> fileOf;                 // the file each operation concerns, or -1
    std::vector<std::vector<size_t>> edits;  // per file: its writes and cuts, in order
    std::vector<int> baseOf;                 // per file: its mount record, or -1
    std::map<unsigned long long, int> fileOfInode;
};

// Reads the record at `path` from the replay's `logOffset` to its end, adding to the
// replay; false when it cannot be read whole.
bool ReadCrashReplay(const std::string& path, CrashReplay* replay);
// The distinct states a power cut right after the first `point` operations could leave
// of `folder` ("/NAME", a folder of the file system's root).
std::vector<CrashState> CrashStatesAt(const CrashReplay& replay, size_t point, const std::string& folder);
// The bytes of one version, and its size alone.
std::string FileVersionBytes(const CrashReplay& replay, const FileVersion& version);
unsigned long long FileVersionSize(const CrashReplay& replay, const FileVersion& version);
