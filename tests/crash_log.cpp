#include "crash_log.h"

#include <stdio.h>
#include <stdlib.h>

#include <set>

namespace {

bool ReadAll(const std::string& path, std::string* bytes)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    char buffer[1 << 16];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes->append(buffer, n);
    fclose(file);
    return true;
}

// One record from `at`: "KIND NUMBERS\tNAME[\tNAME]\n", then the bytes of a write or of a
// file there at the mount. False at the end or on a record cut short.
bool ParseRecord(const std::string& log, size_t* at, LoggedOperation* operation)
{
    size_t end = log.find('\n', *at);
    if (end == std::string::npos || end == *at) return false;
    std::string line = log.substr(*at, end - *at);
    *at = end + 1;
    *operation = LoggedOperation{line[0], 0, 0, "", "", ""};
    size_t tab = line.find('\t');
    std::string numbers = line.substr(1, tab == std::string::npos ? std::string::npos : tab - 1);
    if (tab != std::string::npos) {
        std::string names = line.substr(tab + 1);
        size_t second = names.find('\t');
        operation->name = names.substr(0, second);
        if (second != std::string::npos) operation->to = names.substr(second + 1);
    }
    unsigned long long inode = 0;
    long long first = 0, second = 0;
    int count = sscanf(numbers.c_str(), "%llu %lld %lld", &inode, &first, &second);
    operation->inode = inode;
    size_t size = 0;
    if (operation->kind == 'W') {
        if (count != 3) return false;
        operation->offset = first;
        size = (size_t)second;
    } else if (operation->kind == 'B') {
        size = (size_t)first;
    } else if (operation->kind == 'T') {
        operation->offset = first;
    }
    if (size > log.size() - *at) return false;
    operation->bytes = log.substr(*at, size);
    *at += size;
    return true;
}

bool IsNameOperation(char kind)
{
    return kind == 'C' || kind == 'R' || kind == 'L' || kind == 'U' || kind == 'M' || kind == 'D';
}

bool IsSync(char kind) { return kind == 'S' || kind == 'Y'; }

struct Named {
    bool isFolder;
    int file;
};
typedef std::map<std::string, Named> Names;

// Moves `from` and, for a folder, everything under it.
void RenameNames(Names* names, const std::string& from, const std::string& to)
{
    Names moved;
    for (Names::iterator i = names->begin(); i != names->end();) {
        const std::string& name = i->first;
        if (name == from || name.compare(0, from.size() + 1, from + "/") == 0) {
            moved[to + name.substr(from.size())] = i->second;
            i = names->erase(i);
        } else {
            ++i;
        }
    }
    for (const auto& entry : moved) (*names)[entry.first] = entry.second;
}

void ApplyName(const CrashReplay& replay, size_t i, Names* names)
{
    const LoggedOperation& operation = replay.operations[i];
    switch (operation.kind) {
    case 'C': (*names)[operation.name] = Named{false, replay.fileOf[i]}; break;
    case 'M': (*names)[operation.name] = Named{true, -1}; break;
    case 'U':
    case 'D': names->erase(operation.name); break;
    case 'L': (*names)[operation.to] = Named{false, replay.fileOf[i]}; break;
    case 'R': RenameNames(names, operation.name, operation.to); break;
    }
}

enum BytesChoice { UNFLUSHED_LOST, UNFLUSHED_KEPT, UNFLUSHED_HALF, CHOICES };

// Per file, at one point: how many of its edits its last fsync saw, and how many there were.
struct EditCounts {
    std::vector<size_t> flushed, applied;
};

EditCounts CountEdits(const CrashReplay& replay, size_t point)
{
    EditCounts counts;
    counts.flushed.assign(replay.edits.size(), 0);
    counts.applied.assign(replay.edits.size(), 0);
    for (size_t i = 0; i < point; i++) {
        int file = replay.fileOf[i];
        char kind = replay.operations[i].kind;
        if (kind == 'W' || kind == 'T') counts.applied[file]++;
        if (kind == 'S' && file >= 0) counts.flushed[file] = counts.applied[file];
    }
    return counts;
}

// The file's bytes as the choice leaves them.
FileVersion VersionAt(const CrashReplay& replay, int file, const EditCounts& counts, BytesChoice choice)
{
    size_t flushed = counts.flushed[file], applied = counts.applied[file];
    if (choice == UNFLUSHED_LOST) return FileVersion{file, flushed, 0};
    if (choice == UNFLUSHED_KEPT) return FileVersion{file, applied, 0};
    unsigned long long unflushed = 0;
    for (size_t k = flushed; k < applied; k++) unflushed += replay.operations[replay.edits[file][k]].bytes.size();
    unsigned long long half = unflushed / 2, passed = 0;
    for (size_t k = flushed; k < applied; k++) {
        size_t size = replay.operations[replay.edits[file][k]].bytes.size();
        if (passed + size > half) return FileVersion{file, k, (size_t)(half - passed)};
        passed += size;
    }
    return FileVersion{file, applied, 0};
}

