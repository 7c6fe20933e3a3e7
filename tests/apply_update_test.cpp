// The file replacement on real files under Wine: what each target holds afterwards, the
// outcome and the fault it reports, the progress it gives, a stop, and that no temporary
// file is left.
#include "apply/apply_update.h"
#include "archive_bytes.h"
#include "case_label.h"
#include "game_files.h"
#include "portable_files.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// What the update reported through its progress callback.
struct SeenProgress {
    int calls;
    ULONGLONG lastDone;
    ULONGLONG total;
    bool rising;          // every call's bytes beyond the call before's
    ULONGLONG stopAfter;  // asks for a stop once this many bytes are written (0: never)
    ApplyTask* task;
};

void RecordProgress(void* context, ULONGLONG done, ULONGLONG total)
{
    SeenProgress* seen = (SeenProgress*)context;
    if (seen->calls > 0 && (done <= seen->lastDone || total != seen->total)) seen->rising = false;
    seen->calls++;
    seen->lastDone = done;
    seen->total = total;
    if (seen->stopAfter && done >= seen->stopAfter) InterlockedExchange(&seen->task->stopRequested, 1);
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
        ApplyTask fresh = {RecordProgress, &progress, stopBeforeStart, NULL, FAULT_SOURCE_MISSING};
        task = fresh;
        progress = SeenProgress{0, 0, 0, true, stopAfter, &task};
        return ApplyUpdate(&task, installFolder.c_str(), data.c_str());
    }
    ApplyResult Apply() { return Apply(install.substr(0, install.size() - 1)); }

    // "new" for the files before `firstOld`, "old" from there on, byte for byte.
    void ExpectTargets(int firstOld)
    {
        for (int i = 0; i < FILE_COUNT; i++) {
            std::string want = i < firstOld ? NewBytes(i) : OldBytes(i);
            EXPECT_TRUE(ReadWholeFile(install + fileNames[i]) == want)
                << fileNames[i] << " should hold its " << (i < firstOld ? "new" : "old") << " bytes";
        }
        ExpectNoTemporaryFiles(install);
    }
    void ExpectFault(FileFault fault, const std::string& name)
    {
        EXPECT_EQ(task.fault, fault);
        EXPECT_EQ(task.failedName ? task.failedName : "(none)", name);
    }

    ScratchFolder folder = MakeScratchFolder();
    std::string install = MakeSubfolder(folder, "game");
    std::string data = MakeSubfolder(folder, "data");
    ApplyTask task = {};
    SeenProgress progress = {};
    LONG stopBeforeStart = 0;
    ULONGLONG stopAfter = 0;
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
    ULONGLONG total = 0;
    for (int i = 0; i < FILE_COUNT; i++) total += NewBytes(i).size();
    EXPECT_EQ(progress.total, total) << "the bytes of all four files";
    EXPECT_EQ(progress.lastDone, total) << "the progress reaches its end";
    EXPECT_TRUE(progress.rising);
    EXPECT_GT(progress.calls, FILE_COUNT) << "one call for each piece";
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
    const UpdateProfile empty = {"m", "c", none, none, "UpdateData.dat", NULL};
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
    EXPECT_EQ(progress.calls, 0) << "no byte of a temporary file was written";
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

// A stop while the new files are written: at the next piece, whichever file it is in, or
// during the last flush; and one asked before the start, also while a held target is
// being waited for. Nothing changes and no temporary file is left.
struct StopCase {
    const char* label;
    ULONGLONG stopAfter;  // bytes written when the stop is asked (0: before the start)
    int held;             // a target held without sharing, or -1
};

class ApplyStopTest : public ApplyUpdateTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ApplyStopTest, ChangesNothing)
{
    const StopCase& c = GetParam();
    PutArchive({0, 1, 2, 3});
    ULONGLONG total = 0;
    for (int i = 0; i < FILE_COUNT; i++) total += NewBytes(i).size();
    stopAfter = c.stopAfter == ~0ull ? total : c.stopAfter;
    stopBeforeStart = c.stopAfter == 0;
    HANDLE holder = c.held < 0 ? INVALID_HANDLE_VALUE : HoldWithoutSharing(install + fileNames[c.held]);
    EXPECT_EQ(Apply(), APPLY_STOPPED);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    ExpectTargets(0);
    if (c.stopAfter && c.stopAfter != ~0ull) {
        EXPECT_EQ(progress.lastDone, c.stopAfter) << "the stop comes at the next piece";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stop, ApplyStopTest,
    ::testing::Values(StopCase{"BeforeTheStart", 0, -1},
                      StopCase{"WhileAHeldTargetIsWaitedFor", 0, 2},
                      StopCase{"AfterTheFirstPiece", COPY_BUFFER_SIZE, -1},
                      StopCase{"InTheSecondFile", NewBytes(0).size() + COPY_BUFFER_SIZE, -1},
                      StopCase{"DuringTheLastFlush", ~0ull, -1}),
    CaseLabel());

}  // namespace
