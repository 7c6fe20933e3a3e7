#include "crash_log.h"

#include <stdio.h>
#include <stdlib.h>

#include <stdint.h>

#include <algorithm>
#include <set>

namespace {

// The file's bytes from `offset` to its end.
bool ReadFrom(const std::string& path, long long offset, std::string* bytes)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    if (fseeko64(file, offset, SEEK_SET) != 0) {
        fclose(file);
        return false;
    }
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

bool SameVersion(const FileVersion& a, const FileVersion& b)
{
    return a.applied == b.applied && a.partial == b.partial && a.lostFrom == b.lostFrom;
}

// The versions a file's bytes may be in: what its last fsync saw, then, for bytes written
// after it, all of them, their size with zeros, and cuts inside them.
std::vector<FileVersion> VersionsOf(const CrashReplay& replay, int file, const EditCounts& counts)
{
    const size_t flushed = counts.flushed[file], applied = counts.applied[file];
    std::vector<FileVersion> versions = {FileVersion{file, flushed, 0, flushed}};
    if (applied == flushed) return versions;
    versions.push_back(FileVersion{file, applied, 0, applied});
    const std::vector<size_t>& edits = replay.edits[file];
    unsigned long long unflushed = 0;
    for (size_t k = flushed; k < applied; k++) unflushed += replay.operations[edits[k]].bytes.size();
    if (unflushed > 0) versions.push_back(FileVersion{file, applied, 0, flushed});
    const unsigned long long cuts[CUT_POINTS] = {1, unflushed / 3, 2 * unflushed / 3, unflushed - 1};
    for (unsigned long long cut : cuts) {
        if (cut == 0 || cut >= unflushed) continue;
        unsigned long long passed = 0;
        size_t k = flushed;
        while (passed + replay.operations[edits[k]].bytes.size() <= cut)
            passed += replay.operations[edits[k++]].bytes.size();
        FileVersion version = {file, k, (size_t)(cut - passed), k};
        bool known = false;
        for (const FileVersion& other : versions) known = known || SameVersion(other, version);
        if (!known) versions.push_back(version);
    }
    return versions;
}

std::string StateKey(const CrashState& state)
{
    std::string key;
    char numbers[96];
    for (const CrashEntry& entry : state.entries) {
        snprintf(numbers, sizeof numbers, "|%d %d %zu %zu %zu|", entry.isFolder, entry.version.file,
                 entry.version.applied, entry.version.partial, entry.version.lostFrom);
        key += entry.name + numbers;
    }
    return key;
}

// The folder's files, each once (a file of two names too), with the versions each may be in.
struct FileChoices {
    std::vector<int> files;
    std::vector<std::vector<FileVersion>> versions;
};

FileChoices ChoicesOf(const CrashReplay& replay, const Names& names, const std::string& prefix,
                      const EditCounts& counts)
{
    FileChoices choices;
    for (const auto& named : names) {
        if (named.first.compare(0, prefix.size(), prefix) != 0 || named.second.isFolder) continue;
        int file = named.second.file;
        if (std::find(choices.files.begin(), choices.files.end(), file) != choices.files.end()) continue;
        choices.files.push_back(file);
        choices.versions.push_back(VersionsOf(replay, file, counts));
    }
    return choices;
}

CrashState StateOf(const Names& names, const std::string& prefix, const FileChoices& choices,
                   const std::vector<size_t>& picked)
{
    CrashState state;
    for (const auto& named : names) {
        if (named.first.compare(0, prefix.size(), prefix) != 0) continue;
        CrashEntry entry = {named.first.substr(prefix.size()), named.second.isFolder, FileVersion{-1, 0, 0, 0}};
        if (!entry.isFolder) {
            size_t n = std::find(choices.files.begin(), choices.files.end(), named.second.file) - choices.files.begin();
            entry.version = choices.versions[n][picked[n]];
        }
        state.entries.push_back(entry);
    }
    return state;
}

// Which version each file takes, for every state of one prefix of the names: all of the
// choices together, or, past MAX_BYTE_CHOICES, every file's same choice (its last where it
// has fewer) and then choices drawn from a seed of the point's own.
std::vector<std::vector<size_t>> PickVersions(const FileChoices& choices, size_t point)
{
    const size_t count = choices.files.size();
    unsigned long long product = 1;
    size_t most = 1;
    for (const auto& versions : choices.versions) {
        product = std::min<unsigned long long>(product * versions.size(), MAX_BYTE_CHOICES + 1);
        most = std::max(most, versions.size());
    }
    std::vector<std::vector<size_t>> picks;
    std::vector<size_t> picked(count, 0);
    if (product <= MAX_BYTE_CHOICES) {
        for (unsigned long long n = 0; n < product; n++) {
            unsigned long long rest = n;
            for (size_t f = 0; f < count; f++) {
                picked[f] = rest % choices.versions[f].size();
                rest /= choices.versions[f].size();
            }
            picks.push_back(picked);
        }
        return picks;
    }
    for (size_t same = 0; same < most; same++) {
        for (size_t f = 0; f < count; f++) picked[f] = std::min(same, choices.versions[f].size() - 1);
        picks.push_back(picked);
    }
    std::set<std::vector<size_t>> taken(picks.begin(), picks.end());
    uint32_t seed = (uint32_t)point * 2654435761u + 1;
    for (int tries = 0; picks.size() < MAX_BYTE_CHOICES && tries < 16 * MAX_BYTE_CHOICES; tries++) {
        for (size_t f = 0; f < count; f++) {
            seed = seed * 1103515245u + 12345u;
            picked[f] = (seed >> 16) % choices.versions[f].size();
        }
        if (taken.insert(picked).second) picks.push_back(picked);
    }
    return picks;
}

}  // namespace

