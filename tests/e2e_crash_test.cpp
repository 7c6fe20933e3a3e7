// A power cut at any instant of an update, and at any instant of the run after it. The real
// exe updates a game folder on the recording file system (drive P:, or Q:, which has no
// hard links: tests/small-disk.sh); then, for every operation it served and every state the
// model of crash_log.h allows after it, the folder is rebuilt and checked: each game file is
// wholly its old or its new bytes, nothing is left that is not one of the update's own
// temporary files or whole backups, "Version" is 1010 only beside four new files, and once
// the update may have been told done, four new files are there alone. Each kind of state is
// then rebuilt on the same disk and the exe run on it, recorded and checked the same way,
// and must end with the four new files alone and 1010 recorded; each kind of state that a
// cut during that run leaves, and none before it did, is rebuilt in a plain folder, where a
// third run must finish the update.
#include "crash_log.h"
#include "delta_entry.h"
#include "updater_exe_fixture.h"

#include "apply/apply_update.h"

#include <stdio.h>

#include <functional>
#include <map>
#include <set>

namespace {

// TESSARAX.exe spans several of the copy's pieces and more than twice the writeback step of
// the exe these tests run (CRASH_WRITEBACK_STEP, tests/CMakeLists.txt), so that its flushes
// while it is written, its last flush and the bound ahead of the disk all come; the others
// are a line each.
std::string GameBytes(int i, const char* version)
{
    std::string line = std::string("version ") + version + " of " + fileNames[i] + "\n";
    if (i != 0) return line;
    std::string bytes;
    while (bytes.size() < 3 * CRASH_WRITEBACK_STEP + CRASH_WRITEBACK_STEP / 2) bytes += line;
    return bytes;
}
// Each made once: the checks compare them with thousands of states.
const std::string& GameOld(int i)
{
    static const std::vector<std::string> old = {GameBytes(0, "1.00"), GameBytes(1, "1.00"), GameBytes(2, "1.00"),
                                                 GameBytes(3, "1.00")};
    return old[i];
}
const std::string& GameNew(int i)
{
    static const std::vector<std::string> fresh = {GameBytes(0, "1.01") + "!", GameBytes(1, "1.01") + "!",
                                                   GameBytes(2, "1.01") + "!", GameBytes(3, "1.01") + "!"};
    return fresh[i];
}

// The body that turns `base` into `result`, made as the packer makes it, in segments of
// 256 KiB of result: TESSARAX.exe's spans several.
std::string DeltaBody(const std::string& base, const std::string& result)
{
    return MakeDeltaBody(base, result, 256 << 10);
}

std::string DeltaEntry(int i)
{
    std::string body = DeltaBody(GameOld(i), GameNew(i));
    EXPECT_FALSE(body.empty()) << "no delta made for " << fileNames[i];
    return MakeDeltaEntry(GameOld(i), GameNew(i), body);
}

// Of the kinds of state that the runs after a cut leave, and no cut before them did, the
// first and every THIRD_RUN_STRIDE-th after it gets a third run: each takes a third of a
// second, and they come in hundreds.
enum { THIRD_RUN_STRIDE = 8 };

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

void FlushFile(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    FlushFileBuffers(file);
    CloseHandle(file);
}

long long LogSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (long long)data.nFileSizeHigh << 32 | data.nFileSizeLow;
}

// A state a cut leaves, with the version the record holds then.
struct CutState {
    CrashState state;
    DWORD version;
};

// One run of the exe on the recording disk, and when, among its operations, the player was
// told and the record written. Before each look for a window the driver, the player, writes
// a mark of its own (to a file at the disk's root) and then reads "Version": the player is
// told from the mark before the look that found the box telling the update done; the
// record may be 1010 from the last mark after which it was read as anything else.
struct RecordedRun {
    CrashReplay replay;
    size_t start, end;  // the run's operations: points start..end
    size_t toldFrom;    // from this point on the player may have been told the update done
    size_t recordFrom;  // and from this one "Version" may have been 1010
    std::set<size_t> marks;  // the driver's operations
    UpdaterRun run;
};

