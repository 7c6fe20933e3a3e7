// The file replacement on real files under Wine: what each target holds afterwards, the
// outcome and the fault it reports, the progress it counts, a stop, and that no temporary
// file is left; also for a file that comes as a delta.
#include "app/profile.h"
#include "apply/apply_update.h"
#include "apply/segment_threads.h"
#include "archive_bytes.h"
#include "case_label.h"
#include "delta_entry.h"
#include "game_files.h"
#include "portable_files.h"
#include "delta_bytes.h"

#include <gtest/gtest.h>

#include <string.h>

#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

std::string OldBytes(int i) { return std::string("old ") + fileNames[i]; }
// Big enough that the copy takes several pieces of the buffer.
std::string NewBytes(int i)
{
    std::string bytes(COPY_BUFFER_SIZE * 2 + 1000 * i + 7, '\0');
    for (size_t k = 0; k < bytes.size(); k++) bytes[k] = (char)(k * 31 + i);
    return bytes;
}

HANDLE Hold(const std::string& path, DWORD share)
{
    return CreateFileA(path.c_str(), GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
}

class ApplyUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
    }
    void TearDown() override { RemoveScratchFolder(folder); }

    void PutLoose(int i, const std::string& bytes) { WriteWholeFile(data + fileNames[i], bytes); }
    void PutArchive(const std::vector<int>& files)
    {
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i : files) entries.push_back({fileNames[i], NewBytes(i)});
        WriteWholeFile(data + "UpdateData.dat", MakeArchiveBytes(entries));
    }

    ApplyResult Apply(const std::string& installFolder)
    {
        task = ApplyTask{};
        task.fault = FAULT_SOURCE_MISSING;
        task.state = stopBeforeStart ? APPLY_STOP_ASKED : APPLY_WORKING;
        return ApplyUpdate(&task, installFolder.c_str(), data.c_str());
    }
    ApplyResult Apply() { return Apply(install.substr(0, install.size() - 1)); }

    // "new" for the files before `firstOld`, "old" from there on, byte for byte.
    void ExpectTargets(int firstOld)
    {
        for (int i = 0; i < FILE_COUNT; i++) {
            std::string want = i < firstOld ? NewBytes(i) : OldBytes(i);
            EXPECT_TRUE(FileHolds(install + fileNames[i], want))
                << fileNames[i] << " should hold its " << (i < firstOld ? "new" : "old") << " bytes";
        }
        ExpectNoTemporaryFiles(install);
    }
    // The progress counted every new byte of all four files, and reached its end.
    void ExpectAllNewBytesCounted(const char* what)
    {
        ULONGLONG total = 0, done, counted;
        for (int i = 0; i < FILE_COUNT; i++) total += NewBytes(i).size();
        ReadApplyProgress(&task, &done, &counted);
        EXPECT_EQ(counted, total) << what;
        EXPECT_EQ(done, total) << "the progress reaches its end";
    }
    // The failure the user is owed, which a stop coming after it can no longer hide.
    void ExpectFault(FileFault fault, const std::string& name)
    {
        EXPECT_EQ(task.fault, fault);
        EXPECT_EQ(task.failedName ? task.failedName : "(none)", name);
        EXPECT_FALSE(AskApplyStop(&task)) << "a stop taken after the failure";
    }

    ScratchFolder folder = MakeScratchFolder();
    std::string install = MakeSubfolder(folder, "game");
    std::string data = MakeSubfolder(folder, "data");
    ApplyTask task = {};
    bool stopBeforeStart = false;
};

// Where each file's new bytes come from: loose, or the archive.
struct SourceCase {
    const char* label;
    std::vector<int> loose;
    std::vector<int> archived;
};

class ApplySourcesTest : public ApplyUpdateTest,
                         public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ApplySourcesTest, ReplacesEveryTargetWithItsNewBytes)
{
    for (int i : GetParam().loose) PutLoose(i, NewBytes(i));
    if (!GetParam().archived.empty()) PutArchive(GetParam().archived);
    EXPECT_EQ(Apply(), APPLY_DONE);
    ExpectTargets(FILE_COUNT);
    ExpectAllNewBytesCounted("the bytes of all four files");
}

INSTANTIATE_TEST_SUITE_P(Sources, ApplySourcesTest,
                         ::testing::Values(SourceCase{"AllLoose", {0, 1, 2, 3}, {}},
                                           SourceCase{"OnlyArchive", {}, {0, 1, 2, 3}},
                                           SourceCase{"Mixed", {1, 3}, {0, 2}}),
                         CaseLabel());

