// The packer's deltas, on Linux where xdelta3 runs: makes (once, kept for reruns) the
// version the players have and the new one of the profile's four files under
// FOLDER/delta, 2086 MiB each, a 1536 MiB Instdata.pak with 16 MiB changed in 8 places and
// 1 MiB inserted, the other three changed whole. Then it packs Instdata.pak alone against
// its old version, timing it with the packer's and xdelta3's peak memory (getrusage of
// this process and of its children), and packs all four into FOLDER/delta/packed, whose
// size it sets against the changed bytes and the whole-file archive. Then, for each real
// release pair that bench/real-pairs.sh put under FOLDER/real, it packs the pair's four new
// files against its old ones into FOLDER/real/PAIR/packed and prints the archive's size
// beside the best general patch tools' on the same files: the sum of `zstd -19 --long=31
// --patch-from` over the four, and `bsdiff` of TESSARAX.exe; each also after `gzip -9`,
// as a publisher's zip would shrink it. Their outputs are kept in FOLDER/real/PAIR/compare.
//   pack_bench FOLDER
#include "shared/update_files.h"
#include "source/archive_format.h"
#include "packer/archive_writer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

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

// Packs Instdata.pak alone against its old version and prints the time and peak memory.
bool TimeMakingTheDelta(const DeltaData& data)
{
    std::string archive = data.packedFolder + "Instdata-only.dat", file = data.newFolder + deltaFile;
    const char* paths[] = {file.c_str()};
    char error[ARCHIVE_ERROR_SIZE];
    timespec start, end;
    rusage childrenBefore, self, children;
    getrusage(RUSAGE_CHILDREN, &childrenBefore);
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool ok = WriteArchiveWithBase(archive.c_str(), paths, 1, data.oldFolder.c_str(), NULL, error);
    clock_gettime(CLOCK_MONOTONIC, &end);
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    if (!ok) {
        fprintf(stderr, "%s\n", error);
        return false;
    }
    printf("making it, Instdata.pak alone (%.0f MiB against %.0f MiB, the files in the page cache):\n"
           "  %.1f s; xdelta3 %.1f s of CPU; peak memory: the packer %.1f MiB, xdelta3 %.1f MiB; "
           "the archive %.2f MiB\n",
           MiBOf(FileSize(file)), MiBOf(deltaFileSize), Seconds(start, end),
           CpuSeconds(children) - CpuSeconds(childrenBefore), self.ru_maxrss / 1024.0,
           children.ru_maxrss / 1024.0, MiBOf(FileSize(archive)));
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
    char error[ARCHIVE_ERROR_SIZE];
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool ok = WriteArchiveWithBase(archive.c_str(), paths, 4, data.oldFolder.c_str(), stdout, error);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!ok) {
        fprintf(stderr, "%s\n", error);
        return false;
    }
    uint64_t size = FileSize(archive), whole = ARCHIVE_HEADER_SIZE + 4 * (ARCHIVE_WIDE_NAME + ARCHIVE_LOCATION_SIZE);
    for (int i = 0; i < 4; i++) whole += FileSize(data.newPaths[i]);
    double limit = 1.1 * MiBOf(data.changedBytes) + 1;
    printf("download, the four packed against the old version in %.1f s:\n"
           "  the archive %.2f MiB; the changed bytes %.2f MiB, limit 1.1 x them + 1 MiB = %.2f MiB: %s;\n"
           "  / the archive of the four whole files (%.2f MiB): %.3f\n",
           Seconds(start, end), MiBOf(size), MiBOf(data.changedBytes), limit,
           MiBOf(size) <= limit ? "met" : "MISSED", MiBOf(whole), (double)size / whole);
    return true;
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

// The size of `path` after gzip -9.
uint64_t GzippedSize(const std::string& path)
{
    std::string gzipped = path + ".gz";
    if (!Shell("gzip -9 -c " + Quoted(path) + " > " + Quoted(gzipped))) return ~0ull;
    return FileSize(gzipped);
}

