// An updater pinned to a release (the tests' own, PINNED_RELEASE_DIR) installs that
// release's bytes or nothing: a source with one byte flipped, cut short or empty, loose or
// in the archive, is refused before any game file changes, and nothing is recorded. So is
// a delta whose result is not the release's file.
#include "delta_entry.h"
#include "updater_exe_fixture.h"
#include "edit_cases.h"

namespace {

std::string ReleaseBytes(int i) { return ReadWholeFile(std::string(PINNED_RELEASE_DIR) + fileNames[i]); }

std::string AsItIs(std::string bytes) { return bytes; }
// Three quarters in: for TESSARAX.exe, in a later copy buffer than the first.
std::string FlipOneByte(std::string bytes)
{
    bytes[bytes.size() * 3 / 4] ^= 0x01;
    return bytes;
}
std::string CutShort(std::string bytes) { return bytes.substr(0, bytes.size() - 1); }
std::string Empty(std::string) { return ""; }

struct PinnedCase {
    const char* label;
    bool archived;                      // all four in UpdateData.dat, else all loose
    int damaged;                        // the file given damaged, or -1
    std::string (*damage)(std::string);
};

class PinnedUpdaterTest : public UpdaterExeTest, public ::testing::WithParamInterface<PinnedCase> {};

TEST_P(PinnedUpdaterTest, InstallsTheReleasesBytesOrNothing)
{
    const PinnedCase& c = GetParam();
    std::vector<std::pair<std::string, std::string>> sources;
    for (int i = 0; i < FILE_COUNT; i++)
        sources.push_back({fileNames[i], i == c.damaged ? c.damage(ReleaseBytes(i)) : ReleaseBytes(i)});
    DeleteFileA((updaterFolder + "UpdateData.dat").c_str());
    for (int i = 0; i < FILE_COUNT; i++) DeleteFileA((updaterFolder + fileNames[i]).c_str());
    if (c.archived) WriteWholeFile(updaterFolder + "UpdateData.dat", MakeArchiveBytes(sources));
    else for (const auto& source : sources) WriteWholeFile(updaterFolder + source.first, source.second);
    SetRecord(1000);

    UpdaterRun run = Run(DialogPress(IDOK));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    bool refused = c.damaged >= 0;
    if (refused) {
        ASSERT_EQ(run.windows.size(), 3u);
        EXPECT_EQ(run.windows[1].text, std::string("更新ファイルが壊れています。[") + fileNames[c.damaged] + "]");
        EXPECT_EQ(run.windows[2].text, failedText);
    } else {
        ASSERT_EQ(run.windows.size(), 2u);
        EXPECT_EQ(run.windows[1].text, doneText);
    }
    for (int i = 0; i < FILE_COUNT; i++)
        EXPECT_EQ(ReadWholeFile(install + fileNames[i]), refused ? OldBytes(i) : ReleaseBytes(i))
            << fileNames[i];
    ExpectNoTemporaryFiles(install);
    ExpectVersionRecord(refused ? 1000 : 1010);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PinnedUpdaterTest,
    ::testing::Values(PinnedCase{"ReleaseLoose", false, -1, AsItIs},
                      PinnedCase{"ReleaseArchived", true, -1, AsItIs},
                      PinnedCase{"FlippedByteLoose", false, 0, FlipOneByte},
                      PinnedCase{"CutShortLoose", false, 1, CutShort},
                      PinnedCase{"EmptyLoose", false, 2, Empty},
                      PinnedCase{"FlippedByteInArchiveEntry", true, 3, FlipOneByte},
                      PinnedCase{"FlippedByteInArchivedBigFile", true, 0, FlipOneByte}),
    CaseLabel());

// Instdata.pak as a delta from the installed 1.00 file: installed when its result is the
// release's, refused before anything is written otherwise (another size, or a flipped byte).
struct PinnedDeltaCase {
    const char* label;
    std::string (*damage)(std::string);
};

class PinnedDeltaTest : public UpdaterExeTest, public ::testing::WithParamInterface<PinnedDeltaCase> {};

TEST_P(PinnedDeltaTest, InstallsTheReleasesBytesOrNothing)
{
    const PinnedDeltaCase& c = GetParam();
    const int delta = 3;
    std::string result = c.damage(ReleaseBytes(delta));
    std::vector<std::pair<std::string, std::string>> sources;
    for (int i = 0; i < delta; i++) sources.push_back({fileNames[i], ReleaseBytes(i)});
    sources.push_back({std::string(fileNames[delta]) + ".delta",
                       MakeDeltaEntry(OldBytes(delta), result, MakeDeltaBody(OldBytes(delta), result))});
    for (int i = 0; i < FILE_COUNT; i++) DeleteFileA((updaterFolder + fileNames[i]).c_str());
    WriteWholeFile(updaterFolder + "UpdateData.dat", MakeArchiveBytes(sources));
    SetRecord(1000);

    UpdaterRun run = Run(DialogPress(IDOK));
    bool refused = c.damage != AsItIs;
    ASSERT_EQ(run.windows.size(), refused ? 3u : 2u);
    EXPECT_EQ(run.windows[1].text, refused ? std::string("更新ファイルが壊れています。[") + fileNames[delta] + "]"
                                           : std::string(doneText));
    for (int i = 0; i < FILE_COUNT; i++)
        EXPECT_EQ(ReadWholeFile(install + fileNames[i]), refused ? OldBytes(i) : ReleaseBytes(i))
            << fileNames[i];
    ExpectNoTemporaryFiles(install);
    ExpectVersionRecord(refused ? 1000 : 1010);
}

INSTANTIATE_TEST_SUITE_P(Delta, PinnedDeltaTest,
                         ::testing::Values(PinnedDeltaCase{"ToTheRelease", AsItIs},
                                           PinnedDeltaCase{"ToAnotherSize", CutShort},
                                           PinnedDeltaCase{"ToAFlippedByte", FlipOneByte}),
                         CaseLabel());

}  // namespace
