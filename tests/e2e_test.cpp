// The real updater exe, driven as a player drives it: registry record, windows and their
// texts, button presses, and afterwards the install folder byte for byte and the record.
#include "updater_exe_fixture.h"

#include "ui/update_dialog.h"

#include <commctrl.h>

#include <algorithm>

namespace {

// The record names no installation: one box, nothing touched.
struct NotInstalledCase {
    const char* label;
    bool key;
    bool folderValue;
    std::string folder;
};

class NotInstalledTest : public UpdaterExeTest,
                         public ::testing::WithParamInterface<NotInstalledCase> {};

TEST_P(NotInstalledTest, SaysSoAndTouchesNothing)
{
    const NotInstalledCase& c = GetParam();
    if (c.key) SetValue("Version", REG_BINARY, VersionBytes(1000));
    if (c.folderValue) SetValue("InstallFolder", REG_SZ, c.folder);
    UpdaterRun run = Run(DialogPress(IDOK));
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 1u);
    EXPECT_FALSE(run.windows[0].isDialog);
    EXPECT_EQ(run.windows[0].caption, caption);
    EXPECT_EQ(run.windows[0].text, notInstalledText);
    EXPECT_EQ(run.windows[0].owner, (HWND)NULL);
    ExpectTargets(false);
}

INSTANTIATE_TEST_SUITE_P(Record, NotInstalledTest,
                         ::testing::Values(NotInstalledCase{"NoKey", false, false, ""},
                                           NotInstalledCase{"NoInstallFolder", true, false, ""},
                                           NotInstalledCase{"EmptyInstallFolder", true, true,
                                                            std::string(1, '\0')}),
                         CaseLabel());

// What the record's version makes the updater show and ask; the dialog is then left
// with 終了, so nothing is touched or recorded.
struct VersionCase {
    const char* label;
    bool present;
    std::string bytes;
    bool asks;
    int answer;
    std::string shown;  // "" when no dialog
};

class VersionTest : public UpdaterExeTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, AsksAndShowsAsTheRecordSays)
{
    const VersionCase& c = GetParam();
    SetRecord(1000);
    if (c.present) SetValue("Version", REG_BINARY, c.bytes);
    else {
        HKEY key;
        RegOpenKeyExA(HKEY_CURRENT_USER, keyPath, 0, KEY_ALL_ACCESS, &key);
        RegDeleteValueA(key, "Version");
        RegCloseKey(key);
    }
    RegistryValue before = ReadValue("Version");
    UpdaterRun run = Run([&c](const SeenWindow& seen, size_t) {
        if (seen.isDialog) PressButton(seen.window, IDCANCEL);
        else AnswerBox(seen.window, c.answer);
    });
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_FALSE(run.timedOut);
    size_t next = 0;
    if (c.asks) {
        ASSERT_GE(run.windows.size(), 1u);
        EXPECT_EQ(run.windows[0].text, questionText);
        EXPECT_EQ(run.windows[0].caption, caption);
        EXPECT_EQ(run.windows[0].owner, (HWND)NULL);
        next = 1;
    }
    if (c.shown.empty()) {
        EXPECT_EQ(run.windows.size(), next);
    } else {
        ASSERT_EQ(run.windows.size(), next + 1);
        EXPECT_TRUE(run.windows[next].isDialog);
        EXPECT_EQ(run.windows[next].caption, caption);
        EXPECT_EQ(run.windows[next].version, c.shown);
    }
    ExpectTargets(false);
    RegistryValue after = ReadValue("Version");
    EXPECT_EQ(after.present, before.present);
    EXPECT_EQ(after.bytes, before.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Record, VersionTest,
    ::testing::Values(VersionCase{"NoVersion", false, "", false, IDOK, "1.000"},
                      VersionCase{"V1009", true, VersionBytes(1009), false, IDOK, "1.009"},
                      VersionCase{"V987", true, VersionBytes(987), false, IDOK, "0.987"},
                      VersionCase{"TwoBytes", true, std::string("\xE7\x03", 2), false, IDOK, "0.999"},
                      VersionCase{"V12345", true, VersionBytes(12345), true, IDOK, "12.345"},
                      VersionCase{"V1010Cancel", true, VersionBytes(1010), true, IDCANCEL, ""},
                      VersionCase{"V5000Ok", true, VersionBytes(5000), true, IDOK, "5.000"}),
    CaseLabel());

TEST_F(UpdaterExeTest, ApplyReplacesEveryFileAndRecords1010EvenOverAHigherVersion)
{
    SetRecord(5000);
    UpdaterRun run = Run(DialogPress(IDOK));
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 3u);  // the question, the dialog, the outcome
    EXPECT_TRUE(run.windows[1].isDialog);
    EXPECT_EQ(run.windows[1].folder, install.substr(0, install.size() - 1));
    EXPECT_EQ(run.windows[2].text, doneText);
    EXPECT_EQ(run.windows[2].caption, caption);
    EXPECT_EQ(run.windows[2].owner, run.windows[1].window);
    ExpectTargets(true);
    ExpectVersionRecord(1010);
}