// Counts for one set of runs, printed.
struct Counts {
    size_t runs = 0, points = 0, states = 0, failures = 0;
};

class CrashTest : public UpdaterExeTest, public ::testing::WithParamInterface<CrashPath> {
protected:
    void SetUp() override
    {
        UpdaterExeTest::SetUp();
        // The update data: two loose files and two in the archive, or all four as deltas.
        for (int i = 0; i < FILE_COUNT; i++) DeleteFileA((updaterFolder + fileNames[i]).c_str());
        if (GetParam().deltas) {
            std::vector<std::pair<std::string, std::string>> entries;
            for (int i = 0; i < FILE_COUNT; i++)
                entries.push_back({std::string(fileNames[i]) + ".delta", DeltaEntry(i)});
            WriteWholeFile(updaterFolder + "UpdateData.dat", MakeArchiveBytes(entries));
        } else {
            WriteWholeFile(updaterFolder + fileNames[1], GameNew(1));
            WriteWholeFile(updaterFolder + fileNames[3], GameNew(3));
            WriteWholeFile(updaterFolder + "UpdateData.dat",
                           MakeArchiveBytes({{fileNames[0], GameNew(0)}, {fileNames[2], GameNew(2)}}));
        }
        drive = std::string(1, GetParam().drive) + ":\\";
        log = std::string(CRASH_LOG_FOLDER) + "crash-disk-" + (char)(GetParam().drive - 'A' + 'a') + ".log";
    }

    // Points the record at `folder` (ending in a backslash).
    void RecordFolder(const std::string& folder, DWORD version)
    {
        install = folder;
        SetRecord(version);
    }

    // What the version holds as the bytes of game file i; each version of the replay being
    // checked (CheckCuts) is read once, and only when its size is the old or the new file's.
    Held HeldBy(const CrashReplay& replay, const FileVersion& version, int i)
    {
        char key[96];
        snprintf(key, sizeof key, "%d %zu %zu %zu %d", version.file, version.applied, version.partial,
                 version.lostFrom, i);
        auto known = held.find(key);
        if (known != held.end()) return known->second;
        unsigned long long size = FileVersionSize(replay, version);
        Held what = size == 0 ? HOLDS_NOTHING : HOLDS_OTHER;
        if (size == GameOld(i).size() || size == GameNew(i).size()) {
            std::string bytes = FileVersionBytes(replay, version);
            if (bytes == GameOld(i)) what = HOLDS_OLD;
            if (bytes == GameNew(i)) what = HOLDS_NEW;
        }
        held[key] = what;
        return what;
    }

    // What is wrong with a state after a power cut ("" when nothing): a game file missing,
    // or not wholly old or new; a name that is not the update's own; a backup that is not
    // whole (old bytes, or new ones where the game file was new already); 1010 recorded
    // beside a game file that is not new; once the player may have been told the update
    // done, anything but four new files.
    std::string Problem(const CrashReplay& replay, const CutState& cut, bool told)
    {
        std::string problem;
        int found = 0;
        const bool recorded = cut.version == 1010;
        for (const CrashEntry& entry : cut.state.entries) {
            std::string suffix;
            int i = GameFileOf(entry.name, &suffix);
            if (i < 0 || entry.isFolder) {
                problem += " left: " + entry.name;
                continue;
            }
            Held what = HeldBy(replay, entry.version, i);
            if (suffix.empty()) {
                found++;
                if (what != HOLDS_NEW && (told || recorded || what != HOLDS_OLD))
                    problem += " " + entry.name + " holds " + heldNames[what];
            } else if (told) {
                problem += " left: " + entry.name;
            } else if (suffix == backupSuffix && what != HOLDS_OLD && what != HOLDS_NEW) {
                problem += " backup " + entry.name + " holds " + heldNames[what];
            }
        }
        if (found != FILE_COUNT) problem += " a game file is missing";
        if (!problem.empty() && recorded) problem += " (1010 recorded)";
        if (!problem.empty() && told) problem += " (the update told done)";
        return problem;
    }

