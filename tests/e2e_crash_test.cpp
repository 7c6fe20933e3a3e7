// A power cut at any instant of an update. The real exe updates a game folder on the
// recording file system (drive P:, or Q:, which has no hard links: tests/small-disk.sh);
// then, for every operation it served and every state the model of crash_log.h allows
// after it, the folder is rebuilt and checked: each game file is wholly its old or its new
// bytes, nothing is left that is not one of the update's own temporary files or whole
// backups, and after the last operation (the update told done) all four are new. The exe
// then runs again on each kind of state, rebuilt in a plain folder, and must end with the
// four new files alone and 1010 recorded.
#include "crash_log.h"
#include "delta_entry.h"
#include "updater_exe_fixture.h"

#include "apply/apply_update.h"

#include <stdio.h>

#include <map>

namespace {

// TESSARAX.exe spans several of the copy's pieces; the others are a line each.
std::string GameBytes(int i, const char* version)
{
    std::string line = std::string("version ") + version + " of " + fileNames[i] + "\n";
    if (i != 0) return line;
    std::string bytes;
    while (bytes.size() < 2 * COPY_BUFFER_SIZE + COPY_BUFFER_SIZE / 2) bytes += line;
    return bytes;
}
std::string GameOld(int i) { return GameBytes(i, "1.00"); }
std::string GameNew(int i) { return GameBytes(i, "1.01") + "!"; }

// The packer's delta entry from the old file to the new one.
std::string DeltaEntry(int i)
{
    const std::string result = GameNew(i);
    return MakeDeltaEntry(GameOld(i), result, MakeDeltaBody(GameOld(i), result));
}

struct CrashPath {
    const char* label;
    char drive;  // P: makes hard links, Q: refuses them
    bool deltas;
};

// What one name holds, for the checks and for telling states apart.
enum Held { HOLDS_OLD, HOLDS_NEW, HOLDS_NOTHING, HOLDS_OTHER };
const char* const heldNames[] = {"old", "new", "empty", "other bytes"};

// The game file a name belongs to (itself, its temporary file, its backup or the backup's
// copy), or -1.
int GameFileOf(const std::string& name, std::string* suffix)
{
    for (int i = 0; i < FILE_COUNT; i++) {
        std::string game = fileNames[i];
        if (name.compare(0, game.size(), game) != 0) continue;
        *suffix = name.substr(game.size());
        const std::string backup = backupSuffix;
        if (*suffix == "" || *suffix == temporarySuffix || *suffix == backup ||
            *suffix == backup + temporarySuffix)
            return i;
    }
    return -1;
}

std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

void WriteFlushedFile(const std::string& path, const std::string& bytes)
{
    WriteWholeFile(path, bytes);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    FlushFileBuffers(file);
    CloseHandle(file);
}

class CrashTest : public UpdaterExeTest, public ::testing::WithParamInterface<CrashPath> {
protected:
    void SetUp() override
    {
        UpdaterExeTest::SetUp();
        // The update data: two loose files and two in the archive, or all four as deltas.
        for (int i = 0; i < FILE_COUNT; i++) DeleteFileA((updaterFolder + fileNames[i]).c_str());
        if (GetParam().deltas) {
            std::vector<std::pair<std::string, std::string>> entries;
            for (int i = 0; i < FILE_COUNT; i++) entries.push_back({std::string(fileNames[i]) + ".delta", DeltaEntry(i)});
            WriteWholeFile(updaterFolder + "UpdateData.dat", MakeArchiveBytes(entries));
        } else {
            WriteWholeFile(updaterFolder + fileNames[1], GameNew(1));
            WriteWholeFile(updaterFolder + fileNames[3], GameNew(3));
            WriteWholeFile(updaterFolder + "UpdateData.dat",
                           MakeArchiveBytes({{fileNames[0], GameNew(0)}, {fileNames[2], GameNew(2)}}));
        }
    }

    // Points the record at `folder` (ending in a backslash), version 1.00.
    void RecordFolder(const std::string& folder)
    {
        install = folder;
        SetRecord(1000);
    }

