// The file replacement on real files under Wine: what each target holds afterwards, which
// boxes the user saw, and that no temporary file is left.
#include "apply/apply_update.h"
#include "archive_bytes.h"
#include "case_label.h"
#include "game_files.h"
#include "message_boxes.h"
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

class ApplyUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        owner = CreateWindowA("STATIC", "owner", WS_POPUP, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
        for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
    }
    void TearDown() override
    {
        DestroyWindow(owner);
        RemoveScratchFolder(folder);
    }

    void PutLoose(int i, const std::string& bytes) { WriteWholeFile(data + fileNames[i], bytes); }
    void PutArchive(const std::vector<int>& files)
    {
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i : files) entries.push_back({fileNames[i], NewBytes(i)});
        WriteWholeFile(data + "UpdateData.dat", MakeArchiveBytes(entries));
    }

    int Apply(const std::string& installFolder)
    {
        StartAnsweringBoxes(IDOK);
        int result = ApplyUpdate(owner, installFolder.c_str(), data.c_str());
        boxes = StopAnsweringBoxes();
        return result;
    }
    int Apply() { return Apply(install.substr(0, install.size() - 1)); }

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
    void ExpectOneBox(const std::string& text)
    {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "エラー");
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_EQ(boxes[0].owner, owner);
    }

    ScratchFolder folder = MakeScratchFolder();
    std::string install = MakeSubfolder(folder, "game");
    std::string data = MakeSubfolder(folder, "data");
    HWND owner = NULL;
    std::vector<SeenBox> boxes;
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
    EXPECT_EQ(Apply(), 1);
    EXPECT_TRUE(boxes.empty());
    ExpectTargets(FILE_COUNT);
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
    EXPECT_EQ(Apply(install), 1) << "an install folder ending in a backslash";
    EXPECT_EQ(ReadWholeFile(install + "archive.ini"), "");
    EXPECT_TRUE(ReadWholeFile(install + "Instdata.pak") == NewBytes(3));
    ExpectNoTemporaryFiles(install);
}

TEST_F(ApplyUpdateTest, LeftoverTemporaryFileFromAKilledRunDoesNotBlock)
{
    PutArchive({0, 1, 2, 3});
    WriteWholeFile(install + "archive.ini" + temporarySuffix, "half-written");
    EXPECT_EQ(Apply(), 1);
    ExpectTargets(FILE_COUNT);
}

TEST_F(ApplyUpdateTest, DataInTheInstallFolderNeverTakesAGameFileAsItsOwnUpdate)
{
    data = install;
    PutArchive({0, 1, 2, 3});
    EXPECT_EQ(Apply(), 1);
    ExpectTargets(FILE_COUNT);
    WriteWholeFile(install + "UpdateData.dat", MakeArchiveBytes({{fileNames[0], NewBytes(0)}}));
    EXPECT_EQ(Apply(), 0) << "the old archive.ini is no update for itself";
    ExpectOneBox("更新ファイルが見つかりません。[archive.ini]");
}

TEST_F(ApplyUpdateTest, ProfileWithNoFilesSucceedsAtOnce)
{
    static const char* const none[] = {NULL};
    const UpdateProfile empty = {"m", "c", none, none, "UpdateData.dat"};
    EXPECT_EQ(ApplyProfileUpdate(&empty, owner, "Z:\\no such folder", "Z:\\nor this\\"), 1);
}

// Failures found before any target is touched: every target keeps its old bytes.
struct EarlyFailure {
    const char* label;
    std::vector<int> archived;
    size_t cutFromArchive;         // bytes taken off the archive's end
    std::string installFolderTail;  // appended to the install folder
    std::string box;
};

class ApplyEarlyFailureTest : public ApplyUpdateTest,
                              public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(ApplyEarlyFailureTest, ChangesNothingAndNamesTheFile)
{
    const EarlyFailure& c = GetParam();
    PutArchive(c.archived);
    std::string archive = ReadWholeFile(data + "UpdateData.dat");
    WriteWholeFile(data + "UpdateData.dat", archive.substr(0, archive.size() - c.cutFromArchive));
    EXPECT_EQ(Apply(install + c.installFolderTail), 0);
    ExpectOneBox(c.box);
    ExpectTargets(0);
}

INSTANTIATE_TEST_SUITE_P(
    Early, ApplyEarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"SourceMissing", {0, 1, 2}, 0, "", "更新ファイルが見つかりません。[Instdata.pak]"},
        EarlyFailure{"ArchiveCutShort", {0, 1, 2, 3}, 1, "", "更新ファイルが壊れています。[Instdata.pak]"},
        EarlyFailure{"FolderMissing", {0, 1, 2, 3}, 0, "gone", "ファイルが書き込めません。[TESSARAX.exe]"},
        EarlyFailure{"PathPastMaxPath", {0, 1, 2, 3}, 0, std::string(250, 'x'),
                     "ファイルが書き込めません。[TESSARAX.exe]"}),
    CaseLabel());

// A target that cannot be replaced: those before it stay replaced, it and those after it
// keep their old bytes.
TEST_F(ApplyUpdateTest, HeldTargetStopsTheUpdateThere)
{
    for (int held : {0, 2}) {
        SCOPED_TRACE(fileNames[held]);
        for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
        PutArchive({0, 1, 2, 3});
        HANDLE holder = HoldWithoutSharing(install + fileNames[held]);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Apply(), 0);
        CloseHandle(holder);
        ExpectOneBox(std::string("ファイルが書き込めません。[") + fileNames[held] + "]");
        ExpectTargets(held);
    }
}

TEST_F(ApplyUpdateTest, TargetThatIsAFolderStopsTheUpdateThere)
{
    PutArchive({0, 1, 2, 3});
    DeleteFileA((install + "archive.ini").c_str());
    ASSERT_TRUE(CreateDirectoryA((install + "archive.ini").c_str(), NULL));
    EXPECT_EQ(Apply(), 0);
    ExpectOneBox("ファイルが書き込めません。[archive.ini]");
    EXPECT_TRUE(ReadWholeFile(install + "TESSARAX.exe") == NewBytes(0));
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
    EXPECT_EQ(Apply(), 1);
    scanner.join();
    EXPECT_TRUE(boxes.empty());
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
    EXPECT_EQ(Apply(), 0);
    ExpectOneBox("ファイルが書き込めません。[extendZTX101.dat]");
    for (int i = 0; i < FILE_COUNT; i++)
        EXPECT_EQ(ReadWholeFile(install + fileNames[i]), OldBytes(i)) << fileNames[i];
    ExpectNoTemporaryFiles(install);
    RemoveScratchFolder(ScratchFolder{install});
    std::swap(install, smallInstall);
}

}  // namespace