// A game file held by the running game, first or last: named, then the failure; found
// before any temporary file is written, so every game file keeps its old bytes.
struct HeldCase {
    const char* label;
    int held;
};

class HeldTargetTest : public UpdaterExeTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldTargetTest, IsNamedThenTheFailureIsToldAndNothingChanges)
{
    int held = GetParam().held;
    SetRecord(1000);
    HANDLE game = HoldWithoutSharing(install + fileNames[held]);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    // A leftover temporary file of the first game file, held too: had any temporary file
    // been written, the first one would have failed and been named.
    std::string leftover = install + fileNames[0] + ".update";
    WriteWholeFile(leftover, "left by a killed run");
    HANDLE trap = HoldWithoutSharing(leftover);
    ASSERT_NE(trap, INVALID_HANDLE_VALUE);
    UpdaterRun run = Run(DialogPress(IDOK));
    CloseHandle(game);
    CloseHandle(trap);
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 3u);
    EXPECT_EQ(run.windows[1].caption, "エラー");
    EXPECT_EQ(run.windows[1].text, std::string("ファイルが書き込めません。[") + fileNames[held] + "]");
    EXPECT_EQ(run.windows[1].owner, run.windows[0].window);
    EXPECT_EQ(run.windows[2].text, failedText);
    EXPECT_EQ(run.windows[2].caption, caption);
    EXPECT_EQ(run.windows[2].owner, run.windows[0].window);
    ExpectTargets(false);
    DeleteFileA(leftover.c_str());
    ExpectNoTemporaryFiles(install);
    ExpectVersionRecord(1000);
}

INSTANTIATE_TEST_SUITE_P(Game, HeldTargetTest,
                         ::testing::Values(HeldCase{"First", 0}, HeldCase{"Last", 3}), CaseLabel());

// 終了 once the update has failed, before the dialog has handled its end: the dialog's
// thread is held while the update (a game file held, so it fails after its 1.5 s of tries)
// runs to its end, and 終了 is sent to it meanwhile, so that it comes first when the
// thread is let go. The failure is told all the same.
TEST_F(UpdaterExeTest, StopAfterTheFailureDoesNotHideIt)
{
    SetRecord(1000);
    HANDLE game = HoldWithoutSharing(install + fileNames[FILE_COUNT - 1]);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    bool updateEnded = false;
    UpdaterRun run = Run([&](const SeenWindow& seen, size_t) {
        if (!seen.isDialog) {
            AnswerBox(seen.window, IDOK);
            return;
        }
        std::vector<DWORD> before = ListOtherThreads(seen.window);
        PressButton(seen.window, IDOK);
        // Disabled once the update's thread is started.
        if (!WaitUntil([&] { return !IsWindowEnabled(GetDlgItem(seen.window, IDOK)); }, seen.window))
            return;
        std::vector<HANDLE> dialog = HoldDialog(seen.window);
        std::vector<DWORD> update, now = ListOtherThreads(seen.window);
        for (DWORD id : now)
            if (std::find(before.begin(), before.end(), id) == before.end()) update.push_back(id);
        updateEnded = !update.empty() && WaitForThreadsGone(update);
        SendNotifyMessageW(seen.window, WM_COMMAND, IDCANCEL, 0);
        ReleaseWorkers(dialog);
    });
    CloseHandle(game);
    ASSERT_TRUE(updateEnded) << "the update's thread was not seen to end";
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 3u) << "the failure was not told";
    EXPECT_EQ(run.windows[1].text, std::string("ファイルが書き込めません。[") + fileNames[FILE_COUNT - 1] + "]");
    EXPECT_EQ(run.windows[2].text, failedText);
    ExpectTargets(false);
    ExpectVersionRecord(1000);
}

