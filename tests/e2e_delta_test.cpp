// The real exe applying the packer's deltas: Instdata.pak comes as a delta entry of
// UpdateData.dat against the installed file, the other three whole. The result replaces
// the game file as a whole file would; a game file that is not the delta's base, and a
// damaged or lying delta, are refused before any game file changes, the progress bar
// standing in the boxes where the work stopped.
#include "apply/apply_update.h"
#include "delta_entry.h"
#include "ui/update_dialog.h"
#include "updater_exe_fixture.h"
#include "edit_cases.h"

namespace {

const int DELTA_FILE = 3;  // Instdata.pak

std::string Body(const std::string& base, const std::string& result, uint32_t segmentLength = 0)
{
    std::string body = MakeDeltaBody(base, result, segmentLength);
    EXPECT_FALSE(body.empty() && !result.empty()) << "the encoder made no delta";
    return body;
}
const std::string deltaName = std::string(fileNames[DELTA_FILE]) + ".delta";
const std::string baseDiffers =
    std::string("インストールされているファイルが更新前のものと異なるため、更新できません。[") +
    fileNames[DELTA_FILE] + "]";
const std::string damaged = std::string("更新ファイルが壊れています。[") + fileNames[DELTA_FILE] + "]";

const std::string base = NoiseBytes(200000, 7);
const std::string result = base.substr(0, 90000) + "Lumivane 1.01" + base.substr(90100);

class DeltaExeTest : public UpdaterExeTest {
protected:
    // The game's Instdata.pak is `base`; the update holds `entry` as its delta, the other
    // three files whole in the archive (no loose file).
    void ShipDelta(const std::string& base, const std::string& entry)
    {
        WriteWholeFile(install + fileNames[DELTA_FILE], base);
        for (int i = 0; i < FILE_COUNT; i++) DeleteFileA((updaterFolder + fileNames[i]).c_str());
        WriteWholeFile(updaterFolder + "UpdateData.dat",
                       MakeArchiveBytes({{fileNames[0], NewBytes(0)}, {fileNames[1], NewBytes(1)},
                                         {fileNames[2], NewBytes(2)}, {deltaName, entry}}));
        SetRecord(1000);
    }
    // Done: the three whole files and `deltaFile` installed, 1010 recorded.
    void ExpectDone(const UpdaterRun& run, const std::string& deltaFile)
    {
        EXPECT_FALSE(run.timedOut);
        ASSERT_EQ(run.windows.size(), 2u);
        EXPECT_EQ(run.windows[1].text, doneText);
        for (int i = 0; i < DELTA_FILE; i++) EXPECT_EQ(ReadWholeFile(install + fileNames[i]), NewBytes(i));
        EXPECT_TRUE(ReadWholeFile(install + fileNames[DELTA_FILE]) == deltaFile) << "Instdata.pak differs";
        ExpectNoTemporaryFiles(install);
        ExpectVersionRecord(1010);
    }
    // 適用 pressed, each box answered, the progress bar read as each box finds it.
    UpdaterRun RunReadingTheBar()
    {
        bars.clear();
        return Run([this](const SeenWindow& seen, size_t) {
            if (seen.isDialog) {
                PressButton(seen.window, IDOK);
                return;
            }
            bars.push_back(ReadBar(seen.owner));
            AnswerBox(seen.window, IDOK);
        });
    }
    // The bar in every box stands where `done` bytes of the work put it: the three whole
    // files, the base's check and the delta's result are the work.
    void ExpectBarInTheBoxes(ULONGLONG done)
    {
        const ULONGLONG total = FirstThreeFiles() + base.size() + result.size();
        EXPECT_FALSE(bars.empty());
        for (const SeenBar& bar : bars) {
            EXPECT_TRUE(bar.visible);
            EXPECT_EQ(bar.position, (int)(done * PROGRESS_STEPS / total)) << "of " << bar.end;
        }
    }
    ULONGLONG FirstThreeFiles()
    {
        ULONGLONG bytes = 0;
        for (int i = 0; i < DELTA_FILE; i++) bytes += NewBytes(i).size();
        return bytes;
    }
    // Refused with `box`: every game file as it was, nothing recorded.
    void ExpectRefused(const UpdaterRun& run, const std::string& box, const std::string& deltaFile)
    {
        EXPECT_FALSE(run.timedOut);
        ASSERT_EQ(run.windows.size(), 3u);
        EXPECT_EQ(run.windows[1].caption, "エラー");
        EXPECT_EQ(run.windows[1].text, box);
        EXPECT_EQ(run.windows[2].text, failedText);
        for (int i = 0; i < DELTA_FILE; i++) EXPECT_EQ(ReadWholeFile(install + fileNames[i]), OldBytes(i));
        EXPECT_TRUE(ReadWholeFile(install + fileNames[DELTA_FILE]) == deltaFile) << "Instdata.pak changed";
        ExpectNoTemporaryFiles(install);
        ExpectVersionRecord(1000);
    }

