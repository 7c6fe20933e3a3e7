// The finished updater under attack: killed while it copies, a disk that fills up, bad
// registry data of every type and size, hostile archives. After each: no crash, exit 0,
// every game file whole (its old bytes or its new ones), nothing recorded that did not
// happen.
#include "updater_exe_fixture.h"

#include "apply/apply_update.h"

namespace {

// One game file of this size makes the copy take long enough to be killed in its middle.
const DWORD BIG_FILE_SIZE = 256u << 20;

void WriteBigFile(const std::string& path, char seed)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    std::string chunk(1 << 20, seed);
    for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = (char)(seed + i / 4096);
    for (DWORD done = 0; done < BIG_FILE_SIZE; done += (DWORD)chunk.size()) {
        DWORD written;
        WriteFile(file, chunk.data(), (DWORD)chunk.size(), &written, NULL);
    }
    CloseHandle(file);
}

bool SameFiles(const std::string& a, const std::string& b)
{
    FILE* x = fopen(a.c_str(), "rb");
    FILE* y = fopen(b.c_str(), "rb");
    bool same = x && y;
    static char bx[1 << 20], by[1 << 20];
    while (same) {
        size_t nx = fread(bx, 1, sizeof bx, x), ny = fread(by, 1, sizeof by, y);
        same = nx == ny && memcmp(bx, by, nx) == 0;
        if (nx == 0) break;
    }
    if (x) fclose(x);
    if (y) fclose(y);
    return same;
}

// Killed mid-copy, or a file taken while the new files are written: one big game file
// (the first, TESSARAX.exe, unless a test says otherwise) comes loose beside the exe, the
// others as usual.
class KilledTest : public UpdaterExeTest {
protected:
    explicit KilledTest(int bigFile = 0) : big(bigFile) {}

    void SetUp() override
    {
        UpdaterExeTest::SetUp();
        // The reference, the new file, the target and its temporary copy.
        ULARGE_INTEGER freeBytes;
        if (GetDiskFreeSpaceExA(folder.path.c_str(), &freeBytes, NULL, NULL) &&
            freeBytes.QuadPart < 5ull * BIG_FILE_SIZE)
            GTEST_SKIP() << "not enough free disk for the big file's copies";
        reference = MakeSubfolder(folder, "reference");
        WriteBigFile(reference + "old", 'o');
        WriteBigFile(updaterFolder + fileNames[big], 'n');
        CopyFileA((reference + "old").c_str(), (install + fileNames[big]).c_str(), FALSE);
        SetRecord(1000);
    }

    // 0 old, 1 new, -1 neither: the one thing that must never be.
    int TargetState(int i)
    {
        std::string path = install + fileNames[i];
        if (i == big)
            return SameFiles(path, reference + "old") ? 0
                   : SameFiles(path, updaterFolder + fileNames[big]) ? 1 : -1;
        std::string bytes = ReadWholeFile(path);
        return bytes == OldBytes(i) ? 0 : bytes == NewBytes(i) ? 1 : -1;
    }
    std::string Temporary(int i) { return install + fileNames[i] + temporarySuffix; }
    std::string Backup(int i) { return install + fileNames[i] + backupSuffix; }

    // A second run, with nothing in its way, finishes the update and leaves nothing behind.
    void ExpectASecondRunFinishes()
    {
        UpdaterRun again = Run(DialogPress(IDOK));
        ASSERT_EQ(again.windows.size(), 2u);
        EXPECT_EQ(again.windows[1].text, doneText);
        for (int i = 0; i < FILE_COUNT; i++) EXPECT_EQ(TargetState(i), 1) << fileNames[i];
        ExpectNoTemporaryFiles(install);
        ExpectVersionRecord(1010);
    }

    int big;
    std::string reference;
};

// When to kill: a state of the update that the test sees from outside, whatever the
// disk's speed. Each but the last two comes before any target is replaced.
enum Moment {
    AT_THE_PRESS,                 // 適用 has just been posted
    HELD_TARGET_CHECK,            // the update runs (適用 is disabled) while the last target
                                  // is held, so it cannot be past the check of the targets
    TEMPORARY_FILE_CREATED,       // the first target's temporary file exists
    TEMPORARY_FILE_HALF_WRITTEN,  // it holds half of its bytes
    STOP_ASKED,                   // then 終了 has been taken by the dialog
    FIRST_TARGET_REPLACED,        // it was whole, and has been renamed over its target
    SECOND_TARGET_BACKED_UP,      // and the second target's backup is there
};

