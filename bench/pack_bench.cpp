// The packer's deltas, natively (the general patch tools they are set beside run on Linux):
// makes (once, kept for reruns) the version the players have and the new one of the
// profile's four files under FOLDER/delta, 2086 MiB each, a 1536 MiB Instdata.pak with 16
// MiB changed in 8 places and 1 MiB inserted, the other three changed whole. Then it packs
// Instdata.pak alone against its old version, and all four into FOLDER/delta/packed, whose
// size it sets against the changed bytes and the whole-file archive. Then, for each real
// release pair that bench/real-pairs.sh put under FOLDER/real, it packs the pair's four
// new files against its old ones into FOLDER/real/PAIR/packed, and prints each entry of a
// file of 1 MiB or more beside the general patch tools' patches of the same file (bsdiff,
// zstd -19 and -22 with --patch-from, xdelta3 -9 with lzma), kept in
// FOLDER/real/PAIR/compare. Every pack runs in a child process of its own: its time and
// peak memory (getrusage) are printed with it.
// With --real, the real pairs alone.
//   pack_bench FOLDER [--real]
#include "shared/update_files.h"
#include "source/archive_format.h"
#include "source/delta_format.h"
#include "source/entry_name.h"
#include "packer/archive_writer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const uint64_t MiB = 1 << 20;
const char deltaFile[] = "Instdata.pak";
// The other three, in the order of updateFileNames less Instdata.pak.
const uint64_t wholeSizes[] = {300 * MiB, 150 * MiB, 100 * MiB};
const uint64_t deltaFileSize = 1536 * MiB;
const int CHANGED_PLACES = 8;
const uint64_t CHANGED_SIZE = 2 * MiB, INSERTED_SIZE = 1 * MiB;
// Off any block boundary, so that all after it shifts by an odd amount.
const uint64_t INSERTED_AT = 1000 * MiB + 12345 * 8;

uint64_t ChangedAt(int place)
{
    return 50 * MiB + (uint64_t)place * 192 * MiB;
}

