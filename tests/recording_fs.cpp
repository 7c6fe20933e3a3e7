// A file system for the crash tests: it passes every call through to a backing folder and
// writes down, in the order it served them, each operation that changes what a disk would
// hold (crash_log.h reads it back). One thread serves every call, so the order written is
// the order in which they took effect; an fsync is written down once it has been served.
//   recording-fs BACKING MOUNTPOINT LOG [-o nolink] [FUSE options]
// With nolink, link() fails with EPERM, as on FAT: the updater then copies its backups.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

namespace {

// Filled in two ways: main sets the two paths from argv, and fuse_opt_parse writes noLink through
// its offset in optionSpecs. The global starts zeroed, so links are allowed unless the option is
// given.
struct Options {
    const char* backing;
    const char* log;
    int noLink;
};

Options options;
FILE* logFile;

const fuse_opt optionSpecs[] = {{"nolink", offsetof(Options, noLink), 1}, FUSE_OPT_END};

std::string Backing(const char* path) { return std::string(options.backing) + path; }

// One record: a line "KIND FIELDS... \t NAME [\t NAME]", then for a write its bytes.
void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushed at once, so the record has left this process before the handler replies. File bytes are
// written after the newline by the function that calls this, with their count in the record, since
// they may hold newlines and tabs themselves.
void Record(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vfprintf(logFile, format, arguments);
    va_end(arguments);
    fputc('\n', logFile);
    fflush(logFile);
}

// Inode numbers tie the records together: a file keeps its number through a rename and its hard
// links share it, so a write can be matched to its file under whatever name it has by then. 0
// stands for a number that could not be read.
unsigned long long InodeOf(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 ? (unsigned long long)info.st_ino : 0;
}

unsigned long long InodeAt(const char* path)
{
    struct stat info;
    return lstat(Backing(path).c_str(), &info) == 0 ? (unsigned long long)info.st_ino : 0;
}

// Turns the C convention into FUSE's: -1 with errno ENOENT becomes -ENOENT, while 0 or a byte
// count passes unchanged. The system call belongs in the argument itself, so that nothing resets
// errno in between.
int Result(int value) { return value < 0 ? -errno : value; }

// Each file there when the disk was mounted, with its bytes: the state every crash starts
// from, all of it on disk.
void RecordFolder(const std::string& relative)
{
    // The root is the empty string, so names come out as /a and /a/b, the form in which FUSE
    // passes paths to the handlers.
    DIR* folder = opendir(Backing(relative.c_str()).c_str());
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        std::string name = relative + "/" + entry->d_name;
        struct stat info;
        if (lstat(Backing(name.c_str()).c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            Record("A\t%s", name.c_str());
            RecordFolder(name);
        } else if (S_ISREG(info.st_mode)) {
            std::string bytes;
            FILE* file = fopen(Backing(name.c_str()).c_str(), "rb");
            char buffer[65536];
            for (size_t n; file && (n = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
            if (file) fclose(file);
            // The count is of the bytes read, not st_size, so it matches the data that follows the
            // line.
            Record("B %llu %zu\t%s", (unsigned long long)info.st_ino, bytes.size(), name.c_str());
            fwrite(bytes.data(), 1, bytes.size(), logFile);
            fflush(logFile);
        }
    }
    closedir(folder);
}

void* Init(fuse_conn_info* connection, fuse_config* config)
{
    // Passes on the backing files' own inode numbers, so callers see the numbers the log holds.
    config->use_ino = 1;
    config->hard_remove = 1;  // no .fuse_hidden files: an unlink is one unlink
    // With no names or attributes cached, the kernel asks again each time and sees the backing
    // folder as it is.
    config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
    connection->max_write = 1 << 20;
    // Runs before requests are served, so the starting state comes first in the log.
    RecordFolder("");
    return NULL;
}

int GetAttributes(const char* path, struct stat* info, fuse_file_info* file)
{
    // An open handle still works when its name has been removed or renamed.
    if (file) return Result(fstat((int)file->fh, info));
    return Result(lstat(Backing(path).c_str(), info));
}

int ReadFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags)
{
    // Offset 0 to the fill function hands over the whole listing in one call, so the offset asked
    // for is not needed.
    DIR* folder = opendir(Backing(path).c_str());
    if (!folder) return -errno;
    while (dirent* entry = readdir(folder)) fill(buffer, entry->d_name, NULL, 0, (fuse_fill_dir_flags)0);
    closedir(folder);
    return 0;
}

int MakeFolder(const char* path, mode_t mode)
{
    int result = Result(mkdir(Backing(path).c_str(), mode));
    // A folder that could not be made changes nothing on the disk, so it leaves no record.
    if (result == 0) Record("M\t%s", path);
    return result;
}

int RemoveFolder(const char* path)
{
    int result = Result(rmdir(Backing(path).c_str()));
    if (result == 0) Record("D\t%s", path);
    return result;
}

int Unlink(const char* path)
{
    // Read while the name is still there; after the unlink it could not be looked up.
    unsigned long long inode = InodeAt(path);
    int result = Result(unlink(Backing(path).c_str()));
    if (result == 0) Record("U %llu\t%s", inode, path);
    return result;
}

int Rename(const char* from, const char* to, unsigned int flags)
{
    // rename() cannot swap two names, so an exchange is refused rather than done as a plain
    // replace.
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    // A separate step from the rename; with one thread, no other call through this mount comes
    // between the two.
    if ((flags & RENAME_NOREPLACE) && access(Backing(to).c_str(), F_OK) == 0) return -EEXIST;
    unsigned long long inode = InodeAt(from);
    int result = Result(rename(Backing(from).c_str(), Backing(to).c_str()));
    if (result == 0) Record("R %llu\t%s\t%s", inode, from, to);
    return result;
}

int Link(const char* from, const char* to)
{
    if (options.noLink) return -EPERM;
    int result = Result(link(Backing(from).c_str(), Backing(to).c_str()));
    // The new name exists by now, and its inode is the one both names share.
    if (result == 0) Record("L %llu\t%s\t%s", InodeAt(to), from, to);
    return result;
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info*)
{
    // Modes, like owners, times and extended attributes, pass through without a record.
    return Result(chmod(Backing(path).c_str(), mode));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info*)
{
    return Result(lchown(Backing(path).c_str(), uid, gid));
}

int Truncate(const char* path, off_t size, fuse_file_info* file)
{
    int result = file ? Result(ftruncate((int)file->fh, size)) : Result(truncate(Backing(path).c_str(), size));
    if (result == 0)
        Record("T %llu %lld", file ? InodeOf((int)file->fh) : InodeAt(path), (long long)size);
    return result;
}

int SetTimes(const char* path, const timespec times[2], fuse_file_info* file)
{
    if (file) return Result(futimens((int)file->fh, times));
    return Result(utimensat(AT_FDCWD, Backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, fuse_file_info* file)
{
    // New files come through Create, and open gets no mode here, so O_CREAT is masked out.
    int fd = open(Backing(path).c_str(), file->flags & ~O_CREAT);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    if (file->flags & O_TRUNC) Record("T %llu 0", InodeOf(fd));
    return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* file)
{
    // Asked before the open, after which the file is there either way. A new file gives C; an
    // existing one gives T when O_TRUNC empties it, else nothing.
    bool existed = access(Backing(path).c_str(), F_OK) == 0;
    int fd = open(Backing(path).c_str(), file->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    if (!existed) Record("C %llu\t%s", InodeOf(fd), path);
    else if (file->flags & O_TRUNC) Record("T %llu 0", InodeOf(fd));
    return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    return Result((int)pread((int)file->fh, buffer, size, offset));
}

int Write(const char*, const char* bytes, size_t size, off_t offset, fuse_file_info* file)
{
    ssize_t written = pwrite((int)file->fh, bytes, size, offset);
    if (written < 0) return -errno;
    // Gives the count really written, which may be less than size, and as many bytes follow. Five
    // bytes at offset 4096 of inode 12 give "W 12 4096 5", a newline, then the five bytes.
    Record("W %llu %lld %zd", InodeOf((int)file->fh), (long long)offset, written);
    fwrite(bytes, 1, (size_t)written, logFile);
    fflush(logFile);
    return (int)written;
}

int StatFolder(const char*, struct statvfs* info)
{
    return Result(statvfs(options.backing, info));
}

// A close: no promise about the disk, written down for the reader of the log.
int Flush(const char*, fuse_file_info* file)
{
    // Sent for each close of a descriptor, so a duplicated one can give several records; the
    // backing file stays open until Release.
    Record("F %llu", InodeOf((int)file->fh));
    return 0;
}

int Release(const char*, fuse_file_info* file)
{
    close((int)file->fh);
    return 0;
}

// The backing folder is scratch: what matters is that the flush is written down, after the
// writes it covers.
int Sync(const char*, int, fuse_file_info* file)
{
    // The datasync argument is ignored: fdatasync and fsync leave the same record.
    Record("S %llu", InodeOf((int)file->fh));
    return 0;
}

int SyncFolder(const char* path, int, fuse_file_info*)
{
    Record("Y %llu\t%s", InodeAt(path), path);
    return 0;
}

int OpenFolder(const char* path, fuse_file_info*)
{
    // Only checks the path and keeps no handle; ReadFolder opens the folder itself.
    return access(Backing(path).c_str(), F_OK) == 0 ? 0 : -errno;
}

int Access(const char* path, int mask)
{
    return Result(access(Backing(path).c_str(), mask));
}

int SetAttribute(const char* path, const char* name, const char* value, size_t size, int flags)
{
    return Result(lsetxattr(Backing(path).c_str(), name, value, size, flags));
}

int GetAttribute(const char* path, const char* name, char* value, size_t size)
{
    // A size of 0 asks for the length needed, which passes through as a positive result.
    return Result((int)lgetxattr(Backing(path).c_str(), name, value, size));
}

int ListAttributes(const char* path, char* list, size_t size)
{
    return Result((int)llistxattr(Backing(path).c_str(), list, size));
}

int RemoveAttribute(const char* path, const char* name)
{
    return Result(lremovexattr(Backing(path).c_str(), name));
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT LOG [-o nolink] [FUSE options]\n", argv[0]);
        return 2;
    }
    static char backing[PATH_MAX];
    // Made absolute because FUSE changes to the root folder when it goes into the background,
    // where a relative path would point elsewhere.
    if (!realpath(argv[1], backing)) {
        perror(argv[1]);
        return 1;
    }
    options.backing = backing;
    options.log = argv[3];
    // Opened before fuse_main, since Init already writes the starting state to it.
    logFile = fopen(options.log, "wb");
    if (!logFile) {
        perror(options.log);
        return 1;
    }
    // FUSE's own arguments: the program, the mount point, one thread, and what follows LOG.
    fuse_args arguments = FUSE_ARGS_INIT(0, NULL);
    fuse_opt_add_arg(&arguments, argv[0]);
    fuse_opt_add_arg(&arguments, argv[2]);
    fuse_opt_add_arg(&arguments, "-s");
    for (int i = 4; i < argc; i++) fuse_opt_add_arg(&arguments, argv[i]);
    if (fuse_opt_parse(&arguments, &options, optionSpecs, NULL) != 0) return 2;

    fuse_operations operations = {};
    operations.getattr = GetAttributes;
    operations.mkdir = MakeFolder;
    operations.unlink = Unlink;
    operations.rmdir = RemoveFolder;
    operations.rename = Rename;
    operations.link = Link;
    operations.chmod = ChangeMode;
    operations.chown = ChangeOwner;
    operations.truncate = Truncate;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.statfs = StatFolder;
    operations.flush = Flush;
    operations.release = Release;
    operations.fsync = Sync;
    operations.setxattr = SetAttribute;
    operations.getxattr = GetAttribute;
    operations.listxattr = ListAttributes;
    operations.removexattr = RemoveAttribute;
    operations.opendir = OpenFolder;
    operations.readdir = ReadFolder;
    operations.fsyncdir = SyncFolder;
    operations.init = Init;
    operations.access = Access;
    operations.create = Create;
    operations.utimens = SetTimes;
    return fuse_main(arguments.argc, arguments.argv, &operations, NULL);
}