// In the second file's way: a folder that takes its backup's name once the first temporary
// file is half written (long after the check of the targets), or, from the start, a handle
// on its temporary file that lets it be written but not renamed (as a scanner's may).
enum Obstacle { NO_OBSTACLE, FOLDER_AT_SECOND_BACKUP, SECOND_TEMPORARY_FILE_HELD };

struct KillPoint {
    const char* label;
    Moment moment;
    Obstacle obstacle;
};

class KillPointTest : public KilledTest, public ::testing::WithParamInterface<KillPoint> {
protected:
    // 1 when the update is at `moment`, 0 before it; `wasWhole` keeps what was seen.
    bool IsAt(Moment moment, HWND dialog, bool* wasWhole)
    {
        std::string temporary = install + fileNames[0] + temporarySuffix;
        ULONGLONG size;
        bool exists = ReadFileSize(temporary, &size);
        *wasWhole = *wasWhole || size == BIG_FILE_SIZE;
        switch (moment) {
        case AT_THE_PRESS: return true;
        case HELD_TARGET_CHECK: return !IsWindowEnabled(GetDlgItem(dialog, IDOK)) && !exists;
        case TEMPORARY_FILE_CREATED: return exists;
        case TEMPORARY_FILE_HALF_WRITTEN: return size >= BIG_FILE_SIZE / 2;
        case STOP_ASKED: {
            if (size < BIG_FILE_SIZE / 2) return false;
            // Sent, not posted: it returns once the dialog has taken the stop.
            DWORD_PTR answer;
            return SendMessageTimeoutW(dialog, WM_COMMAND, IDCANCEL, 0, SMTO_NORMAL, 10000,
                                       &answer) != 0;
        }
        case FIRST_TARGET_REPLACED: return *wasWhole && !exists;
        case SECOND_TARGET_BACKED_UP: return *wasWhole && !exists && NameExists(Backup(1));
        }
        return false;
    }

    // Polls until the update reaches `moment`; false when it got past it unseen (the new
    // version is recorded), the updater ended or waits for the player.
    bool WaitFor(Moment moment, HANDLE process, HWND dialog)
    {
        bool wasWhole = false, ended = false;
        bool reached = WaitUntil([&] {
            ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0 ||
                    ReadValue("Version").bytes == VersionBytes(1010);
            return ended || IsAt(moment, dialog, &wasWhole);
        }, dialog);
        return reached && !ended;
    }
};

TEST_P(KillPointTest, LeavesEveryFileWholeAndASecondRunFinishes)
{
    const KillPoint& point = GetParam();
    std::string last = install + fileNames[FILE_COUNT - 1];
    HANDLE game = point.moment == HELD_TARGET_CHECK ? HoldWithoutSharing(last) : NULL;
    if (point.obstacle == SECOND_TEMPORARY_FILE_HELD) {
        WriteWholeFile(Temporary(1), "");
        // Shares writing as the updater's own handles on it do, and nothing else.
        game = CreateFileA(Temporary(1).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, 0, NULL);
        ASSERT_NE(game, INVALID_HANDLE_VALUE);
    }
    SeenWindow dialog;
    HANDLE process = StartUpdaterExe(exe, updaterFolder, &dialog);
    ASSERT_TRUE(process);
    PressButton(dialog.window, IDOK);
    bool reached = true;
    if (point.obstacle == FOLDER_AT_SECOND_BACKUP) {
        reached = WaitFor(TEMPORARY_FILE_HALF_WRITTEN, process, dialog.window);
        CreateDirectoryA(Backup(1).c_str(), NULL);
    }
    reached = reached && WaitFor(point.moment, process, dialog.window);
    TerminateProcess(process, 9);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    if (game) CloseHandle(game);
    if (point.obstacle == FOLDER_AT_SECOND_BACKUP) RemoveDirectoryA(Backup(1).c_str());
    ASSERT_TRUE(reached) << "the update got past the moment unseen";

    EXPECT_EQ(TargetState(0), point.moment >= FIRST_TARGET_REPLACED ? 1 : 0) << fileNames[0];
    if (point.obstacle != NO_OBSTACLE) {
        EXPECT_EQ(TargetState(1), 0) << fileNames[1];
    }
    for (int i = 0; i < FILE_COUNT; i++) EXPECT_NE(TargetState(i), -1) << fileNames[i] << " is broken";
    ExpectVersionRecord(1000);
    ExpectASecondRunFinishes();
}

