// The signed updater, run as a player runs it: one whole update.
#include "updater_exe_fixture.h"

TEST_F(UpdaterExeTest, SignedUpdaterReplacesEveryFileAndRecords1010)
{
    SetRecord(1000);
    UpdaterRun run = Run(DialogPress(IDOK));
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.windows.size(), 2u);  // the dialog, the outcome
    EXPECT_TRUE(run.windows[0].isDialog);
    EXPECT_EQ(run.windows[1].text, doneText);
    ExpectTargets(true);
    ExpectVersionRecord(1010);
}