    std::vector<SeenBar> bars;
};

class EditTest : public DeltaExeTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditTest, InstallsTheResult)
{
    const EditCase& c = GetParam();
    ShipDelta(c.base, MakeDeltaEntry(c.base, c.result, Body(c.base, c.result, c.segmentLength)));
    ExpectDone(Run(DialogPress(IDOK)), c.result);
}

INSTANTIATE_TEST_SUITE_P(Delta, EditTest, ::testing::ValuesIn(EditCases()), CaseLabel());

// A game file that is not the delta's base: named before anything is written.
struct OtherBaseCase {
    const char* label;
    std::string installed;  // "" with `missing`: no file
    bool missing;
};

class OtherBaseTest : public DeltaExeTest, public ::testing::WithParamInterface<OtherBaseCase> {};

TEST_P(OtherBaseTest, IsNamedAndNothingChanges)
{
    const OtherBaseCase& c = GetParam();
    ShipDelta(c.installed, MakeDeltaEntry(base, result, Body(base, result)));
    if (c.missing) DeleteFileA((install + fileNames[DELTA_FILE]).c_str());
    UpdaterRun run = RunReadingTheBar();
    if (c.missing) {
        ASSERT_EQ(run.windows.size(), 3u);
        EXPECT_EQ(run.windows[1].text, baseDiffers);
        EXPECT_FALSE(FileExists(install + fileNames[DELTA_FILE]));
        ExpectVersionRecord(1000);
    } else {
        ExpectRefused(run, baseDiffers, c.installed);
    }
    // A game file of the base's size is read whole while its result is written (after the
    // three files before it), and the result not counted; one of another size is found to
    // differ before anything is written.
    ExpectBarInTheBoxes(c.installed.size() == base.size() ? FirstThreeFiles() + base.size() : 0);
}

std::string Modded(std::string bytes)
{
    bytes[150000] ^= 0x40;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Delta, OtherBaseTest,
    ::testing::Values(OtherBaseCase{"OneByteModded", Modded(base), false},
                      OtherBaseCase{"CutShort", base.substr(0, base.size() - 1), false},
                      OtherBaseCase{"LongerByOne", base + "x", false},
                      OtherBaseCase{"Empty", "", false},
                      OtherBaseCase{"Missing", "", true}),
    CaseLabel());

// A delta that is damaged or lies: refused while writing, nothing changes. The bar stands
// past the base's check and the three whole files, short of its end: the result is not
// counted until it is found right. A header found damaged stops the update before any work.
struct DamagedCase {
    const char* label;
    std::string (*damage)(const std::string& entry);
    bool foundWhileWriting;
};

std::string FlipInFrames(const std::string& entry)
{
    std::string bytes = entry;
    bytes[bytes.size() - 3] ^= 0x10;
    return bytes;
}
std::string FlipInSegmentHeader(const std::string& entry)
{
    std::string bytes = entry;
    bytes[56 + 4] ^= 0x01;  // the first segment's control length
    return bytes;
}
std::string CutBody(const std::string& entry) { return entry.substr(0, entry.size() - 10); }
std::string HeaderOnly(const std::string& entry) { return entry.substr(0, 56); }
std::string HeaderCut(const std::string& entry) { return entry.substr(0, 40); }
std::string ResultHashLies(const std::string&)
{
    return MakeDeltaEntry(base, result, Body(base, result), HashOf(result + "x"));
}
std::string BodyOfAnotherResult(const std::string&)
{
    return MakeDeltaEntry(base, result, Body(base, Modded(result)));
}