// Every way of leaving the dialog without applying.
struct LeaveCase {
    const char* label;
    void (*press)(HWND dialog);
};

void PressExit(HWND dialog) { PressButton(dialog, IDCANCEL); }

const LeaveCase leaveCases[] = {{"ExitButton", PressExit}, {"Escape", PressEscape},
                                {"CloseBox", PressCloseBox}};

class LeaveTest : public UpdaterExeTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveTest, TouchesAndRecordsNothing)
{
    SetRecord(1000);
    UpdaterRun run = Run([](const SeenWindow& seen, size_t) { GetParam().press(seen.window); });
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 1u);
    ExpectTargets(false);
    ExpectVersionRecord(1000);
}

INSTANTIATE_TEST_SUITE_P(Dialog, LeaveTest, ::testing::ValuesIn(leaveCases), CaseLabel());

// A big new TESSARAX.exe beside the exe, sparse so that it is made at once: its copy lasts
// long enough to be watched and stopped in its middle.
const ULONGLONG BIG_SOURCE_SIZE = 256ull << 20;

class LiveDialogTest : public UpdaterExeTest {
protected:
    void SetUp() override
    {
        UpdaterExeTest::SetUp();
        ULARGE_INTEGER freeBytes;
        if (GetDiskFreeSpaceExA(folder.path.c_str(), &freeBytes, NULL, NULL) &&
            freeBytes.QuadPart < 2 * BIG_SOURCE_SIZE)
            GTEST_SKIP() << "not enough free disk for the big file's copy";
        MakeSparseFile(updaterFolder + fileNames[0], BIG_SOURCE_SIZE);
        SetRecord(1000);
    }
    std::string BigTemporary() { return install + fileNames[0] + ".update"; }
};

// A position the updater never gives the bar: once the bar shows it, every message posted
// to the dialog before it has been handled.
const int MARK_POSITION = PROGRESS_STEPS + 1;