bool ReadCrashReplay(const std::string& path, CrashReplay* replay)
{
    std::string log;
    if (!ReadFrom(path, replay->logOffset, &log)) return false;
    LoggedOperation operation;
    for (size_t at = 0; at < log.size();) {
        if (!ParseRecord(log, &at, &operation)) return false;
        size_t i = replay->operations.size();
        int file = -1;
        std::map<unsigned long long, int>& fileOfInode = replay->fileOfInode;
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
    replay->logOffset += (long long)log.size();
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
    const std::string prefix = folder + "/";
    std::vector<CrashState> states;
    std::set<std::string> seen;
    for (size_t reached = 0; reached <= nameOperations.size(); reached++) {
        if (reached > 0) ApplyName(replay, nameOperations[reached - 1], &names);
        // Every name operation before the last fsync is on disk.
        if (reached < nameOperations.size() && nameOperations[reached] < lastSync) continue;
        const FileChoices choices = ChoicesOf(replay, names, prefix, counts);
        for (const std::vector<size_t>& picked : PickVersions(choices, point)) {
            CrashState state = StateOf(names, prefix, choices, picked);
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
        if (k < version.lostFrom || k >= version.applied) bytes.replace((size_t)edit.offset, size, edit.bytes, 0, size);
    }
    return bytes;
}

unsigned long long FileVersionSize(const CrashReplay& replay, const FileVersion& version)
{
    unsigned long long size = 0;
    if (replay.baseOf[version.file] >= 0) size = replay.operations[replay.baseOf[version.file]].bytes.size();
    const std::vector<size_t>& edits = replay.edits[version.file];
    for (size_t k = 0; k < version.applied + (version.partial > 0); k++) {
        const LoggedOperation& edit = replay.operations[edits[k]];
        size_t written = k < version.applied ? edit.bytes.size() : version.partial;
        unsigned long long end = (unsigned long long)edit.offset + written;
        size = edit.kind == 'T' ? (unsigned long long)edit.offset : std::max(size, end);
    }
    return size;
}