// 8 bytes of noise, a function of the stream and the position: any part of any file can
// be made again without the rest.
uint64_t Noise(uint64_t stream, uint64_t word)
{
    uint64_t z = word * 0x9E3779B97F4A7C15ull + stream * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

enum { OLD_STREAM = 1, NEW_STREAM = 100, CHANGED_STREAM = 200, INSERTED_STREAM = 300 };

// The new Instdata.pak's word at byte `position` (a multiple of 8).
uint64_t NewDeltaWord(uint64_t position)
{
    if (position >= INSERTED_AT && position < INSERTED_AT + INSERTED_SIZE)
        return Noise(INSERTED_STREAM, position / 8);
    uint64_t old = position < INSERTED_AT ? position : position - INSERTED_SIZE;
    for (int place = 0; place < CHANGED_PLACES; place++)
        if (old >= ChangedAt(place) && old < ChangedAt(place) + CHANGED_SIZE)
            return Noise(CHANGED_STREAM, old / 8);
    return Noise(OLD_STREAM, old / 8);
}

uint64_t FileSize(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (uint64_t)info.st_size : ~0ull;
}

// Writes `size` bytes whose word at each position `word` gives; kept when already there.
template <typename Word>
bool MakeFile(const std::string& path, uint64_t size, Word word)
{
    if (FileSize(path) == size) return true;
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    static uint64_t chunk[MiB / 8];
    bool ok = true;
    for (uint64_t done = 0; ok && done < size; done += sizeof chunk) {
        for (uint64_t i = 0; i < MiB / 8; i++) chunk[i] = word(done + i * 8);
        ok = fwrite(chunk, 1, sizeof chunk, out) == sizeof chunk;
    }
    return fclose(out) == 0 && ok;
}

struct DeltaData {
    std::string oldFolder, newFolder, packedFolder;
    std::string newPaths[4];
    uint64_t totalBytes, changedBytes;
};

bool MakeDeltaData(const std::string& folder, DeltaData* data)
{
    std::string root = folder + "/delta";
    data->oldFolder = root + "/old/";
    data->newFolder = root + "/new/";
    data->packedFolder = root + "/packed/";
    for (const std::string& path : {root, data->oldFolder, data->newFolder, data->packedFolder})
        mkdir(path.c_str(), 0755);
    data->totalBytes = 0;
    data->changedBytes = CHANGED_PLACES * CHANGED_SIZE + INSERTED_SIZE;
    int whole = 0;
    for (int i = 0; updateFileNames[i]; i++) {
        std::string name = updateFileNames[i];
        std::string oldPath = data->oldFolder + name, newPath = data->newFolder + name;
        data->newPaths[i] = newPath;
        bool made;
        if (name == deltaFile) {
            made = MakeFile(oldPath, deltaFileSize, [](uint64_t p) { return Noise(OLD_STREAM, p / 8); }) &&
                   MakeFile(newPath, deltaFileSize + INSERTED_SIZE, NewDeltaWord);
            data->totalBytes += deltaFileSize;
        } else {
            uint64_t size = wholeSizes[whole++];
            made = MakeFile(oldPath, size, [i](uint64_t p) { return Noise(OLD_STREAM + 1 + i, p / 8); }) &&
                   MakeFile(newPath, size, [i](uint64_t p) { return Noise(NEW_STREAM + i, p / 8); });
            data->totalBytes += size;
            data->changedBytes += size;
        }
        if (!made) {
            fprintf(stderr, "cannot make %s\n", newPath.c_str());
            return false;
        }
    }
    return true;
}

double Seconds(const timespec& start, const timespec& end)
{
    return (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
}

double MiBOf(uint64_t bytes)
{
    return (double)bytes / MiB;
}

double CpuSeconds(const rusage& usage)
{
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `command` by the shell; true when it exited 0.
bool Shell(const std::string& command)
{
    return system(command.c_str()) == 0;
}

std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

// The output of `command` (given the output's path last), made once: zstd -22 and bsdiff
// take minutes on a large file.
uint64_t MadeOnce(const std::string& command, const std::string& output)
{
    std::string part = output + ".part";
    if (FileSize(output) == ~0ull &&
        (!Shell(command + " " + Quoted(part) + " > /dev/null 2>&1") || rename(part.c_str(), output.c_str()) != 0)) {
        remove(part.c_str());
        return ~0ull;
    }
    return FileSize(output);
}

std::string ReadLine(const std::string& path)
{
    char line[256] = "";
    FILE* in = fopen(path.c_str(), "r");
    if (in && !fgets(line, sizeof line, in)) line[0] = 0;
    if (in) fclose(in);
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The general patch tools each file's entry is set against: the command is `before` OLD,
// NEW, `after`, PATCH. Their patches are kept as compare/NAME.SUFFIX.
struct ReferenceTool {
    const char* label;
    const char* suffix;
    const char* before;
    const char* after;
};
const ReferenceTool referenceTools[] = {
    {"bsdiff", "bsdiff", "bsdiff ", ""},
    {"zstd -19", "zstd19", "zstd -q -f -19 --long=31 --patch-from=", " -o"},
    {"zstd -22", "zstd22", "zstd -q -f --ultra -22 --long=31 --patch-from=", " -o"},
    {"xdelta3 -9", "xdelta3", "xdelta3 -q -f -e -9 -S lzma -s ", ""},
};
// Files under this are left out of the comparison: a few bytes of header decide it.
const uint64_t COMPARED_SIZE = MiB;

// What packing took, as a child process saw it (its peak memory is the pack's alone).
struct PackCost {
    double seconds, cpuSeconds, peakMiB;
};

// Packs `paths` against `baseFolder` into `archive` in a child process and fills `cost`.
// A false result after the child has said why on stderr.
bool PackMeasured(const std::string& archive, const char* const* paths, int count, const std::string& baseFolder,
                  FILE* report, PackCost* cost)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return false;
    fflush(stdout);
    fflush(stderr);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        char error[ARCHIVE_ERROR_SIZE];
        bool ok = WriteArchiveWithBase(archive.c_str(), paths, count, baseFolder.c_str(), report, error);
        if (!ok) fprintf(stderr, "%s\n", error);
        rusage self;
        getrusage(RUSAGE_SELF, &self);
        PackCost made = {0, CpuSeconds(self), self.ru_maxrss / 1024.0};
        ok = write(pipeEnds[1], &made, sizeof made) == (ssize_t)sizeof made && ok;
        fflush(NULL);
        _exit(ok ? 0 : 1);
    }
    close(pipeEnds[1]);
    bool ok = child > 0 && read(pipeEnds[0], cost, sizeof *cost) == (ssize_t)sizeof *cost;
    close(pipeEnds[0]);
    int status = 1;
    if (child > 0) waitpid(child, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    cost->seconds = Seconds(start, end);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PrintPackCost(const PackCost& cost)
{
    printf("  packed in %.1f s, %.1f s of CPU; peak memory %.1f MiB\n", cost.seconds, cost.cpuSeconds,
           cost.peakMiB);
}

// The size of the entry of the file `name` in `archive` (its delta entry, else the whole
// file's), and whether it is a delta. ~0 when it holds neither.
uint64_t EntrySize(const std::string& archive, const char* name, bool* isDelta)
{
    std::vector<unsigned char> bytes(ARCHIVE_HEADER_SIZE);
    FILE* in = fopen(archive.c_str(), "rb");
    ArchiveLayout layout;
    bool ok = in && fread(bytes.data(), 1, ARCHIVE_HEADER_SIZE, in) == ARCHIVE_HEADER_SIZE &&
              ReadArchiveLayout(bytes.data(), &layout);
    if (ok) {
        bytes.resize(layout.directorySize);
        ok = fread(bytes.data(), 1, layout.directorySize, in) == layout.directorySize;
    }
    if (in) fclose(in);
    ArchiveEntry entry;
    std::string deltaName = std::string(name) + deltaSuffix;
    for (int delta = 1; ok && delta >= 0; delta--) {
        *isDelta = delta;
        if (LocateArchiveEntry(&layout, bytes.data(), layout.directorySize, delta ? deltaName.c_str() : name,
                               CompareEntryNames, &entry) == ARCHIVE_ENTRY_SERVED)
            return entry.size;
    }
    return ~0ull;
}

// Packs Instdata.pak alone against its old version and prints the time and peak memory.
bool TimeMakingTheDelta(const DeltaData& data)
{
    std::string archive = data.packedFolder + "Instdata-only.dat", file = data.newFolder + deltaFile;
    const char* paths[] = {file.c_str()};
    PackCost cost;
    if (!PackMeasured(archive, paths, 1, data.oldFolder, NULL, &cost)) return false;
    printf("making it, Instdata.pak alone (%.0f MiB against %.0f MiB, the files in the page cache): the archive %.2f MiB\n",
           MiBOf(FileSize(file)), MiBOf(deltaFileSize), MiBOf(FileSize(archive)));
    PrintPackCost(cost);
    remove(archive.c_str());
    return true;
}

// Packs the four against the old version and sets the archive's size against the bytes
// that changed and against the archive of the four whole files.
bool MeasureTheDownload(const DeltaData& data)
{
    std::string archive = data.packedFolder + updateArchiveName;
    const char* paths[4];
    for (int i = 0; i < 4; i++) paths[i] = data.newPaths[i].c_str();
    PackCost cost;
    if (!PackMeasured(archive, paths, 4, data.oldFolder, stdout, &cost)) return false;
    uint64_t size = FileSize(archive), whole = ARCHIVE_HEADER_SIZE + 4 * (ARCHIVE_WIDE_NAME + ARCHIVE_LOCATION_SIZE);
    for (int i = 0; i < 4; i++) whole += FileSize(data.newPaths[i]);
    double limit = 1.1 * MiBOf(data.changedBytes) + 1;
    printf("download, the four packed against the old version:\n");
    PrintPackCost(cost);
    printf("  the archive %.2f MiB; the changed bytes %.2f MiB, limit 1.1 x them + 1 MiB = %.2f MiB: %s;\n"
           "  / the archive of the four whole files (%.2f MiB): %.3f\n",
           MiBOf(size), MiBOf(data.changedBytes), limit, MiBOf(size) <= limit ? "met" : "MISSED", MiBOf(whole),
           (double)size / whole);
    return true;
}

// One real pair: packs its four files against the old ones (timed, with its peak memory),
// then sets each entry of a file of COMPARED_SIZE or more beside the reference tools'
// patches of the same file.
bool CompareRealPair(const std::string& root)
{
    std::string oldFolder = root + "/old/", newFolder = root + "/new/", compare = root + "/compare/";
    mkdir(compare.c_str(), 0755);
    mkdir((root + "/packed").c_str(), 0755);
    std::string archive = root + "/packed/" + updateArchiveName;
    std::string newPaths[4];
    const char* paths[4];
    uint64_t whole = 0;
    for (int i = 0; i < 4; i++) {
        newPaths[i] = newFolder + updateFileNames[i];
        paths[i] = newPaths[i].c_str();
        whole += FileSize(newPaths[i]);
    }
    printf("\nreal pair, %s: %.2f MiB in 4 files (Instdata.pak %.2f MiB, TESSARAX.exe %.2f MiB)\n",
           ReadLine(root + "/pair.txt").c_str(), MiBOf(whole), MiBOf(FileSize(newPaths[3])),
           MiBOf(FileSize(newPaths[0])));
    PackCost cost;
    if (!PackMeasured(archive, paths, 4, oldFolder, stdout, &cost)) return false;
    PrintPackCost(cost);
    printf("  the download: the archive %llu bytes, %.4f of the four files whole\n"
           "  each file of 1 MiB or more, bytes: our entry, each tool's patch of it, and ours / the smallest\n"
           "    %-17s %11s %11s", (unsigned long long)FileSize(archive), (double)FileSize(archive) / whole, "file",
           "size", "ours");
    for (const ReferenceTool& tool : referenceTools) printf(" %11s", tool.label);
    printf("  ours / the smallest\n");
    bool ok = true;
    for (int i = 0; i < 4; i++) {
        std::string name = updateFileNames[i], oldPath = oldFolder + name;
        if (FileSize(newPaths[i]) < COMPARED_SIZE) continue;
        bool isDelta = false;
        uint64_t ours = EntrySize(archive, name.c_str(), &isDelta), smallest = ~0ull;
        printf("    %-17s %11llu %11llu", (name + (isDelta ? "" : " (whole)")).c_str(),
               (unsigned long long)FileSize(newPaths[i]), (unsigned long long)ours);
        fflush(stdout);
        for (const ReferenceTool& tool : referenceTools) {
            uint64_t size = MadeOnce(tool.before + Quoted(oldPath) + " " + Quoted(newPaths[i]) + tool.after,
                                     compare + name + "." + tool.suffix);
            // zstd refuses a base over 2 GB; bsdiff may run out of memory on a large one.
            if (size == ~0ull) printf(" %11s", "failed");
            else printf(" %11llu", (unsigned long long)size);
            fflush(stdout);
            smallest = std::min(smallest, size);
        }
        if (ours == ~0ull || smallest == ~0ull) {
            printf("  -\n");
            ok = false;
        } else {
            printf("  %.2f\n", (double)ours / smallest);
        }
    }
    if (!ok) fprintf(stderr, "%s: an entry missing, or no tool made a patch (tools/install-deps.sh installs them)\n",
                     root.c_str());
    return ok;
}

bool CompareRealPairs(const std::string& folder)
{
    std::string real = folder + "/real";
    DIR* pairs = opendir(real.c_str());
    if (!pairs) {
        printf("\nno real pairs under %s: bench/real-pairs.sh fetches them\n", real.c_str());
        return true;
    }
    // In the order of their names, whatever the folder's.
    std::vector<std::string> names;
    while (dirent* pair = readdir(pairs))
        if (pair->d_name[0] != '.' && FileSize(real + "/" + pair->d_name + "/pair.txt") != ~0ull)
            names.push_back(pair->d_name);
    closedir(pairs);
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& name : names) ok = CompareRealPair(real + "/" + name) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool realOnly = argc == 3 && strcmp(argv[2], "--real") == 0;
    if (argc != 2 && !realOnly) {
        fprintf(stderr, "usage: pack_bench FOLDER [--real]\n");
        return 2;
    }
    if (!realOnly) {
        DeltaData data;
        if (!MakeDeltaData(argv[1], &data)) return 1;
        printf("delta data: %.0f MiB in 4 files; Instdata.pak %.0f MiB with %d x %.0f MiB changed and "
               "%.0f MiB inserted, the other three changed whole\n\n",
               MiBOf(data.totalBytes), MiBOf(deltaFileSize), CHANGED_PLACES, MiBOf(CHANGED_SIZE),
               MiBOf(INSERTED_SIZE));
        fflush(stdout);
        if (!TimeMakingTheDelta(data)) return 1;
        fflush(stdout);
        if (!MeasureTheDownload(data)) return 1;
        fflush(stdout);
    }
    return CompareRealPairs(argv[1]) ? 0 : 1;
}