    // What the version holds as the bytes of game file i; each version is read once.
    Held HeldBy(const CrashReplay& replay, const FileVersion& version, int i)
    {
        char key[96];
        snprintf(key, sizeof key, "%d %zu %zu %d", version.file, version.applied, version.partial, i);
        auto known = held.find(key);
        if (known != held.end()) return known->second;
        std::string bytes = FileVersionBytes(replay, version);
        Held what = bytes == GameOld(i) ? HOLDS_OLD : bytes == GameNew(i) ? HOLDS_NEW
                    : bytes.empty()     ? HOLDS_NOTHING : HOLDS_OTHER;
        held[key] = what;
        return what;
    }

    // What is wrong with a state after a power cut ("" when nothing): a game file missing,
    // or not wholly old or new; a name that is not the update's own; a backup that is not
    // the old bytes whole. `told` (the update was told done): anything but four new files.
    std::string Problem(const CrashReplay& replay, const CrashState& state, bool told)
    {
        std::string problem;
        int found = 0;
        for (const CrashEntry& entry : state.entries) {
            std::string suffix;
            int i = GameFileOf(entry.name, &suffix);
            if (i < 0 || entry.isFolder) {
                problem += " left: " + entry.name;
                continue;
            }
            Held what = HeldBy(replay, entry.version, i);
            if (suffix.empty()) {
                found++;
                if (what != HOLDS_NEW && (told || what != HOLDS_OLD))
                    problem += " " + entry.name + " holds " + heldNames[what];
            } else if (told) {
                problem += " left: " + entry.name;
            } else if (suffix == backupSuffix && what != HOLDS_OLD) {
                problem += " backup " + entry.name + " holds " + heldNames[what];
            }
        }
        if (found != FILE_COUNT) problem += " a game file is missing";
        return problem;
    }

    // Two states the updater cannot tell apart: the same names, holding the same kind of
    // bytes, the same names sharing a file. (Only the temporary files differ within a
    // kind, and the updater writes those anew.)
    std::string KindOf(const CrashReplay& replay, const CrashState& state)
    {
        std::string kind;
        std::map<int, size_t> firstName;
        for (size_t n = 0; n < state.entries.size(); n++) {
            const CrashEntry& entry = state.entries[n];
            std::string suffix;
            int i = GameFileOf(entry.name, &suffix);
            size_t first = firstName.emplace(entry.version.file, n).first->second;
            kind += entry.name + "=" + heldNames[HeldBy(replay, entry.version, i)] + "@" +
                    std::to_string(first) + " ";
        }
        return kind;
    }

    // The state, in a plain folder.
    void Rebuild(const CrashReplay& replay, const CrashState& state, const std::string& folder)
    {
        RemoveScratchFolder(ScratchFolder{folder});
        ASSERT_TRUE(CreateDirectoryA(folder.substr(0, folder.size() - 1).c_str(), NULL));
        std::map<int, std::string> firstName;
        for (const CrashEntry& entry : state.entries) {
            std::string path = folder + entry.name;
            auto first = firstName.find(entry.version.file);
            if (first != firstName.end())
                ASSERT_TRUE(CreateHardLinkA(path.c_str(), first->second.c_str(), NULL)) << path;
            else
                WriteWholeFile(path, FileVersionBytes(replay, entry.version));
            firstName.emplace(entry.version.file, path);
        }
    }

    // The exe, run again on the state, finishes: four new files alone, 1010 recorded.
    void ExpectARunFinishes(const std::string& folder, const std::string& kind)
    {
        RecordFolder(folder);
        UpdaterRun again = Run(DialogPress(IDOK));
        ASSERT_EQ(again.windows.size(), 2u) << kind;
        EXPECT_EQ(again.windows[1].text, doneText) << kind;
        for (int i = 0; i < FILE_COUNT; i++)
            EXPECT_TRUE(FileHolds(folder + fileNames[i], GameNew(i))) << fileNames[i] << " after " << kind;
        EXPECT_EQ(ListFolder(folder).size(), (size_t)FILE_COUNT) << "left beside the game files after " << kind;
        ExpectVersionRecord(1010);
    }