TEST_F(ApplyUpdateTest, EmptyLooseSourceGivesEmptyTargetAndTrailingBackslashWorks)
{
    PutArchive({0, 2, 3});
    PutLoose(1, "");
    EXPECT_EQ(Apply(install), APPLY_DONE) << "an install folder ending in a backslash";
    EXPECT_EQ(ReadWholeFile(install + "archive.ini"), "");
    EXPECT_TRUE(ReadWholeFile(install + "Instdata.pak") == NewBytes(3));
    ExpectNoTemporaryFiles(install);
}

TEST_F(ApplyUpdateTest, LeftoverTemporaryFileFromAKilledRunDoesNotBlock)
{
    PutArchive({0, 1, 2, 3});
    WriteWholeFile(install + "archive.ini" + temporarySuffix, "half-written");
    EXPECT_EQ(Apply(), APPLY_DONE);
    ExpectTargets(FILE_COUNT);
}

// What a run killed while it replaced the targets leaves of one file: its backup as a
// second name of the old target (killed before its rename), the old bytes beside the new
// target (killed after it), or beside a target the disk lost the new bytes of (a power cut
// after a rename the flush had not come before); a backup copy cut short. The next run
// finishes, and leaves no backup. For a delta, the old bytes are its base.
struct KilledReplace {
    const char* label;
    int file;
    bool asDelta;
    bool linked;             // the backup is a second name of the old target
    std::string target;      // else the target's bytes, with the old ones as its backup
    std::string backupCopy;  // a backup copy left under its temporary name
};

class ApplyAfterAKilledReplaceTest : public ApplyUpdateTest,
                                     public ::testing::WithParamInterface<KilledReplace> {};

TEST_P(ApplyAfterAKilledReplaceTest, FinishesAndRemovesTheBackup)
{
    const KilledReplace& c = GetParam();
    std::string target = install + fileNames[c.file], backup = target + backupSuffix;
    if (c.linked) {
        ASSERT_TRUE(CreateHardLinkA(backup.c_str(), target.c_str(), NULL));
    } else if (c.backupCopy.empty()) {
        WriteWholeFile(backup, OldBytes(c.file));
        WriteWholeFile(target, c.target);
    } else {
        WriteWholeFile(backup + temporarySuffix, c.backupCopy);
    }
    if (c.asDelta) {
        for (int i = 0; i < FILE_COUNT; i++)
            if (i != c.file) PutLoose(i, NewBytes(i));
        std::string result = NewBytes(c.file);
        std::string body = StoredBody(result);
        WriteWholeFile(data + "UpdateData.dat",
                       MakeArchiveBytes({{std::string(fileNames[c.file]) + ".delta",
                                          MakeDeltaEntry(OldBytes(c.file), result, body)}}));
    } else {
        PutArchive({0, 1, 2, 3});
    }
    EXPECT_EQ(Apply(), APPLY_DONE);
    ExpectTargets(FILE_COUNT);
}

INSTANTIATE_TEST_SUITE_P(
    Killed, ApplyAfterAKilledReplaceTest,
    ::testing::Values(KilledReplace{"BeforeTheRename", 1, false, true, "", ""},
                      KilledReplace{"AfterTheRename", 1, false, false, NewBytes(1), ""},
                      KilledReplace{"DeltaAfterTheRename", 3, true, false, NewBytes(3), ""},
                      KilledReplace{"DeltaEmptyTargetBesideItsBackup", 3, true, false, "", ""},
                      KilledReplace{"DeltaTargetCutShortBesideItsBackup", 3, true, false,
                                    NewBytes(3).substr(0, COPY_BUFFER_SIZE), ""},
                      KilledReplace{"BackupCopyCutShort", 1, false, false, "", "old"}),
    CaseLabel());

TEST_F(ApplyUpdateTest, DataInTheInstallFolderNeverTakesAGameFileAsItsOwnUpdate)
{
    data = install;
    PutArchive({0, 1, 2, 3});
    EXPECT_EQ(Apply(), APPLY_DONE);
    ExpectTargets(FILE_COUNT);
    WriteWholeFile(install + "UpdateData.dat", MakeArchiveBytes({{fileNames[0], NewBytes(0)}}));
    EXPECT_EQ(Apply(), APPLY_FAILED) << "the old archive.ini is no update for itself";
    ExpectFault(FAULT_SOURCE_MISSING, "archive.ini");
}

TEST_F(ApplyUpdateTest, ProfileWithNoFilesSucceedsAtOnce)
{
    static const char* const none[] = {NULL};
    const UpdateProfile empty = {"m", "c", none, "UpdateData.dat", NULL};
    EXPECT_EQ(ApplyProfileUpdate(&empty, &task, "Z:\\no such folder", "Z:\\nor this\\"), APPLY_DONE);
}

// Failures found before any target is touched: every target keeps its old bytes.
struct EarlyFailure {
    const char* label;
    std::vector<int> archived;
    size_t cutFromArchive;         // bytes taken off the archive's end
    std::string installFolderTail;  // appended to the install folder
    FileFault fault;
    const char* name;
};