    // Two states the updater cannot tell apart: the same names, holding the same kind of
    // bytes, the same names sharing a file, the same record. (Only the temporary files
    // differ within a kind, and the updater writes those anew.)
    std::string KindOf(const CrashReplay& replay, const CutState& cut)
    {
        std::string kind = "version " + std::to_string(cut.version) + ":";
        std::map<int, size_t> firstName;
        for (size_t n = 0; n < cut.state.entries.size(); n++) {
            const CrashEntry& entry = cut.state.entries[n];
            std::string suffix;
            int i = GameFileOf(entry.name, &suffix);
            size_t first = firstName.emplace(entry.version.file, n).first->second;
            kind += " " + entry.name + "=" + heldNames[HeldBy(replay, entry.version, i)] + "@" +
                    std::to_string(first);
        }
        return kind;
    }

    // What a state of the first run shows that the run after it must deal with.
    void NoteShapes(const CrashReplay& replay, const CutState& cut, std::set<std::string>* shapes)
    {
        std::map<std::string, const CrashEntry*> byName;
        for (const CrashEntry& entry : cut.state.entries) byName[entry.name] = &entry;
        for (const CrashEntry& entry : cut.state.entries) {
            std::string suffix;
            int i = GameFileOf(entry.name, &suffix);
            if (i < 0) continue;
            auto game = byName.find(fileNames[i]);
            if (suffix == temporarySuffix && HeldBy(replay, entry.version, i) == HOLDS_OTHER)
                shapes->insert("a temporary file half written");
            if (suffix != backupSuffix || game == byName.end()) continue;
            if (game->second->version.file == entry.version.file)
                shapes->insert("a backup name only");
            else if (HeldBy(replay, game->second->version, i) == HOLDS_NEW)
                shapes->insert("a new game file beside its backup");
        }
    }

    // The state in `folder`, a new one; on the recording disk each file flushed, and the
    // names after them too.
    void Rebuild(const CrashReplay& replay, const CrashState& state, const std::string& folder, bool flush)
    {
        RemoveScratchFolder(ScratchFolder{folder});
        ASSERT_TRUE(CreateDirectoryA(folder.substr(0, folder.size() - 1).c_str(), NULL)) << folder;
        std::map<int, std::string> firstName;
        for (const CrashEntry& entry : state.entries) {
            std::string path = folder + entry.name;
            auto first = firstName.find(entry.version.file);
            if (first != firstName.end()) {
                ASSERT_TRUE(CreateHardLinkA(path.c_str(), first->second.c_str(), NULL)) << path;
                continue;
            }
            WriteWholeFile(path, FileVersionBytes(replay, entry.version));
            if (flush) FlushFile(path);
            firstName.emplace(entry.version.file, path);
        }
        if (flush && !firstName.empty()) FlushFile(firstName.begin()->second);
    }

    // Runs the exe on the game folder `name` of the recording disk, which `make` fills, with
    // the record at `version`; the driver's marks go in a file beside the folder.
    RecordedRun RunRecorded(const std::string& name, DWORD version, const std::function<void(const std::string&)>& make)
    {
        RecordedRun recorded = {};
        recorded.replay.logOffset = LogSize(log);
        const std::string game = drive + name + "\\";
        make(game);
        const std::string markPath = drive + name + ".marks";
        HANDLE marks = CreateFileA(markPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, 0, NULL);
        EXPECT_NE(marks, INVALID_HANDLE_VALUE) << markPath;
        EXPECT_TRUE(ReadCrashReplay(log, &recorded.replay)) << log;
        recorded.start = recorded.replay.operations.size();

        RecordFolder(game, version);
        int mark = 0, toldMark = -1, unrecordedMark = -1;
        auto beforeLook = [&] {
            std::string text = std::to_string(++mark);
            DWORD written;
            SetFilePointer(marks, 0, NULL, FILE_BEGIN);
            WriteFile(marks, text.data(), (DWORD)text.size(), &written, NULL);
            if (ReadValue("Version").bytes != VersionBytes(1010)) unrecordedMark = mark;
        };
        auto handler = [&](const SeenWindow& seen, size_t) {
            if (seen.isDialog) {
                PressButton(seen.window, IDOK);
                return;
            }
            if (seen.text == doneText && toldMark < 0) toldMark = mark;
            AnswerBox(seen.window, IDOK);
        };
        recorded.run = RunUpdaterExe(exe, updaterFolder, handler, 30000, WINDOW_POLL_MS, beforeLook);
        CloseHandle(marks);
        EXPECT_TRUE(ReadCrashReplay(log, &recorded.replay)) << log;
        recorded.end = recorded.replay.operations.size();

        // The marks are the writes to their file, in order; a point just after a mark is
        // the first one the mark tells about.
        const CrashReplay& replay = recorded.replay;
        int markFile = -1, seen = 0;
        recorded.toldFrom = recorded.recordFrom = recorded.start;
        for (size_t i = 0; i < recorded.end; i++) {
            const LoggedOperation& operation = replay.operations[i];
            if (operation.kind == 'C' && operation.name == "/" + name + ".marks") markFile = replay.fileOf[i];
            if (markFile < 0 || replay.fileOf[i] != markFile || operation.kind != 'W') continue;
            recorded.marks.insert(i);
            if (++seen == toldMark) recorded.toldFrom = i + 1;
            if (seen == unrecordedMark) recorded.recordFrom = i + 1;
        }
        EXPECT_GE(toldMark, 1) << "no box telling the update done";
        if (toldMark < 1) recorded.toldFrom = recorded.end + 1;
        return recorded;
    }