INSTANTIATE_TEST_SUITE_P(
    Kill, KillPointTest,
    ::testing::Values(KillPoint{"AtThePress", AT_THE_PRESS, NO_OBSTACLE},
                      KillPoint{"DuringTheHeldTargetCheck", HELD_TARGET_CHECK, NO_OBSTACLE},
                      KillPoint{"TemporaryFileCreated", TEMPORARY_FILE_CREATED, NO_OBSTACLE},
                      KillPoint{"TemporaryFileHalfWritten", TEMPORARY_FILE_HALF_WRITTEN, NO_OBSTACLE},
                      KillPoint{"AfterAStopWasAsked", STOP_ASKED, NO_OBSTACLE},
                      KillPoint{"FirstTargetReplaced", FIRST_TARGET_REPLACED, NO_OBSTACLE},
                      KillPoint{"BetweenTheRenames", FIRST_TARGET_REPLACED, FOLDER_AT_SECOND_BACKUP},
                      KillPoint{"BetweenABackupAndItsRename", SECOND_TARGET_BACKED_UP,
                                SECOND_TEMPORARY_FILE_HELD}),
    CaseLabel());

// A game file taken without sharing after the check, while the big last file is being
// written (as a game started during the copy takes it), so that its rename fails: every
// target replaced before it gets its old bytes back before the boxes. When the first
// target's backup is held too, that one cannot be put back, and the boxes say so.
struct LateHold {
    const char* label;
    int held;
    bool firstBackupHeld;
};

class LateHoldTest : public KilledTest, public ::testing::WithParamInterface<LateHold> {
protected:
    LateHoldTest() : KilledTest(FILE_COUNT - 1) {}

    // Holds the file once the big temporary file is half written; true when the hold came
    // before the file's rename (its temporary file is still there), which it then blocks.
    bool HoldLate(HWND dialog)
    {
        const LateHold& c = GetParam();
        if (!WaitForFileSize(Temporary(big), BIG_FILE_SIZE / 2, dialog)) return false;
        game = HoldWithoutSharing(install + fileNames[c.held]);
        if (game == INVALID_HANDLE_VALUE || !NameExists(Temporary(c.held))) return false;
        if (!c.firstBackupHeld) return true;
        // The first target replaced, its old file under the backup name only: held there, it
        // cannot be put back while the rename of the held file is retried.
        if (!WaitUntil([&] { return !NameExists(Temporary(0)) && NameExists(Backup(0)); }, dialog))
            return false;
        scanner = HoldWithoutSharing(Backup(0));
        return scanner != INVALID_HANDLE_VALUE;
    }
    // What the player has when the first box comes: every game file old but one that could
    // not be put back, which is new with its backup beside it; no temporary file.
    void ExpectPutBack()
    {
        bool kept = GetParam().firstBackupHeld;
        EXPECT_EQ(TargetState(0), kept ? 1 : 0) << fileNames[0];
        for (int i = 1; i < FILE_COUNT; i++) EXPECT_EQ(TargetState(i), 0) << fileNames[i];
        ExpectNoTemporaryFiles(install, kept ? std::string(fileNames[0]) + backupSuffix : "");
    }

    HANDLE game = INVALID_HANDLE_VALUE;
    HANDLE scanner = INVALID_HANDLE_VALUE;
};

