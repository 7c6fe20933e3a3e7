// The packer's command line as a publisher meets it: the usage text, the exit status of
// each outcome, the summary line, and refusals that name the file.
#include "case_label.h"
#include "portable_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace {

struct CliCase {
    const char* label;
    std::string arguments;  // run in a folder holding archive.ini, Instdata.pak, notes.txt
    int status;
    const char* out;        // part of stdout, or ""
    const char* err;        // part of stderr, or ""
};

class UpdpackCliTest : public ::testing::TestWithParam<CliCase> {
protected:
    void TearDown() override { RemoveScratchFolder(folder); }
    ScratchFolder folder = MakeScratchFolder();
};

TEST_P(UpdpackCliTest, ExitsAndSays)
{
    const CliCase& cli = GetParam();
    WriteWholeFile(folder.path + "archive.ini", "[update]\n");
    WriteWholeFile(folder.path + "Instdata.pak", "pak");
    WriteWholeFile(folder.path + "notes.txt", "a note, not an archive");
    std::string command = "cd '" + folder.path + "' && '" UPDPACK_EXE "' " + cli.arguments +
                          " >out.txt 2>err.txt";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), cli.status) << command;
    std::string out = ReadWholeFile(folder.path + "out.txt"), err = ReadWholeFile(folder.path + "err.txt");
    EXPECT_NE(out.find(cli.out), std::string::npos) << "stdout: " << out;
    EXPECT_NE(err.find(cli.err), std::string::npos) << "stderr: " << err;
    if (!*cli.out) {
        EXPECT_EQ(out, "");
    }
    if (!*cli.err) {
        EXPECT_EQ(err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UpdpackCliTest,
    ::testing::Values(
        CliCase{"Help", "--help", 0, "exit status: 0 done", ""},
        CliCase{"NoCommand", "", 2, "", "usage: updpack pack"},
        CliCase{"UnknownCommand", "unpack x", 2, "", "usage: updpack pack"},
        CliCase{"PackWithNoInput", "pack UpdateData.dat", 2, "", "usage: updpack pack"},
        CliCase{"PackSaysWhatItWrote", "pack UpdateData.dat archive.ini Instdata.pak", 0,
                "UpdateData.dat: 2 entries, 108 bytes\n", ""},
        CliCase{"ForgottenArchiveName", "pack notes.txt archive.ini Instdata.pak", 1, "",
                "notes.txt: not an update archive"},
        CliCase{"MissingInput", "pack UpdateData.dat archive.ini TESSARAX.exe", 1, "",
                "TESSARAX.exe: No such file or directory"},
        CliCase{"FolderAsInput", "pack UpdateData.dat .", 1, "", ".: Is a directory"},
        CliCase{"ListOfNotAnArchive", "list notes.txt", 1, "", "notes.txt: not an update archive"},
        CliCase{"CheckOfAnIncompleteFolder", "check .", 1,
                "TESSARAX.exe       missing: no loose file and no archive", ""},
        CliCase{"CheckWithoutRelease", "check . --release", 2, "", "usage: updpack pack"}),
    CaseLabel());

}  // namespace