    // The run ended as a finished update: the box telling it done, four new files alone in
    // `folder`, 1010 recorded.
    void ExpectFinished(const UpdaterRun& run, const std::string& folder, const std::string& kind)
    {
        ASSERT_FALSE(run.windows.empty()) << kind;
        EXPECT_EQ(run.windows.back().text, doneText) << kind;
        for (int i = 0; i < FILE_COUNT; i++)
            EXPECT_TRUE(FileHolds(folder + fileNames[i], GameNew(i))) << fileNames[i] << " after " << kind;
        EXPECT_EQ(ListFolder(folder).size(), (size_t)FILE_COUNT) << "left beside the game files after " << kind;
        ExpectVersionRecord(1010);
    }

    // Checks every state a cut during the run may leave; hands each kind of state not seen
    // before to `onKind`, with the replay it is in.
    void CheckCuts(const RecordedRun& recorded, const std::string& name, DWORD version, Counts* counts,
                   const std::function<void(const CrashReplay&, const CutState&, const std::string&)>& onKind)
    {
        const CrashReplay& replay = recorded.replay;
        held.clear();
        counts->runs++;
        for (size_t point = recorded.start; point <= recorded.end; point++) {
            // A mark changes nothing on the game's disk but what the test knows.
            if (point > recorded.start && recorded.marks.count(point - 1) && point != recorded.toldFrom &&
                point != recorded.recordFrom)
                continue;
            counts->points++;
            const bool told = point >= recorded.toldFrom;
            std::vector<DWORD> versions = {version};
            if (point >= recorded.recordFrom && version != 1010) versions.push_back(1010);
            for (const CrashState& state : CrashStatesAt(replay, point, "/" + name)) {
                for (DWORD recordedVersion : versions) {
                    const CutState cut = {state, recordedVersion};
                    counts->states++;
                    std::string problem = Problem(replay, cut, told);
                    if (!problem.empty()) {
                        if (++counts->failures <= 5)
                            ADD_FAILURE() << name << ": a power cut after operation " << point - recorded.start
                                          << " of " << recorded.end - recorded.start << " can leave:" << problem;
                        continue;
                    }
                    std::string kind = KindOf(replay, cut);
                    if (kinds.insert(kind).second) onKind(replay, cut, kind);
                }
            }
        }
    }

    std::string drive, log;
    std::map<std::string, Held> held;
    std::set<std::string> kinds;  // of the states seen so far
};

std::string Outcome(const Counts& counts)
{
    return std::to_string(counts.points) + " crash points, " + std::to_string(counts.states) + " states, " +
           std::to_string(counts.failures) + " failing";
}