class ApplyEarlyFailureTest : public ApplyUpdateTest,
                              public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(ApplyEarlyFailureTest, ChangesNothingAndNamesTheFile)
{
    const EarlyFailure& c = GetParam();
    PutArchive(c.archived);
    std::string archive = ReadWholeFile(data + "UpdateData.dat");
    WriteWholeFile(data + "UpdateData.dat", archive.substr(0, archive.size() - c.cutFromArchive));
    EXPECT_EQ(Apply(install + c.installFolderTail), APPLY_FAILED);
    ExpectFault(c.fault, c.name);
    ExpectTargets(0);
}

INSTANTIATE_TEST_SUITE_P(
    Early, ApplyEarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"SourceMissing", {0, 1, 2}, 0, "", FAULT_SOURCE_MISSING, "Instdata.pak"},
        EarlyFailure{"ArchiveCutShort", {0, 1, 2, 3}, 1, "", FAULT_SOURCE_DAMAGED, "Instdata.pak"},
        EarlyFailure{"FolderMissing", {0, 1, 2, 3}, 0, "gone", FAULT_CANNOT_WRITE, "TESSARAX.exe"},
        EarlyFailure{"PathPastMaxPath", {0, 1, 2, 3}, 0, std::string(250, 'x'), FAULT_CANNOT_WRITE,
                     "TESSARAX.exe"}),
    CaseLabel());

// A target held open (the running game): found before anything is written, so every
// target keeps its old bytes, whichever it is and however it shares.
struct HeldCase {
    const char* label;
    int held;
    DWORD share;  // the holder's sharing
};

class ApplyHeldTest : public ApplyUpdateTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(ApplyHeldTest, IsFoundBeforeAnythingIsWritten)
{
    const HeldCase& c = GetParam();
    PutArchive({0, 1, 2, 3});
    HANDLE holder = Hold(install + fileNames[c.held], c.share);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Apply(), APPLY_FAILED);
    CloseHandle(holder);
    ExpectFault(FAULT_CANNOT_WRITE, fileNames[c.held]);
    EXPECT_EQ(task.done, 0) << "no byte of a temporary file was written";
    ExpectTargets(0);
}

INSTANTIATE_TEST_SUITE_P(
    Held, ApplyHeldTest,
    ::testing::Values(HeldCase{"First", 0, 0}, HeldCase{"Third", 2, 0}, HeldCase{"Last", 3, 0},
                      HeldCase{"LastSharingReads", 3, FILE_SHARE_READ},
                      // Writing is allowed, but the rename over it would need DELETE shared.
                      HeldCase{"LastSharingAllButDelete", 3, FILE_SHARE_READ | FILE_SHARE_WRITE}),
    CaseLabel());

TEST_F(ApplyUpdateTest, TargetThatIsAFolderIsFoundBeforeAnythingIsWritten)
{
    PutArchive({0, 1, 2, 3});
    DeleteFileA((install + "archive.ini").c_str());
    ASSERT_TRUE(CreateDirectoryA((install + "archive.ini").c_str(), NULL));
    EXPECT_EQ(Apply(), APPLY_FAILED);
    ExpectFault(FAULT_CANNOT_WRITE, "archive.ini");
    EXPECT_EQ(ReadWholeFile(install + "TESSARAX.exe"), OldBytes(0));
    EXPECT_EQ(ReadWholeFile(install + "Instdata.pak"), OldBytes(3));
    ExpectNoTemporaryFiles(install);
}

TEST_F(ApplyUpdateTest, TargetHeldForAMomentIsRetried)
{
    PutArchive({0, 1, 2, 3});
    HANDLE holder = HoldWithoutSharing(install + "extendZTX101.dat");
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::thread scanner([holder] {
        Sleep(400);
        CloseHandle(holder);
    });
    EXPECT_EQ(Apply(), APPLY_DONE);
    scanner.join();
    ExpectTargets(FILE_COUNT);
}