TEST_P(LateHoldTest, PutsEveryFileBackAndASecondRunFinishes)
{
    const LateHold& c = GetParam();
    bool heldInTime = false;
    UpdaterRun run = Run([&](const SeenWindow& seen, size_t index) {
        if (seen.isDialog) {
            PressButton(seen.window, IDOK);
            heldInTime = HoldLate(seen.window);
            return;
        }
        if (index == 1) {
            // Let go first, to read the files.
            CloseHandle(game);
            if (scanner != INVALID_HANDLE_VALUE) CloseHandle(scanner);
            ExpectPutBack();
        }
        AnswerBox(seen.window, IDOK);
    });
    ASSERT_TRUE(heldInTime) << "the file was renamed before it was held";
    EXPECT_EQ(run.exitCode, 0u);
    std::vector<std::string> boxes = {std::string("ファイルが書き込めません。[") + fileNames[c.held] + "]"};
    if (c.firstBackupHeld) boxes.push_back(std::string("ファイルを元に戻せませんでした。[") + fileNames[0] + "]");
    boxes.push_back(failedText);
    ASSERT_EQ(run.windows.size(), boxes.size() + 1);
    for (size_t i = 0; i < boxes.size(); i++) EXPECT_EQ(run.windows[i + 1].text, boxes[i]);
    ExpectPutBack();
    ExpectVersionRecord(1000);
    ExpectASecondRunFinishes();
}

INSTANTIATE_TEST_SUITE_P(Late, LateHoldTest,
                         ::testing::Values(LateHold{"First", 0, false}, LateHold{"Middle", 2, false},
                                           LateHold{"Last", FILE_COUNT - 1, false},
                                           LateHold{"LastWithTheFirstBackupHeld", FILE_COUNT - 1, true}),
                         CaseLabel());

// On a FAT disk (F:, tests/small-disk.sh), which has no hard links, each old file is copied
// aside before its rename. With the last temporary file held against its rename from the
// start (by a handle that shares only writing, as a scanner's may), the copy is made once
// and only the rename is tried again: held to the end, the update fails after its 1.5 s of
// tries; let go once the backup is whole, it goes through. Either way the FAT disk's
// server (fusefat) writes at most one backup more than for the whole update without the
// hold. Prints both runs' bytes, and the time from 適用 to the box.
struct FatHold {
    const char* label;
    bool letGo;  // once the last target's backup is whole
};

class FatRenameTest : public UpdaterExeTest, public ::testing::WithParamInterface<FatHold> {
protected:
    static const DWORD BIG_SIZE = 8u << 20;  // Instdata.pak, old and new