std::string StateKey(const CrashState& state)
{
    std::string key;
    char numbers[64];
    for (const CrashEntry& entry : state.entries) {
        snprintf(numbers, sizeof numbers, "|%d %d %zu %zu|", entry.isFolder, entry.version.file,
                 entry.version.applied, entry.version.partial);
        key += entry.name + numbers;
    }
    return key;
}

CrashState StateOf(const CrashReplay& replay, const Names& names, const std::string& folder,
                   const EditCounts& counts, BytesChoice choice)
{
    CrashState state;
    const std::string prefix = folder + "/";
    for (const auto& named : names) {
        if (named.first.compare(0, prefix.size(), prefix) != 0) continue;
        CrashEntry entry = {named.first.substr(prefix.size()), named.second.isFolder, FileVersion{-1, 0, 0}};
        if (!entry.isFolder) entry.version = VersionAt(replay, named.second.file, counts, choice);
        state.entries.push_back(entry);
    }
    return state;
}

}  // namespace

bool ReadCrashReplay(const std::string& path, CrashReplay* replay)
{
    std::string log;
    if (!ReadAll(path, &log)) return false;
    *replay = CrashReplay();
    std::map<unsigned long long, int> fileOfInode;
    LoggedOperation operation;
    for (size_t at = 0; at < log.size();) {
        if (!ParseRecord(log, &at, &operation)) return false;
        size_t i = replay->operations.size();
        int file = -1;
        if (operation.kind == 'B' || operation.kind == 'C' ||
            ((operation.kind == 'W' || operation.kind == 'T') && !fileOfInode.count(operation.inode))) {
            file = (int)replay->edits.size();
            replay->edits.push_back({});
            replay->baseOf.push_back(operation.kind == 'B' ? (int)i : -1);
            fileOfInode[operation.inode] = file;
        } else if (fileOfInode.count(operation.inode) && operation.kind != 'A' && operation.kind != 'M' &&
                   operation.kind != 'D' && operation.kind != 'Y') {
            file = fileOfInode[operation.inode];
        }
        if (operation.kind == 'W' || operation.kind == 'T') replay->edits[file].push_back(i);
        replay->fileOf.push_back(file);
        replay->operations.push_back(operation);
    }
    return true;
}

std::vector<CrashState> CrashStatesAt(const CrashReplay& replay, size_t point, const std::string& folder)
{
    // Whatever was there at the mount is on disk.
    Names names;
    std::vector<size_t> nameOperations;
    size_t lastSync = 0;
    for (size_t i = 0; i < point; i++) {
        char kind = replay.operations[i].kind;
        if (kind == 'A') names[replay.operations[i].name] = Named{true, -1};
        if (kind == 'B') names[replay.operations[i].name] = Named{false, replay.fileOf[i]};
        if (IsNameOperation(kind)) nameOperations.push_back(i);
        if (IsSync(kind)) lastSync = i;
    }
    const EditCounts counts = CountEdits(replay, point);
    std::vector<CrashState> states;
    std::set<std::string> seen;
    for (size_t reached = 0; reached <= nameOperations.size(); reached++) {
        if (reached > 0) ApplyName(replay, nameOperations[reached - 1], &names);
        // Every name operation before the last fsync is on disk.
        if (reached < nameOperations.size() && nameOperations[reached] < lastSync) continue;
        for (int choice = 0; choice < CHOICES; choice++) {
            CrashState state = StateOf(replay, names, folder, counts, (BytesChoice)choice);
            if (seen.insert(StateKey(state)).second) states.push_back(state);
        }
    }
    return states;
}

std::string FileVersionBytes(const CrashReplay& replay, const FileVersion& version)
{
    std::string bytes;
    if (replay.baseOf[version.file] >= 0) bytes = replay.operations[replay.baseOf[version.file]].bytes;
    const std::vector<size_t>& edits = replay.edits[version.file];
    for (size_t k = 0; k < version.applied + (version.partial > 0); k++) {
        const LoggedOperation& edit = replay.operations[edits[k]];
        if (edit.kind == 'T') {
            bytes.resize((size_t)edit.offset);
            continue;
        }
        size_t size = k < version.applied ? edit.bytes.size() : version.partial;
        if (bytes.size() < (size_t)edit.offset + size) bytes.resize((size_t)edit.offset + size);
        bytes.replace((size_t)edit.offset, size, edit.bytes, 0, size);
    }
    return bytes;
}