// T: is a small disk mounted for the tests (tests/small-disk.sh); it holds the first
// temporary files but not all of them.
TEST_F(ApplyUpdateTest, DiskThatFillsUpChangesNothing)
{
    ULARGE_INTEGER freeBytes;
    if (!GetDiskFreeSpaceExA("T:\\", &freeBytes, NULL, NULL) || freeBytes.QuadPart > (16u << 20))
        GTEST_SKIP() << "no small disk at T: (mounting a tmpfs was not allowed)";
    std::string smallInstall = "T:\\game\\";
    RemoveScratchFolder(ScratchFolder{smallInstall});
    ASSERT_TRUE(CreateDirectoryA("T:\\game", NULL));
    std::swap(install, smallInstall);
    for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
    ASSERT_TRUE(GetDiskFreeSpaceExA("T:\\", &freeBytes, NULL, NULL));
    // Two of the new files fit, the third does not.
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < FILE_COUNT; i++)
        entries.push_back({fileNames[i], std::string(freeBytes.QuadPart * 2 / 5, (char)i)});
    WriteWholeFile(data + "UpdateData.dat", MakeArchiveBytes(entries));
    EXPECT_EQ(Apply(), APPLY_FAILED);
    ExpectFault(FAULT_CANNOT_WRITE, "extendZTX101.dat");
    for (int i = 0; i < FILE_COUNT; i++)
        EXPECT_EQ(ReadWholeFile(install + fileNames[i]), OldBytes(i)) << fileNames[i];
    ExpectNoTemporaryFiles(install);
    RemoveScratchFolder(ScratchFolder{install});
    std::swap(install, smallInstall);
}

// A stop before the start, also while a held target is being waited for: nothing
// changes and no temporary file is left.
class ApplyEarlyStopTest : public ApplyUpdateTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(ApplyEarlyStopTest, ChangesNothing)
{
    PutArchive({0, 1, 2, 3});
    stopBeforeStart = true;
    int held = GetParam().held;
    HANDLE holder = held < 0 ? INVALID_HANDLE_VALUE : HoldWithoutSharing(install + fileNames[held]);
    EXPECT_EQ(Apply(), APPLY_STOPPED);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    EXPECT_EQ(task.done, 0);
    ExpectTargets(0);
}

INSTANTIATE_TEST_SUITE_P(Stop, ApplyEarlyStopTest,
                         ::testing::Values(HeldCase{"BeforeTheStart", -1, 0},
                                           HeldCase{"WhileAHeldTargetIsWaitedFor", 2, 0}),
                         CaseLabel());

// Each source a big sparse file, so that every state below lasts long enough to be seen
// from the counters and held there.
const ULONGLONG BIG_SOURCE_SIZE = 128ull << 20;

// The replace step on this disk and on a FAT disk (F:, tests/small-disk.sh), which has no
// hard links, so the old files are copied aside. With the last temporary file held from the
// start by a handle that shares only writing (the update writes it, but cannot rename it),
// the last rename fails: every target replaced before it gets its old bytes back.
struct ReplaceCase {
    const char* label;
    bool onFat;
    bool lastRenameFails;
};