    void SetUp() override
    {
        UpdaterExeTest::SetUp();
        if (GetFileAttributesA("F:\\") == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no FAT disk at F: (mounting one through fusefat was not possible)";
        const char* prefix = getenv("WINEPREFIX");
        std::string pid = prefix ? ReadWholeFile(std::string("Z:") + prefix + "/../fat-disk.pid") : "";
        server = "Z:/proc/" + pid.substr(0, pid.find('\n')) + "/io";
        if (!prefix || !ServerWrote(NULL)) GTEST_SKIP() << "the FAT disk's server is not known";
        install = "F:\\game\\";
        WriteWholeFile(updaterFolder + fileNames[LAST], Big('n'));
    }
    void TearDown() override
    {
        RemoveScratchFolder(ScratchFolder{"F:\\game\\"});
        UpdaterExeTest::TearDown();
    }
    static std::string Big(char seed)
    {
        std::string bytes(BIG_SIZE, seed);
        for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = (char)(seed + i / 4096);
        return bytes;
    }
    // The bytes fusefat has written so far (its image's, and those it read back to programs).
    bool ServerWrote(ULONGLONG* bytes)
    {
        std::string io = ReadWholeFile(server);
        size_t at = io.find("wchar: ");
        if (at == std::string::npos) return false;
        if (bytes) *bytes = _strtoui64(io.c_str() + at + 7, NULL, 10);
        return true;
    }
    void FreshInstall()
    {
        RemoveScratchFolder(ScratchFolder{install});
        ASSERT_TRUE(CreateDirectoryA("F:\\game", NULL));
        for (int i = 0; i < LAST; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
        WriteWholeFile(install + fileNames[LAST], Big('o'));
        SetRecord(1000);
    }
    // One run through the exe: the boxes' texts, what fusefat wrote, the seconds from 適用 to
    // the first box. `whileRunning` is called once 適用 is pressed.
    std::vector<std::string> RunOnce(const std::function<void(HWND)>& whileRunning, ULONGLONG* written,
                                     double* seconds)
    {
        ULONGLONG before = 0, after = 0;
        LARGE_INTEGER pressed = {}, frequency;
        QueryPerformanceFrequency(&frequency);
        EXPECT_TRUE(ServerWrote(&before));
        std::vector<std::string> boxes;
        UpdaterRun run = Run([&](const SeenWindow& seen, size_t) {
            if (seen.isDialog) {
                QueryPerformanceCounter(&pressed);
                PressButton(seen.window, IDOK);
                whileRunning(seen.window);
                return;
            }
            if (boxes.empty())
                *seconds = (double)(seen.seenAt.QuadPart - pressed.QuadPart) / frequency.QuadPart;
            boxes.push_back(seen.text);
            AnswerBox(seen.window, IDOK);
        });
        EXPECT_EQ(run.exitCode, 0u);
        EXPECT_TRUE(ServerWrote(&after));
        *written = after - before;
        return boxes;
    }
    std::string Temporary(int i) { return install + fileNames[i] + temporarySuffix; }
    std::string Backup(int i) { return install + fileNames[i] + backupSuffix; }

    static const int LAST = FILE_COUNT - 1;
    std::string server;
};

TEST_P(FatRenameTest, CopiesEachOldFileOnceAndRetriesOnlyTheRename)
{
    const FatHold& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(FreshInstall());
    ASSERT_FALSE(CreateHardLinkA((install + "link").c_str(), (install + fileNames[0]).c_str(), NULL))
        << "F: makes hard links";
    ULONGLONG wholeWritten, heldWritten;
    double wholeSeconds = 0, heldSeconds = 0;
    std::vector<std::string> boxes = RunOnce([](HWND) {}, &wholeWritten, &wholeSeconds);
    ASSERT_EQ(boxes, std::vector<std::string>{doneText});

    ASSERT_NO_FATAL_FAILURE(FreshInstall());
    WriteWholeFile(Temporary(LAST), "");
    HANDLE scanner = CreateFileA(Temporary(LAST).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL,
                                 OPEN_EXISTING, 0, NULL);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    bool letGoInTime = true;
    boxes = RunOnce([&](HWND dialog) {
        if (!c.letGo) return;
        letGoInTime = WaitUntil([&] {
            ULONGLONG size;
            return ReadFileSize(Backup(LAST), &size) && size == BIG_SIZE;
        }, dialog);
        CloseHandle(scanner);
        scanner = INVALID_HANDLE_VALUE;
    }, &heldWritten, &heldSeconds);
    if (scanner != INVALID_HANDLE_VALUE) CloseHandle(scanner);
    ASSERT_TRUE(letGoInTime) << "the last backup was never seen whole";
    printf("FAT disk, %u-byte Instdata.pak: the whole update wrote %llu bytes, its box after %.2f s;"
           " with its rename refused%s, %llu bytes, the first box after %.2f s\n",
           (unsigned)BIG_SIZE, wholeWritten, wholeSeconds, c.letGo ? " until its backup was whole" : "",
           heldWritten, heldSeconds);
    EXPECT_LE(heldWritten, wholeWritten + BIG_SIZE) << "the old file was copied more than once";
    if (c.letGo) {
        EXPECT_EQ(boxes, std::vector<std::string>{doneText});
        EXPECT_TRUE(FileHolds(install + fileNames[LAST], Big('n')));
        ExpectVersionRecord(1010);
    } else {
        EXPECT_EQ(boxes, (std::vector<std::string>{
                             std::string("ファイルが書き込めません。[") + fileNames[LAST] + "]", failedText}));
        for (int i = 0; i < LAST; i++) EXPECT_TRUE(FileHolds(install + fileNames[i], OldBytes(i))) << fileNames[i];
        EXPECT_TRUE(FileHolds(install + fileNames[LAST], Big('o')));
        DeleteFileA(Temporary(LAST).c_str());
        ExpectVersionRecord(1000);
    }
    ExpectNoTemporaryFiles(install);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatRenameTest,
                         ::testing::Values(FatHold{"HeldToTheEnd", false},
                                           FatHold{"LetGoOnceBackedUp", true}),
                         CaseLabel());

// A temporary file left by an earlier run, with flags that Windows' CREATE_ALWAYS refuses
// to write over (read-only, hidden, system), and that the game file must not take on.
struct Leftover {
    const char* label;
    DWORD attributes;
};

class LeftoverTest : public UpdaterExeTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTest, IsReplacedAndTheGameFileKeepsNoneOfItsFlags)
{
    const DWORD oddFlags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    SetRecord(1000);
    for (int i = 0; i < FILE_COUNT; i++) {
        std::string leftover = install + fileNames[i] + temporarySuffix;
        WriteWholeFile(leftover, "left by a killed run");
        ASSERT_TRUE(SetFileAttributesA(leftover.c_str(), GetParam().attributes));
        ASSERT_EQ(GetFileAttributesA(leftover.c_str()) & oddFlags, GetParam().attributes & oddFlags);
    }
    UpdaterRun run = Run(DialogPress(IDOK));
    ASSERT_EQ(run.windows.size(), 2u);
    EXPECT_EQ(run.windows[1].text, doneText);
    ExpectTargets(true);
    for (int i = 0; i < FILE_COUNT; i++)
        EXPECT_EQ(GetFileAttributesA((install + fileNames[i]).c_str()) & oddFlags, 0u) << fileNames[i];
    ExpectNoTemporaryFiles(install);
    ExpectVersionRecord(1010);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LeftoverTest,
    ::testing::Values(Leftover{"ReadOnly", FILE_ATTRIBUTE_READONLY},
                      Leftover{"Hidden", FILE_ATTRIBUTE_HIDDEN},
                      Leftover{"System", FILE_ATTRIBUTE_SYSTEM},
                      Leftover{"AllThree", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                               FILE_ATTRIBUTE_SYSTEM}),
    CaseLabel());

// T: is a small disk (tests/small-disk.sh). Either nothing fits, or some files but not all.
TEST_F(UpdaterExeTest, DiskThatFillsUpChangesNothingAndRecordsNothing)
{
    ULARGE_INTEGER freeBytes;
    if (!GetDiskFreeSpaceExA("T:\\", &freeBytes, NULL, NULL) || freeBytes.QuadPart > (16u << 20))
        GTEST_SKIP() << "no small disk at T: (mounting a tmpfs was not allowed)";
    for (int fitting : {0, 2}) {
        SCOPED_TRACE(fitting);
        RemoveScratchFolder(ScratchFolder{"T:\\game\\"});
        ASSERT_TRUE(CreateDirectoryA("T:\\game", NULL));
        install = "T:\\game\\";
        for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
        SetRecord(1000);
        ASSERT_TRUE(GetDiskFreeSpaceExA("T:\\", &freeBytes, NULL, NULL));
        // Each new file takes 2/5 of the room: two fit. Or the first is already too big.
        size_t size = fitting ? (size_t)(freeBytes.QuadPart * 2 / 5) : (size_t)freeBytes.QuadPart + 4096;
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < FILE_COUNT; i++) entries.push_back({fileNames[i], std::string(size, (char)i)});
        for (int i = 0; i < FILE_COUNT; i++) DeleteFileA((updaterFolder + fileNames[i]).c_str());
        WriteWholeFile(updaterFolder + "UpdateData.dat", MakeArchiveBytes(entries));

        UpdaterRun run = Run(DialogPress(IDOK));
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_EQ(run.windows.size(), 3u);
        EXPECT_EQ(run.windows[1].text,
                  std::string("ファイルが書き込めません。[") + fileNames[fitting] + "]");
        EXPECT_EQ(run.windows[2].text, failedText);
        ExpectTargets(false);
        ExpectNoTemporaryFiles(install);
        ExpectVersionRecord(1000);
    }
    RemoveScratchFolder(ScratchFolder{"T:\\game\\"});
}