TEST_F(LiveDialogTest, ProgressBarRisesToItsEndWhileApplyIsDisabled)
{
    SeenBar idle = {}, atTheBox = {}, marked = {};
    std::vector<SeenBar> working;
    UpdaterRun run = Run([&](const SeenWindow& seen, size_t) {
        if (!seen.isDialog) {
            atTheBox = ReadBar(seen.owner);
            // 適用 posted while the box is up: the box's loop hands it to the dialog, which
            // must not start a second update.
            PostMessageW(seen.owner, WM_COMMAND, IDOK, 0);
            HWND bar = GetDlgItem(seen.owner, IDC_PROGRESS);
            SendMessageW(bar, PBM_SETRANGE32, 0, MARK_POSITION);
            PostMessageW(bar, PBM_SETPOS, MARK_POSITION, 0);
            for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(1))
                if ((marked = ReadBar(seen.owner)).position == MARK_POSITION) break;
            ULONGLONG size;
            EXPECT_FALSE(ReadFileSize(BigTemporary(), &size)) << "a second update began";
            AnswerBox(seen.window, IDOK);
            return;
        }
        idle = ReadBar(seen.window);
        PressButton(seen.window, IDOK);
        if (!WaitForFileSize(BigTemporary(), 1, seen.window)) return;
        // A second 適用, as Enter sends it to the disabled button.
        PostMessageW(seen.window, WM_COMMAND, IDOK, 0);
        for (SeenBar bar = ReadBar(seen.window); IsWindowEnabled(seen.window); bar = ReadBar(seen.window))
            working.push_back(bar);
    });
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 2u) << "one apply, one box";
    EXPECT_EQ(run.windows[1].text, doneText);
    EXPECT_TRUE(idle.present);
    EXPECT_FALSE(idle.visible) << "the dialog opens as its template draws it";
    EXPECT_EQ(idle.end, PROGRESS_STEPS);
    ASSERT_FALSE(working.empty());
    int risen = 0;
    for (size_t i = 0; i < working.size(); i++) {
        EXPECT_TRUE(working[i].visible);
        EXPECT_FALSE(working[i].applyEnabled);
        if (i > 0) {
            EXPECT_GE(working[i].position, working[i - 1].position) << "never falls back";
        }
        if (working[i].position > 0 && working[i].position < working[i].end) risen++;
    }
    EXPECT_GT(risen, 0) << "seen between its ends";
    EXPECT_EQ(atTheBox.position, PROGRESS_STEPS) << "at its end when the update is done";
    EXPECT_FALSE(atTheBox.applyEnabled) << "disabled to the end of the dialog";
    EXPECT_EQ(marked.position, MARK_POSITION);
    EXPECT_FALSE(marked.applyEnabled);
    ExpectNoTemporaryFiles(install);
    ExpectVersionRecord(1010);
}

// 終了, Escape and the close box while the new files are written, with the update held
// still (its threads suspended) once its first temporary file exists and is not yet whole:
// the window goes at once, although the worker cannot move; the process lives on, holding
// the single-copy mutex, until the worker, let go, has removed what it wrote. Nothing
// changes, nothing is recorded, no box.
class StopWhileCopyingTest : public LiveDialogTest,
                             public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(StopWhileCopyingTest, WindowGoesAtOnceAndNothingChanges)
{
    ULONGLONG heldAt = 0;
    bool heldExists = false, gone = false, leftWhileGone = false;
    UpdaterRun second = {};
    UpdaterRun run = Run([&](const SeenWindow& seen, size_t) {
        if (!seen.isDialog) {
            AnswerBox(seen.window, IDOK);
            return;
        }
        PressButton(seen.window, IDOK);
        if (!WaitForFileSize(BigTemporary(), 1, seen.window)) return;
        std::vector<HANDLE> held = HoldWorkers(seen.window);
        heldExists = ReadFileSize(BigTemporary(), &heldAt);
        GetParam().press(seen.window);
        gone = WaitForWindowGone(seen.window);
        ULONGLONG size;
        leftWhileGone = ReadFileSize(BigTemporary(), &size);
        second = Run(DialogPress(IDOK));
        ReleaseWorkers(held);
    });
    ASSERT_TRUE(heldExists && heldAt < BIG_SOURCE_SIZE)
        << "held with " << heldAt << " bytes written, not in the middle of the copy";
    EXPECT_TRUE(gone) << "the window waited for the worker";
    EXPECT_TRUE(leftWhileGone) << "the held worker cannot have removed its file yet";
    EXPECT_TRUE(second.started);
    EXPECT_TRUE(second.windows.empty()) << "a second copy while the first cleans up";
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.windows.size(), 1u) << "no box";
    ExpectTargets(false);
    ExpectNoTemporaryFiles(install);
    ExpectVersionRecord(1000);
}

INSTANTIATE_TEST_SUITE_P(Dialog, StopWhileCopyingTest, ::testing::ValuesIn(leaveCases), CaseLabel());