class DamagedDeltaTest : public DeltaExeTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedDeltaTest, IsRefusedAndNothingChanges)
{
    ShipDelta(base, GetParam().damage(MakeDeltaEntry(base, result, Body(base, result))));
    ExpectRefused(RunReadingTheBar(), damaged, base);
    ExpectBarInTheBoxes(GetParam().foundWhileWriting ? FirstThreeFiles() + base.size() : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Delta, DamagedDeltaTest,
    ::testing::Values(DamagedCase{"FlippedByteInTheFrames", FlipInFrames, true},
                      DamagedCase{"FlippedByteInASegmentHeader", FlipInSegmentHeader, true},
                      DamagedCase{"BodyCutShort", CutBody, true}, DamagedCase{"HeaderOnly", HeaderOnly, false},
                      DamagedCase{"HeaderCutShort", HeaderCut, false},
                      DamagedCase{"ResultHashThatLies", ResultHashLies, true},
                      DamagedCase{"BodyOfAnotherResult", BodyOfAnotherResult, true}),
    CaseLabel());

// A whole file beside the delta wins, loose or in the archive: the delta is never read.
TEST_F(DeltaExeTest, LooseWholeFileWinsOverTheDelta)
{
    ShipDelta(base, "a delta that is not one");
    WriteWholeFile(updaterFolder + fileNames[DELTA_FILE], NewBytes(DELTA_FILE));
    ExpectDone(Run(DialogPress(IDOK)), NewBytes(DELTA_FILE));
}

TEST_F(DeltaExeTest, ArchivedWholeFileWinsOverTheDelta)
{
    ShipDelta(Modded(base), "");
    WriteWholeFile(updaterFolder + "UpdateData.dat",
                   MakeArchiveBytes({{fileNames[0], NewBytes(0)}, {fileNames[1], NewBytes(1)},
                                     {fileNames[2], NewBytes(2)},
                                     {deltaName, MakeDeltaEntry(base, result, Body(base, result))},
                                     {fileNames[DELTA_FILE], NewBytes(DELTA_FILE)}}));
    ExpectDone(Run(DialogPress(IDOK)), NewBytes(DELTA_FILE));
}

// A game file that is already the delta's result (a run killed after replacing it) is left
// as it is, and the others are installed.
TEST_F(DeltaExeTest, GameFileAlreadyTheResultIsLeftAsItIs)
{
    ShipDelta(result, MakeDeltaEntry(base, result, Body(base, result)));
    ExpectDone(Run(DialogPress(IDOK)), result);
}

// The delta's game file taken by another program, sharing nothing, after the check and
// while an earlier file is still being written (the update's threads held meanwhile, so
// the hold comes before the decode opens it whatever the disk's speed): the player's
// file cannot be read, which is no fault of the download.
TEST_F(DeltaExeTest, GameFileTakenDuringTheCopyIsOneThatCannotBeWritten)
{
    const ULONGLONG bigSize = 64ull << 20;
    ShipDelta(base, MakeDeltaEntry(base, result, Body(base, result)));
    MakeSparseFile(updaterFolder + fileNames[0], bigSize);
    std::string first = install + fileNames[0] + temporarySuffix;
    std::string last = install + fileNames[DELTA_FILE] + temporarySuffix;
    HANDLE game = INVALID_HANDLE_VALUE;
    ULONGLONG heldAt = 0;
    bool heldInTime = false;
    UpdaterRun run = Run([&](const SeenWindow& seen, size_t index) {
        if (!seen.isDialog) {
            if (index == 1) CloseHandle(game);
            AnswerBox(seen.window, IDOK);
            return;
        }
        PressButton(seen.window, IDOK);
        if (!WaitForFileSize(first, 1, seen.window)) return;
        std::vector<HANDLE> held = HoldWorkers(seen.window);
        heldInTime = ReadFileSize(first, &heldAt) && heldAt < bigSize && !NameExists(last);
        game = HoldWithoutSharing(install + fileNames[DELTA_FILE]);
        ReleaseWorkers(held);
    });
    ASSERT_TRUE(heldInTime) << "held with " << heldAt << " bytes of the first file written";
    ExpectRefused(run, std::string("ファイルが書き込めません。[") + fileNames[DELTA_FILE] + "]", base);
}

}  // namespace