// Registry values of every type and size: what the updater then shows (the dialog's
// version and folder), or that it says the game is not installed.
struct RecordCase {
    const char* label;
    DWORD folderType;
    std::string folder;    // stored bytes of "InstallFolder"
    bool versionPresent;
    DWORD versionType;
    std::string version;   // stored bytes of "Version"
    bool installed;
    bool asks;
    std::string shownVersion;
    std::string shownFolder;  // "*" when not compared (bytes with no text form)
};

class RecordTest : public UpdaterExeTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, NeverCrashesAndShowsWhatTheRecordHolds)
{
    const RecordCase& c = GetParam();
    SetValue("InstallFolder", c.folderType, c.folder);
    if (c.versionPresent) SetValue("Version", c.versionType, c.version);
    UpdaterRun run = Run([](const SeenWindow& seen, size_t) {
        if (seen.isDialog) PressButton(seen.window, IDCANCEL);
        else AnswerBox(seen.window, IDOK);
    });
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_FALSE(run.windows.empty());
    if (!c.installed) {
        EXPECT_EQ(run.windows[0].text, notInstalledText);
        EXPECT_EQ(run.windows.size(), 1u);
        return;
    }
    size_t dialog = c.asks ? 1 : 0;
    if (c.asks) {
        EXPECT_EQ(run.windows[0].text, questionText);
    }
    ASSERT_EQ(run.windows.size(), dialog + 1);
    EXPECT_TRUE(run.windows[dialog].isDialog);
    EXPECT_EQ(run.windows[dialog].version, c.shownVersion);
    if (c.shownFolder != "*") {
        EXPECT_EQ(run.windows[dialog].folder, c.shownFolder);
    }
    ExpectTargets(false);
}