TEST_F(UpdaterExeTest, KeyRemovedWhileTheDialogIsOpenGivesRegistryError)
{
    SetRecord(1000);
    UpdaterRun run = Run([](const SeenWindow& seen, size_t) {
        if (seen.isDialog) {
            RegDeleteKeyA(HKEY_CURRENT_USER, keyPath);
            PressButton(seen.window, IDOK);
        } else {
            AnswerBox(seen.window, IDOK);
        }
    });
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 3u);
    EXPECT_EQ(run.windows[1].text, doneText);
    EXPECT_EQ(run.windows[2].text, "レジストリエラー");
    EXPECT_EQ(run.windows[2].caption, caption);
    EXPECT_EQ(run.windows[2].owner, (HWND)NULL);
    ExpectTargets(true);
    HKEY key;
    EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key), ERROR_SUCCESS)
        << "the updater must not create the record";
}

TEST_F(UpdaterExeTest, DataBesideTheExeIsUsedWhateverTheWorkingFolder)
{
    SetRecord(1000);
    // The install folder as working directory: its own files must not count as the data.
    UpdaterRun run = RunUpdaterExe(exe, install, DialogPress(IDOK));
    ASSERT_EQ(run.windows.size(), 2u);
    EXPECT_EQ(run.windows[1].text, doneText);
    ExpectTargets(true);
    ExpectVersionRecord(1010);
}

TEST_F(UpdaterExeTest, UpdaterCopiedIntoTheInstallFolderStillUpdates)
{
    // A player's shortcut: the exe and the archive dropped into the game's folder, where
    // each old game file has the name of a loose source.
    InstallUpdater(install);
    for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < FILE_COUNT; i++) entries.push_back({fileNames[i], NewBytes(i)});
    WriteWholeFile(install + "UpdateData.dat", MakeArchiveBytes(entries));
    SetRecord(1000);
    UpdaterRun run = Run(DialogPress(IDOK));
    ASSERT_EQ(run.windows.size(), 2u);
    EXPECT_EQ(run.windows[1].text, doneText);
    ExpectTargets(true);
    ExpectVersionRecord(1010);
}

TEST_F(UpdaterExeTest, JapaneseFoldersWorkAndAreShownUnchanged)
{
    // "ソ" and "表" end in the byte 0x5C, which is not a separator there, also in the
    // exe's own name.
    InstallUpdater(MakeSubfolder(folder, "アップデート表ソ"), "更新表.exe");
    std::string game = MakeSubfolder(folder, "ゲーム");
    install = MakeSubfolder(ScratchFolder{game}, "ソフト表");
    for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
    SetRecord(1000);
    UpdaterRun run = Run(DialogPress(IDOK));
    ASSERT_EQ(run.windows.size(), 2u);
    EXPECT_EQ(run.windows[0].folder, install.substr(0, install.size() - 1));
    EXPECT_EQ(run.windows[1].text, doneText);
    ExpectTargets(true);
}

TEST_F(UpdaterExeTest, InstallFolderOf260BytesWithoutTerminatorIsShownWhole)
{
    std::string full(260, 'x');
    full.replace(0, 3, "C:\\");
    SetValue("InstallFolder", REG_BINARY, full);
    UpdaterRun run = Run(DialogPress(IDCANCEL));
    ASSERT_EQ(run.windows.size(), 1u);
    EXPECT_EQ(run.windows[0].folder, full);
}

TEST_F(UpdaterExeTest, SecondCopyEndsSilentlyWhileTheFirstIsOpen)
{
    SetRecord(1000);
    SeenWindow first;
    HANDLE firstCopy = StartUpdaterExe(exe, updaterFolder, &first);
    ASSERT_TRUE(firstCopy);
    UpdaterRun second = Run(DialogPress(IDOK));
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_TRUE(second.windows.empty());
    PressButton(first.window, IDCANCEL);
    EXPECT_EQ(WaitForSingleObject(firstCopy, 10000), WAIT_OBJECT_0);
    CloseHandle(firstCopy);
    ExpectTargets(false);
}

}  // namespace