// The output of `command` (given the output's path last), made once: zstd -19 takes minutes.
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

// One real pair: our archive against zstd's and bsdiff's patches of the same files.
bool CompareRealPair(const std::string& root)
{
    std::string oldFolder = root + "/old/", newFolder = root + "/new/", compare = root + "/compare/";
    mkdir(compare.c_str(), 0755);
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
    fflush(stdout);
    char error[ARCHIVE_ERROR_SIZE];
    if (!WriteArchiveWithBase(archive.c_str(), paths, 4, oldFolder.c_str(), stdout, error)) {
        fprintf(stderr, "%s\n", error);
        return false;
    }
    uint64_t zstd = 0, zstdZipped = 0;
    for (int i = 0; i < 4; i++) {
        std::string name = updateFileNames[i], output = compare + name + ".zst";
        uint64_t size = MadeOnce("zstd -q -f -19 --long=31 --patch-from=" + Quoted(oldFolder + name) + " " +
                                     Quoted(newPaths[i]) + " -o", output);
        if (size == ~0ull) {
            fprintf(stderr, "zstd failed on %s (is zstd installed? tools/install-deps.sh)\n", newPaths[i].c_str());
            return false;
        }
        zstd += size;
        zstdZipped += GzippedSize(output);
    }
    std::string exeName = updateFileNames[0], exePatch = compare + exeName + ".bsdiff";
    uint64_t bsdiff = MadeOnce("bsdiff " + Quoted(oldFolder + exeName) + " " + Quoted(newPaths[0]), exePatch);
    if (bsdiff == ~0ull) {
        fprintf(stderr, "bsdiff failed on %s (is bsdiff installed? tools/install-deps.sh)\n", exeName.c_str());
        return false;
    }
    // Our delta of the exe alone: packed by itself, as its entry in the archive would be.
    std::string exeArchive = compare + "TESSARAX-only.dat";
    const char* exePath[] = {paths[0]};
    if (!WriteArchiveWithBase(exeArchive.c_str(), exePath, 1, oldFolder.c_str(), NULL, error)) {
        fprintf(stderr, "%s\n", error);
        return false;
    }
    uint64_t ours = FileSize(archive), oursExe = FileSize(exeArchive);
    printf("  the download, bytes (after gzip -9):\n"
           "    our archive, the four         %10llu (%10llu)\n"
           "    zstd --patch-from, the four   %10llu (%10llu)   ours / zstd: %.2f (%.2f)\n"
           "    our archive, TESSARAX.exe     %10llu (%10llu)\n"
           "    bsdiff, TESSARAX.exe          %10llu (%10llu)   ours / bsdiff: %.2f (%.2f)\n",
           (unsigned long long)ours, (unsigned long long)GzippedSize(archive), (unsigned long long)zstd,
           (unsigned long long)zstdZipped, (double)ours / zstd, (double)GzippedSize(archive) / zstdZipped,
           (unsigned long long)oursExe, (unsigned long long)GzippedSize(exeArchive), (unsigned long long)bsdiff,
           (unsigned long long)GzippedSize(exePatch), (double)oursExe / bsdiff,
           (double)GzippedSize(exeArchive) / GzippedSize(exePatch));
    return true;
}

bool CompareRealPairs(const std::string& folder)
{
    std::string real = folder + "/real";
    DIR* pairs = opendir(real.c_str());
    if (!pairs) {
        printf("\nno real pairs under %s: bench/real-pairs.sh fetches them\n", real.c_str());
        return true;
    }
    bool ok = true;
    while (dirent* pair = readdir(pairs))
        if (pair->d_name[0] != '.' && FileSize(real + "/" + pair->d_name + "/pair.txt") != ~0ull)
            ok = CompareRealPair(real + "/" + pair->d_name) && ok;
    closedir(pairs);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pack_bench FOLDER\n");
        return 2;
    }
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
    return CompareRealPairs(argv[1]) ? 0 : 1;
}