std::string Bytes(const char* text, size_t size) { return std::string(text, size); }
std::string Text(size_t length) { return "C:\\" + std::string(length - 3, 'd'); }

INSTANTIATE_TEST_SUITE_P(
    Record, RecordTest,
    ::testing::Values(
        RecordCase{"FolderDword", REG_DWORD, Bytes("C:\\\0", 4), false, 0, "", true, false, "1.000", "C:\\"},
        RecordCase{"FolderMultiSz", REG_MULTI_SZ, Bytes("C:\\a\0C:\\b\0\0", 11), false, 0, "", true, false, "1.000", "C:\\a"},
        RecordCase{"FolderBinaryGarbage", REG_BINARY, Bytes("\xFF\x81\x00\x7F\x01", 5), false, 0, "", true, false, "1.000", "*"},
        RecordCase{"FolderExpandSz", REG_EXPAND_SZ, Bytes("%TEMP%\\game\0", 12), false, 0, "", true, false, "1.000", "%TEMP%\\game"},
        RecordCase{"Folder259Bytes", REG_SZ, Text(258) + '\0', false, 0, "", true, false, "1.000", Text(258)},
        RecordCase{"Folder260Bytes", REG_SZ, Text(259) + '\0', false, 0, "", true, false, "1.000", Text(259)},
        RecordCase{"Folder261Bytes", REG_SZ, Text(260) + '\0', false, 0, "", false, false, "", ""},
        RecordCase{"Version0Bytes", REG_SZ, Text(10) + '\0', true, REG_BINARY, "", true, false, "0.000", Text(10)},
        RecordCase{"Version1Byte", REG_SZ, Text(10) + '\0', true, REG_BINARY, "\x07", true, false, "0.007", Text(10)},
        RecordCase{"Version3Bytes", REG_SZ, Text(10) + '\0', true, REG_BINARY, Bytes("\xE8\x03\x00", 3), true, false, "1.000", Text(10)},
        RecordCase{"Version4Bytes", REG_SZ, Text(10) + '\0', true, REG_BINARY, VersionBytes(1005), true, false, "1.005", Text(10)},
        RecordCase{"Version5Bytes", REG_SZ, Text(10) + '\0', true, REG_BINARY, Bytes("\xF2\x03\0\0\0", 5), true, false, "1.000", Text(10)},
        RecordCase{"Version8Bytes", REG_SZ, Text(10) + '\0', true, REG_BINARY, Bytes("\xF2\x03\0\0\0\0\0\0", 8), true, false, "1.000", Text(10)},
        RecordCase{"VersionSzTooLong", REG_SZ, Text(10) + '\0', true, REG_SZ, Bytes("1010\0", 5), true, false, "1.000", Text(10)},
        RecordCase{"VersionSzShort", REG_SZ, Text(10) + '\0', true, REG_SZ, Bytes("12\0", 3), true, true, "12.849", Text(10)},
        RecordCase{"VersionQword", REG_SZ, Text(10) + '\0', true, REG_QWORD, Bytes("\xF2\x03\0\0\0\0\0\0", 8), true, false, "1.000", Text(10)}),
    CaseLabel());