TEST_P(CrashTest, EveryStateAPowerCutLeavesIsWholeAndARunFinishesIt)
{
    const CrashPath& path = GetParam();
    if (GetFileAttributesA(drive.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no recording disk at " << drive << " (mounting a FUSE file system was not possible)";
    const std::string base = std::string(path.label) + "-" + std::to_string(GetCurrentProcessId());
    RecordedRun first = RunRecorded(base, 1000, [&](const std::string& game) {
        ASSERT_TRUE(CreateDirectoryA(game.substr(0, game.size() - 1).c_str(), NULL));
        for (int i = 0; i < FILE_COUNT; i++) {
            WriteWholeFile(game + fileNames[i], GameOld(i));
            FlushFile(game + fileNames[i]);
        }
        if (path.drive == 'Q') {
            ASSERT_FALSE(CreateHardLinkA((game + "link").c_str(), (game + fileNames[0]).c_str(), NULL))
                << "Q: makes hard links";
        }
    });
    ExpectFinished(first.run, drive + base + "\\", "the first run");
    ASSERT_FALSE(HasFailure());

    // Each kind of state the first run's cuts leave, run again on the recording disk; each
    // new kind that a cut of that run leaves, finished by a third run in a plain folder.
    std::vector<std::pair<CutState, std::string>> firstKinds;
    Counts firstCounts, againCounts;
    size_t thirdRuns = 0;
    std::set<std::string> shapes;
    CheckCuts(first, base, 1000, &firstCounts,
              [&](const CrashReplay& replay, const CutState& cut, const std::string& kind) {
                  firstKinds.push_back({cut, kind});
                  NoteShapes(replay, cut, &shapes);
              });
    std::set<std::string> expected = {"a temporary file half written", "a new game file beside its backup"};
    if (path.drive == 'P') expected.insert("a backup name only");
    for (const std::string& shape : expected)
        EXPECT_TRUE(shapes.count(shape)) << "no state of the first run has " << shape;
    const std::string third = folder.path + "third\\";
    size_t newKinds = 0;
    // After states that did not survive the update, its runs after a cut would only tell
    // more of the same.
    for (size_t k = 0; k < firstKinds.size() && firstCounts.failures == 0; k++) {
        const CutState& cut = firstKinds[k].first;
        const std::string& kind = firstKinds[k].second;
        const std::string name = base + "-" + std::to_string(k);
        RecordedRun again = RunRecorded(name, cut.version, [&](const std::string& game) {
            Rebuild(first.replay, cut.state, game, true);
        });
        ExpectFinished(again.run, drive + name + "\\", "a run on " + kind);
        CheckCuts(again, name, cut.version, &againCounts,
                  [&](const CrashReplay& replay, const CutState& next, const std::string& nextKind) {
                      if (HasFailure() || newKinds++ % THIRD_RUN_STRIDE != 0) return;
                      Rebuild(replay, next.state, third, false);
                      RecordFolder(third, next.version);
                      ExpectFinished(Run(DialogPress(IDOK)), third,
                                     "a third run on " + nextKind + ", after a run on " + kind);
                      thirdRuns++;
                  });
        RemoveScratchFolder(ScratchFolder{drive + name + "\\"});
        DeleteFileA((drive + name + ".marks").c_str());
    }
    printf("%s: the update: %s; %zu kinds of state\n", path.label, Outcome(firstCounts).c_str(), firstKinds.size());
    if (firstCounts.failures == 0)
        printf("%s: the %zu runs after a cut: %s; %zu new kinds, %zu of them run a third time\n", path.label,
               againCounts.runs, Outcome(againCounts).c_str(), newKinds, thirdRuns);
    EXPECT_EQ(firstCounts.failures + againCounts.failures, 0u) << "states that did not survive";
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
    RecordFolder(install, 1000);
    UpdaterRun run = Run(DialogPress(IDOK));
    ASSERT_EQ(run.windows.size(), 2u);
    ExpectFinished(run, install, "every file already new");
}

INSTANTIATE_TEST_SUITE_P(PowerCut, AlreadyTheResultTest,
                         ::testing::Values(CrashPath{"Loose", 'P', false}, CrashPath{"Delta", 'P', true}),
                         CaseLabel());

}  // namespace