class ApplyReplaceTest : public ApplyUpdateTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ApplyReplaceTest, LeavesAllNewOrAllOld)
{
    const ReplaceCase& c = GetParam();
    if (c.onFat) {
        if (GetFileAttributesA("F:\\") == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no FAT disk at F: (mounting one through fusefat was not possible)";
        install = "F:\\game\\";
        RemoveScratchFolder(ScratchFolder{install});
        ASSERT_TRUE(CreateDirectoryA("F:\\game", NULL));
        for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
        ASSERT_FALSE(CreateHardLinkA((install + "link").c_str(), (install + fileNames[0]).c_str(), NULL))
            << "F: makes hard links";
    }
    PutArchive({0, 1, 2, 3});
    std::string last = install + fileNames[FILE_COUNT - 1] + temporarySuffix;
    HANDLE scanner = INVALID_HANDLE_VALUE;
    if (c.lastRenameFails) {
        WriteWholeFile(last, "");
        scanner = CreateFileA(last.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    }
    ApplyResult result = Apply();
    if (c.lastRenameFails) {
        CloseHandle(scanner);
        // Held, it could not be removed; the next run writes it anew.
        DeleteFileA(last.c_str());
        EXPECT_EQ(result, APPLY_FAILED);
        ExpectFault(FAULT_CANNOT_WRITE, fileNames[FILE_COUNT - 1]);
        EXPECT_EQ(task.unrestoredName, nullptr);
    } else {
        EXPECT_EQ(result, APPLY_DONE);
    }
    ExpectTargets(c.lastRenameFails ? 0 : FILE_COUNT);
    if (c.onFat) RemoveScratchFolder(ScratchFolder{install});
}

INSTANTIATE_TEST_SUITE_P(Replace, ApplyReplaceTest,
                         ::testing::Values(ReplaceCase{"LastRenameFails", false, true},
                                           ReplaceCase{"OnFat", true, false},
                                           ReplaceCase{"LastRenameFailsOnFat", true, true}),
                         CaseLabel());

// A stop while the new files are written, asked while the updating thread is held
// (suspended) at a state its counters show: after the first piece, in the second file, or
// with every byte written (the last flushes). The copy's speed does not matter: the state
// is checked while the thread is held. The stop comes at the next piece; nothing changes
// and no temporary file is left.
struct StopCase {
    const char* label;
    ULONGLONG stopAt;  // bytes written when the update is held; ~0: all of them
    bool delta;        // Instdata.pak as a delta entry, whose result is decoded
};

// A delta from Instdata.pak's old bytes to BIG_SOURCE_SIZE zero bytes, in segments of the
// packer's length (decoded on several threads where the processors allow): decoding it
// writes as much as copying a big source.
std::string BigDeltaEntry(const std::string& base)
{
    const std::string zeros(DELTA_SEGMENT_LENGTH, '\0');
    const std::string segment = SegmentBytes(DELTA_SEGMENT_LENGTH, {Entry(0, 0, DELTA_SEGMENT_LENGTH), "", "", zeros});
    std::string body;
    for (size_t at = 0; at < BIG_SOURCE_SIZE; at += DELTA_SEGMENT_LENGTH) body += segment;
    return MakeDeltaEntry(base, std::string(BIG_SOURCE_SIZE, '\0'), body);
}

class ApplyStopTest : public ApplyUpdateTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override
    {
        ApplyUpdateTest::SetUp();
        ULARGE_INTEGER freeBytes;
        if (GetDiskFreeSpaceExA(folder.path.c_str(), &freeBytes, NULL, NULL) &&
            freeBytes.QuadPart < 2 * FILE_COUNT * BIG_SOURCE_SIZE)
            GTEST_SKIP() << "not enough free disk for the big files' copies";
        for (int i = 0; i < FILE_COUNT; i++) MakeSparseFile(data + fileNames[i], BIG_SOURCE_SIZE);
        if (GetParam().delta) {
            DeleteFileA((data + fileNames[3]).c_str());
            WriteWholeFile(data + "UpdateData.dat",
                           MakeArchiveBytes({{"Instdata.pak.delta", BigDeltaEntry(OldBytes(3))}}));
        }
    }

    static DWORD WINAPI RunApply(LPVOID test)
    {
        ApplyStopTest* self = (ApplyStopTest*)test;
        self->result = self->Apply();
        return 0;
    }

    ApplyResult result = APPLY_DONE;
};

TEST_P(ApplyStopTest, StopsAtTheNextPieceAndChangesNothing)
{
    // A delta's base counts too: it is read whole and hashed before anything is written.
    const ULONGLONG total = FILE_COUNT * BIG_SOURCE_SIZE + (GetParam().delta ? OldBytes(3).size() : 0);
    const ULONGLONG stopAt = GetParam().stopAt == ~0ull ? total : GetParam().stopAt;
    HANDLE thread = CreateThread(NULL, 0, RunApply, this, 0, NULL);
    ASSERT_TRUE(thread);
    ULONGLONG done = 0, counted = 0;
    while (done < stopAt && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT)
        ReadApplyProgress(&task, &done, &counted);
    SuspendThread(thread);
    ULONGLONG heldAt;
    ReadApplyProgress(&task, &heldAt, &counted);
    bool taken = AskApplyStop(&task);
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ASSERT_TRUE(heldAt >= stopAt && (heldAt < total || stopAt == total))
        << "held at " << heldAt << " bytes, past the state wanted (" << stopAt << ")";
    EXPECT_TRUE(taken) << "the targets were already being replaced";
    EXPECT_EQ(result, APPLY_STOPPED);
    ReadApplyProgress(&task, &done, &counted);
    EXPECT_LE(done, heldAt + COPY_BUFFER_SIZE) << "at most the piece under way is written";
    ExpectTargets(0);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, ApplyStopTest,
    ::testing::Values(StopCase{"AfterTheFirstPiece", COPY_BUFFER_SIZE, false},
                      StopCase{"InTheSecondFile", BIG_SOURCE_SIZE + COPY_BUFFER_SIZE, false},
                      StopCase{"WithEveryByteWritten", ~0ull, false},
                      StopCase{"InADeltasResult", 3 * BIG_SOURCE_SIZE + COPY_BUFFER_SIZE, true},
                      StopCase{"WithADeltasResultWritten", ~0ull, true}),
    CaseLabel());

// Instdata.pak as a delta entry of new bytes alone: the progress counts the
// base's check and the result's size, and every file is replaced.
TEST_F(ApplyUpdateTest, DeltaResultIsCountedAndInstalled)
{
    const std::string result = NewBytes(3);
    for (int i = 0; i < 3; i++) PutLoose(i, NewBytes(i));
    std::string body = StoredBody(result);
    WriteWholeFile(data + "UpdateData.dat",
                   MakeArchiveBytes({{"Instdata.pak.delta", MakeDeltaEntry(OldBytes(3), result, body)}}));
    EXPECT_EQ(Apply(), APPLY_DONE);
    ExpectTargets(FILE_COUNT);
    ULONGLONG total = OldBytes(3).size(), done, counted;
    for (int i = 0; i < FILE_COUNT; i++) total += NewBytes(i).size();
    ReadApplyProgress(&task, &done, &counted);
    EXPECT_EQ(counted, total) << "the base's bytes and the result's, not the delta's";
    EXPECT_EQ(done, total) << "the progress reaches its end";
}

// A delta whose game file is not its base, or that is damaged: the fault is told, nothing
// changes. A game file already the delta's result is left as it is.
// The progress stands where the work stopped: past the base's check, the files before and
// the damaged result's bytes but its last piece (counted once the result is found right);
// at the start for a game file of another size (never
// read); at its end for one already the result, whose write is not needed.
struct DeltaFaultCase {
    const char* label;
    std::string installed;  // Instdata.pak in the game's folder
    bool damaged;           // the delta's first added byte changed: its result is not the header's
    ApplyResult result;
    FileFault fault;
    bool checked;           // the base is checked and the result written: counted but its last piece
};

class ApplyDeltaFaultTest : public ApplyUpdateTest, public ::testing::WithParamInterface<DeltaFaultCase> {};

TEST_P(ApplyDeltaFaultTest, IsToldAndChangesNothing)
{
    const DeltaFaultCase& c = GetParam();
    const std::string result = NewBytes(3);
    for (int i = 0; i < 3; i++) PutLoose(i, NewBytes(i));
    WriteWholeFile(install + fileNames[3], c.installed);
    std::string body = StoredBody(c.damaged ? "x" + result.substr(1) : result);
    WriteWholeFile(data + "UpdateData.dat",
                   MakeArchiveBytes({{"Instdata.pak.delta", MakeDeltaEntry(OldBytes(3), result, body)}}));
    EXPECT_EQ(Apply(), c.result);
    if (c.result == APPLY_FAILED) {
        ExpectFault(c.fault, "Instdata.pak");
        for (int i = 0; i < 3; i++) EXPECT_EQ(ReadWholeFile(install + fileNames[i]), OldBytes(i));
    }
    EXPECT_TRUE(ReadWholeFile(install + fileNames[3]) == c.installed) << "Instdata.pak changed";
    ExpectNoTemporaryFiles(install);
    ULONGLONG firstThree = 0, done, total;
    for (int i = 0; i < 3; i++) firstThree += NewBytes(i).size();
    ReadApplyProgress(&task, &done, &total);
    EXPECT_EQ(total, firstThree + OldBytes(3).size() + result.size());
    const ULONGLONG lastPiece = (result.size() - 1) % COPY_BUFFER_SIZE + 1;
    EXPECT_EQ(done, c.result == APPLY_DONE ? total : c.checked ? total - lastPiece : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Delta, ApplyDeltaFaultTest,
    ::testing::Values(DeltaFaultCase{"NotItsBase", "modded", false, APPLY_FAILED, FAULT_BASE_DIFFERS, false},
                      DeltaFaultCase{"ResultNotTheHeaders", OldBytes(3), true, APPLY_FAILED, FAULT_SOURCE_DAMAGED, true},
                      DeltaFaultCase{"AlreadyTheResult", NewBytes(3), false, APPLY_DONE, FAULT_SOURCE_MISSING, false}),
    CaseLabel());

// A delta's base of several pieces, the last one short, checked while its result is
// written: a change in its very last byte is found, the result is not counted, and a stop
// asked before its check ends the update.
struct BigBaseCase {
    const char* label;
    bool lastByteModded;
    bool stopFirst;
    ApplyResult result;
};

class ApplyDeltaBigBaseTest : public ApplyUpdateTest, public ::testing::WithParamInterface<BigBaseCase> {};

TEST_P(ApplyDeltaBigBaseTest, ChecksEveryByteOfTheBase)
{
    const BigBaseCase& c = GetParam();
    const std::string base(5 * COPY_BUFFER_SIZE + 7, 'b'), result = NewBytes(3);
    std::string installed = base;
    if (c.lastByteModded) installed.back() = 'm';
    for (int i = 0; i < 3; i++) PutLoose(i, NewBytes(i));
    WriteWholeFile(install + fileNames[3], installed);
    std::string body = StoredBody(result);
    WriteWholeFile(data + "UpdateData.dat",
                   MakeArchiveBytes({{"Instdata.pak.delta", MakeDeltaEntry(base, result, body)}}));
    stopBeforeStart = c.stopFirst;
    EXPECT_EQ(Apply(), c.result);
    if (c.result == APPLY_FAILED) {
        ExpectFault(FAULT_BASE_DIFFERS, "Instdata.pak");
        ULONGLONG done, total;
        ReadApplyProgress(&task, &done, &total);
        ULONGLONG firstThree = 0;
        for (int i = 0; i < 3; i++) firstThree += NewBytes(i).size();
        const ULONGLONG lastPiece = (result.size() - 1) % COPY_BUFFER_SIZE + 1;
        EXPECT_EQ(done, firstThree + installed.size() + result.size() - lastPiece)
            << "the check counts as it reads, and the result but its last piece; the files before it were written";
    }
    if (c.result == APPLY_DONE) {
        ExpectTargets(FILE_COUNT);
        return;
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(ReadWholeFile(install + fileNames[i]), OldBytes(i));
    EXPECT_TRUE(ReadWholeFile(install + fileNames[3]) == installed) << "Instdata.pak changed";
    ExpectNoTemporaryFiles(install);
}

INSTANTIATE_TEST_SUITE_P(Delta, ApplyDeltaBigBaseTest,
                         ::testing::Values(BigBaseCase{"Installed", false, false, APPLY_DONE},
                                           BigBaseCase{"LastByteModded", true, false, APPLY_FAILED},
                                           BigBaseCase{"StoppedFirst", false, true, APPLY_STOPPED}),
                         CaseLabel());

// An update pinned to the four new files (their sizes, XXH3-128 and BLAKE3 taken here): it
// installs them, or, when one is not its pin's, names that one once all are written and
// renames nothing. The progress reaches its end only when every file is right: each
// file's last piece counts once the hash threads have found them all right.
struct PinnedCase {
    const char* label;
    int damaged;    // the file given with one byte flipped, or -1
    size_t flipAt;  // that byte, from the file's end
};

// Applies the update under a profile pinned to the new files: each pin's BLAKE3 is of the
// file's new bytes, its size and XXH3-128 too, but for file `other`'s: those of `xxh3Of`.
class ApplyPinnedUpdateTest : public ApplyUpdateTest {
protected:
    ApplyResult ApplyPinned(int other, const std::string& xxh3Of)
    {
        for (int i = 0; i < FILE_COUNT; i++) {
            std::string bytes = i == other ? xxh3Of : NewBytes(i);
            pins[i].name = fileNames[i];
            pins[i].size = (DWORD)bytes.size();
            XXH128_canonical_t canonical;
            XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
            memcpy(pins[i].xxh3, canonical.digest, sizeof pins[i].xxh3);
            DigestWholeBytes((const unsigned char*)NewBytes(i).data(), NewBytes(i).size(), pins[i].blake3);
        }
        UpdateProfile pinned = updateProfile;
        pinned.releasePins = pins;
        task = ApplyTask{};
        task.state = APPLY_WORKING;
        return ApplyProfileUpdate(&pinned, &task, install.substr(0, install.size() - 1).c_str(), data.c_str());
    }

    ReleasePin pins[FILE_COUNT + 1] = {};
};

class ApplyPinnedTest : public ApplyPinnedUpdateTest, public ::testing::WithParamInterface<PinnedCase> {};

TEST_P(ApplyPinnedTest, InstallsTheReleaseOrNamesTheFileThatIsNot)
{
    const PinnedCase& c = GetParam();
    ULONGLONG total = 0, lastPieces = 0;
    std::vector<std::pair<std::string, std::string>> entries;  // the even files, archived
    for (int i = 0; i < FILE_COUNT; i++) {
        std::string bytes = NewBytes(i);
        if (i == c.damaged) bytes[bytes.size() - 1 - c.flipAt] ^= 0x01;
        if (i % 2) PutLoose(i, bytes);
        else entries.push_back({fileNames[i], bytes});
        total += bytes.size();
        lastPieces += (bytes.size() - 1) % COPY_BUFFER_SIZE + 1;
    }
    WriteWholeFile(data + "UpdateData.dat", MakeArchiveBytes(entries));
    ApplyResult result = ApplyPinned(-1, "");
    ULONGLONG done, counted;
    ReadApplyProgress(&task, &done, &counted);
    EXPECT_EQ(counted, total);
    if (c.damaged < 0) {
        EXPECT_EQ(result, APPLY_DONE);
        ExpectTargets(FILE_COUNT);
        EXPECT_EQ(done, total) << "the progress reaches its end";
    } else {
        EXPECT_EQ(result, APPLY_FAILED);
        ExpectFault(FAULT_SOURCE_DAMAGED, fileNames[c.damaged]);
        ExpectTargets(0);
        EXPECT_EQ(done, total - lastPieces) << "every file written, none of their last pieces counted";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pinned, ApplyPinnedTest,
    ::testing::Values(PinnedCase{"TheRelease", -1, 0},
                      PinnedCase{"FirstFlippedInItsFirstPiece", 0, COPY_BUFFER_SIZE * 2},
                      PinnedCase{"SecondFlippedInItsLastByte", 1, 0},
                      PinnedCase{"LastFlippedInItsMiddlePiece", 3, COPY_BUFFER_SIZE}),
    CaseLabel());

// Instdata.pak as a delta, its game file already the delta's result by the header's
// XXH3-128 (a run killed after replacing it): a pinned update leaves it as it is only when
// its BLAKE3 is the pin's too. A game file that XXH3 alone takes for the release's (the pin
// made so, as a collision would) is refused before anything is written.
struct PinnedResultCase {
    const char* label;
    bool theRelease;  // the game file is the release's Instdata.pak, else other bytes of its size
};

class ApplyPinnedResultTest : public ApplyPinnedUpdateTest,
                              public ::testing::WithParamInterface<PinnedResultCase> {};

TEST_P(ApplyPinnedResultTest, LeavesTheGameFileOnlyWhenItsBlake3IsThePins)
{
    std::string installed = NewBytes(3);
    if (!GetParam().theRelease) installed[installed.size() / 2] ^= 0x01;
    WriteWholeFile(install + fileNames[3], installed);
    for (int i = 0; i < 3; i++) PutLoose(i, NewBytes(i));
    std::string body = StoredBody(installed);
    WriteWholeFile(data + "UpdateData.dat",
                   MakeArchiveBytes({{"Instdata.pak.delta", MakeDeltaEntry(OldBytes(3), installed, body)}}));
    ApplyResult result = ApplyPinned(3, installed);
    EXPECT_TRUE(ReadWholeFile(install + fileNames[3]) == installed) << "Instdata.pak changed";
    if (GetParam().theRelease) {
        EXPECT_EQ(result, APPLY_DONE);
        ExpectTargets(FILE_COUNT);
    } else {
        EXPECT_EQ(result, APPLY_FAILED);
        ExpectFault(FAULT_BASE_DIFFERS, fileNames[3]);
        for (int i = 0; i < 3; i++) EXPECT_TRUE(ReadWholeFile(install + fileNames[i]) == OldBytes(i));
        ExpectNoTemporaryFiles(install);
    }
}

INSTANTIATE_TEST_SUITE_P(Pinned, ApplyPinnedResultTest,
                         ::testing::Values(PinnedResultCase{"TheRelease", true},
                                           PinnedResultCase{"TakenForItByXxh3Alone", false}),
                         CaseLabel());

// Instdata.pak as a delta of many segments, decoded on several threads, each segment looked
// at by the check on its own thread: the result is installed when it is what the header (and
// a pin's BLAKE3) says, and refused when one byte in a late segment is not. Made whole of
// new bytes.
struct ThreadedDeltaCase {
    const char* label;
    bool pinned;
    bool flipped;  // the delta makes Instdata.pak with a byte of its 21st segment changed
};

class ApplyThreadedDeltaTest : public ApplyPinnedUpdateTest,
                               public ::testing::WithParamInterface<ThreadedDeltaCase> {};

TEST_P(ApplyThreadedDeltaTest, ChecksTheWholeResult)
{
    const ThreadedDeltaCase& c = GetParam();
    const uint32_t segmentLength = 64 * 1024;
    std::string result = NewBytes(3);
    if (c.flipped) result[20 * segmentLength + 5] ^= 0x01;
    ASSERT_GE(result.size() / segmentLength, 2u * SEGMENTS_PER_THREAD) << "enough segments for two threads";
    for (int i = 0; i < 3; i++) PutLoose(i, NewBytes(i));
    // Unpinned, the header claims the release's bytes; pinned, it is the delta's own, and
    // only the pin's BLAKE3 is the release's.
    std::string claimed = c.pinned ? result : NewBytes(3);
    WriteWholeFile(data + "UpdateData.dat",
                   MakeArchiveBytes({{"Instdata.pak.delta", MakeDeltaEntry(OldBytes(3), claimed, StoredBody(result, segmentLength))}}));
    ApplyResult applied = c.pinned ? ApplyPinned(3, result) : Apply();
    if (!c.flipped) {
        EXPECT_EQ(applied, APPLY_DONE);
        ExpectTargets(FILE_COUNT);
        return;
    }
    EXPECT_EQ(applied, APPLY_FAILED);
    ExpectFault(FAULT_SOURCE_DAMAGED, fileNames[3]);
    ExpectTargets(0);
}

INSTANTIATE_TEST_SUITE_P(Delta, ApplyThreadedDeltaTest,
                         ::testing::Values(ThreadedDeltaCase{"Unpinned", false, false},
                                           ThreadedDeltaCase{"UnpinnedNotTheHeaders", false, true},
                                           ThreadedDeltaCase{"Pinned", true, false},
                                           ThreadedDeltaCase{"PinnedNotThePins", true, true}),
                         CaseLabel());

}  // namespace