    std::map<std::string, Held> held;
};

TEST_P(CrashTest, EveryStateAPowerCutLeavesIsWholeAndARunFinishesIt)
{
    const CrashPath& path = GetParam();
    const std::string drive = std::string(1, path.drive) + ":\\";
    if (GetFileAttributesA(drive.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no recording disk at " << drive << " (mounting a FUSE file system was not possible)";
    const std::string log = std::string(CRASH_LOG_FOLDER) + "crash-disk-" + (char)(path.drive - 'A' + 'a') + ".log";
    const std::string folderName = std::string(path.label) + "-" + std::to_string(GetCurrentProcessId());
    const std::string game = drive + folderName + "\\";
    ASSERT_TRUE(CreateDirectoryA((drive + folderName).c_str(), NULL));
    for (int i = 0; i < FILE_COUNT; i++) WriteFlushedFile(game + fileNames[i], GameOld(i));
    if (path.drive == 'Q') {
        ASSERT_FALSE(CreateHardLinkA((game + "link").c_str(), (game + fileNames[0]).c_str(), NULL))
            << "Q: makes hard links";
    }
    CrashReplay replay;
    ASSERT_TRUE(ReadCrashReplay(log, &replay)) << log;
    const size_t start = replay.operations.size();

    RecordFolder(game);
    UpdaterRun run = Run(DialogPress(IDOK));
    ASSERT_EQ(run.windows.size(), 2u);
    ASSERT_EQ(run.windows[1].text, doneText);
    ASSERT_TRUE(ReadCrashReplay(log, &replay)) << log;
    const size_t end = replay.operations.size();

    size_t states = 0, failures = 0;
    std::map<std::string, CrashState> kinds;
    for (size_t point = start; point <= end; point++) {
        for (const CrashState& state : CrashStatesAt(replay, point, "/" + folderName)) {
            states++;
            std::string problem = Problem(replay, state, point == end);
            if (problem.empty()) {
                kinds.emplace(KindOf(replay, state), state);
            } else if (++failures <= 5) {
                ADD_FAILURE() << "a power cut after operation " << point - start << " of " << end - start
                              << " can leave:" << problem;
            }
        }
    }
    const std::string again = folder.path + "again\\";
    size_t runs = 0;
    for (const auto& kind : kinds) {
        if (HasFailure()) break;
        Rebuild(replay, kind.second, again);
        ExpectARunFinishes(again, kind.first);
        runs++;
    }
    std::string outcome = HasFailure() ? "FAILED" : "all survived";
    if (failures) outcome = std::to_string(failures) + " states did not survive";
    printf("%s: %zu crash points, %zu states, %zu of %zu kinds run again: %s\n", path.label,
           end - start + 1, states, runs, kinds.size(), outcome.c_str());
    EXPECT_EQ(failures, 0u) << "states that did not survive";
}

INSTANTIATE_TEST_SUITE_P(PowerCut, CrashTest,
                         ::testing::Values(CrashPath{"Loose", 'P', false}, CrashPath{"Delta", 'P', true},
                                           CrashPath{"CopyAside", 'Q', false}),
                         CaseLabel());

// A power cut after the update that the record did not survive: every game file new, the
// record still at 1.00. The run finds nothing to change, and records 1010.
class AlreadyTheResultTest : public CrashTest {};

TEST_P(AlreadyTheResultTest, FinishesAndRecordsTheVersion)
{
    for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], GameNew(i));
    ExpectARunFinishes(install, "every file already new");
}

INSTANTIATE_TEST_SUITE_P(PowerCut, AlreadyTheResultTest,
                         ::testing::Values(CrashPath{"Loose", 'P', false}, CrashPath{"Delta", 'P', true}),
                         CaseLabel());

}  // namespace