// Hostile update data: only the archive beside the exe (or a locked loose file). The first
// file's box tells what is wrong; no game file changes, nothing is recorded.
struct HostileCase {
    const char* label;
    std::string archive;
    std::string box;
};

class HostileArchiveTest : public UpdaterExeTest,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchiveTest, NamesTheFileAndChangesNothing)
{
    const HostileCase& c = GetParam();
    for (int i = 0; i < FILE_COUNT; i++) DeleteFileA((updaterFolder + fileNames[i]).c_str());
    WriteWholeFile(updaterFolder + "UpdateData.dat", c.archive);
    SetRecord(1000);
    UpdaterRun run = Run(DialogPress(IDOK));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 3u);
    EXPECT_EQ(run.windows[1].caption, "エラー");
    EXPECT_EQ(run.windows[1].text, c.box);
    EXPECT_EQ(run.windows[2].text, failedText);
    ExpectTargets(false);
    ExpectVersionRecord(1000);
}

const std::string notFound = "更新ファイルが見つかりません。[TESSARAX.exe]";
const std::string damaged = "更新ファイルが壊れています。[TESSARAX.exe]";

std::string WithEntry(char mark, uint32_t count, uint32_t offset, uint32_t size, const std::string& data)
{
    return MakeArchiveBytes(mark, count, {{"TESSARAX.exe", offset, size}}, data);
}

INSTANTIATE_TEST_SUITE_P(
    Archive, HostileArchiveTest,
    ::testing::Values(
        HostileCase{"CountAllOnes", WithEntry('2', 0xFFFFFFFFu, 0, 4, "game"), notFound},
        HostileCase{"DirectorySizeOverflows", WithEntry('2', 0x06666667u, 0, 4, "game"), notFound},
        HostileCase{"NarrowDirectoryOverflows", WithEntry('1', 0x0AAAAAABu, 0, 4, "game"), notFound},
        // The name is there, its location (past the end of the file) is not: no entry.
        HostileCase{"DirectoryClaimsMoreThanTheFile", WithEntry('2', 0x01000000u, 0, 4, "game"), notFound},
        HostileCase{"OffsetAt2GiB", WithEntry('2', 1, 0x80000000u, 4, "game"), notFound},
        HostileCase{"OffsetJustUnder2GiB", WithEntry('2', 1, 0x7FFFFFFFu, 4, "game"), damaged},
        HostileCase{"SizePastTheEnd", WithEntry('2', 1, 0, 0xFFFFFFFFu, "game"), damaged},
        HostileCase{"NameWithoutTerminator",
                    MakeArchiveBytes('2', 1, {{"TESSARAX.exe" + std::string(20, 'x'), 0, 4}}, "game"),
                    notFound},
        HostileCase{"AllZero", std::string(4096, '\0'), notFound},
        HostileCase{"ZeroBytes", "", notFound}),
    CaseLabel());

TEST_F(UpdaterExeTest, LooseFileLockedWithoutReadSharingIsNotUsed)
{
    SetRecord(1000);
    WriteWholeFile(updaterFolder + fileNames[0], NewBytes(0));
    WriteWholeFile(updaterFolder + "UpdateData.dat", MakeArchiveBytes({{fileNames[2], NewBytes(2)}}));
    HANDLE lock = HoldWithoutSharing(updaterFolder + fileNames[0]);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    UpdaterRun run = Run(DialogPress(IDOK));
    CloseHandle(lock);
    ASSERT_EQ(run.windows.size(), 3u);
    EXPECT_EQ(run.windows[1].text, notFound);
    ExpectTargets(false);
    ExpectVersionRecord(1000);
}

}  // namespace
