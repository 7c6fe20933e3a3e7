// The packer's command line as a publisher meets it, the same table of cases for the Linux
// packer and, under Wine, for updpack.exe: the exit status of each outcome, the usage
// errors' one line, help and version, the summary lines, and refusals that name the file.
#include "shared/update_files.h"
#include "archive_bytes.h"
#include "case_label.h"
#include "delta_entry.h"
#include "portable_files.h"
#include "source/delta_format.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "source/pin_digest.h"
#else
#include <sys/wait.h>
#endif

namespace {

struct Outcome {
    int status;  // the exit status, or -1 when the packer did not run to its end
    std::string out, err;
};

// "データ.ini" in code page 932, as an entry name holds it, and as each system prints it.
const char dataName932[] = "\x83\x66\x81\x5B\x83\x5E.ini";
#ifdef _WIN32
const char* const dataNameShown = dataName932;
#else
const char* const dataNameShown = "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.ini";
#endif

// The release's four files, named and with bytes of their own.
std::vector<std::pair<std::string, std::string>> ReleaseFiles()
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* const* name = updateFileNames; *name; name++)
        files.push_back({*name, std::string("release 1.01 of ") + *name});
    return files;
}

// Folders every case finds in its own: "ship" ships the release in UpdateData.dat and a
// loose TESSARAX.exe cut short; "rel" is the release without Instdata.pak; "big" holds a
// sparse loose TESSARAX.exe of 5 GiB; "delta" ships the release with Instdata.pak as a
// delta against "v100"'s; "new" is the whole release; "huge" holds a sparse Instdata.pak of
// 4 GiB and 4 KiB; "vast" ships the release with Instdata.pak as a delta whose header says
// it gives that many bytes from the 3 bytes of the fixture's own Instdata.pak.
const char* const fixtureFolders[] = {"ship", "rel", "big", "delta", "v100", "new", "huge", "vast",
                                      "nested", "nested/archive.ini", "upper"};
const unsigned long long HUGE_SIZE = (4ull << 30) + 4096;

std::string DeltaOfHugeSize()
{
    DeltaHeader header = {};
    header.baseSize = 3;
    header.resultSize = HUGE_SIZE;
    std::string entry(DELTA_HEADER_SIZE, '\0');
    WriteDeltaHeader(&header, (unsigned char*)&entry[0]);
    return entry + "a body";
}

// The delta shipped in "delta": it turns v100/Instdata.pak into the release's.
std::string InstdataDelta(const std::string& base, const std::string& result)
{
    return MakeDeltaEntry(base, result, MakeDeltaBody(base, result));
}

// Files every case finds in its folder. "café.ini" has a character that code page 932 lacks.
std::vector<std::pair<std::string, std::string>> FixtureFiles()
{
    std::vector<std::pair<std::string, std::string>> release = ReleaseFiles();
    std::string two = MakeArchiveBytes({{"archive.ini", "12345"}, {"Instdata.pak", "67890"}});
    const std::string oldInstdata = "release 1.00 of Instdata.pak";
    std::vector<std::pair<std::string, std::string>> withDelta(release.begin(), release.end() - 1);
    withDelta.push_back({"Instdata.pak.delta", InstdataDelta(oldInstdata, release[3].second)});
    std::vector<std::pair<std::string, std::string>> files = {
        {"archive.ini", "[update]\n"},
        {"Instdata.pak", "pak"},
        {"notes.txt", "a note, not an archive"},
        {"-weird.ini", "-"},
        {"caf\xC3\xA9.ini", "x"},
        {"cut.dat", two.substr(0, two.size() - 2)},  // into the last entry
        {"one.dat", MakeArchiveBytes({{dataName932, "d"}})},
        {"ship/UpdateData.dat", MakeArchiveBytes(release)},
        {"ship/TESSARAX.exe", release[0].second.substr(0, 10)},
        {"rel/TESSARAX.exe", release[0].second},
        {"rel/archive.ini", release[1].second},
        {"rel/extendZTX101.dat", release[2].second},
        {"delta/UpdateData.dat", MakeArchiveBytes(withDelta)},
        {"v100/Instdata.pak", oldInstdata},
        {"nested/archive.ini/inside", "a folder of an update file's name"},
        {"upper/ARCHIVE.INI", "[update]\n"},
        {"vast/UpdateData.dat",
         MakeArchiveBytes({release[0], release[1], release[2], {"Instdata.pak.delta", DeltaOfHugeSize()}})}};
    for (const auto& file : release) files.push_back({"new/" + file.first, file.second});
    return files;
}

#ifdef _WIN32
std::wstring Widen(const std::string& text)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, NULL, 0);
    std::wstring wide(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], size);
    wide.resize(size - 1);
    return wide;
}

// `argument` quoted so that CommandLineToArgvW gives it back as it is.
std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

void WriteNamedFile(const std::string& folder, const std::string& name, const std::string& bytes)
{
    FILE* file = _wfopen(Widen(folder + name).c_str(), L"wb");
    if (!file) abort();
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

void RemoveNamedFile(const std::string& folder, const std::string& name)
{
    _wunlink(Widen(folder + name).c_str());
}

// The text as read on Linux: updpack.exe's stdio ends its lines with "\r\n".
std::string ReadText(const std::string& path)
{
    std::string text = ReadWholeFile(path);
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

HANDLE CreateOutput(const std::string& path)
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

// Runs updpack.exe in `folder` with the UTF-8 `arguments`, through its wide command line.
Outcome RunUpdpack(const std::string& folder, const std::vector<std::string>& arguments)
{
    std::wstring line = QuoteArgument(Widen(UPDPACK_EXE));
    for (const std::string& argument : arguments) line += L" " + QuoteArgument(Widen(argument));
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = CreateOutput(folder + "out.txt");
    start.hStdError = CreateOutput(folder + "err.txt");
    PROCESS_INFORMATION process = {};
    Outcome run = {-1, "", ""};
    // Under a loaded Wine the start of the x86-64 exe failed once in many runs of the whole
    // suite (CreateProcessW returned 0; nothing ran): a start that fails is tried again,
    // and one that never starts says why in the outcome's stderr.
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3 && !started; attempt++) {
        if (attempt > 0) Sleep(200);
        started = CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, Widen(folder).c_str(), &start, &process);
        if (!started) startError = GetLastError();
    }
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) run.status = (int)code;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(start.hStdOutput);
    CloseHandle(start.hStdError);
    run.out = ReadText(folder + "out.txt");
    run.err = ReadText(folder + "err.txt");
    if (!started) run.err += "updpack.exe did not start: CreateProcessW error " + std::to_string(startError);
    return run;
}
#else
void WriteNamedFile(const std::string& folder, const std::string& name, const std::string& bytes)
{
    WriteWholeFile(folder + name, bytes);
}

void RemoveNamedFile(const std::string&, const std::string&) {}

std::string QuoteArgument(const std::string& argument)
{
    std::string quoted = "'";
    for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

Outcome RunUpdpack(const std::string& folder, const std::vector<std::string>& arguments)
{
    std::string command = "cd " + QuoteArgument(folder) + " && " + QuoteArgument(UPDPACK_EXE);
    for (const std::string& argument : arguments) command += " " + QuoteArgument(argument);
    int status = system((command + " >out.txt 2>err.txt").c_str());
    Outcome run = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", ""};
    run.out = ReadWholeFile(folder + "out.txt");
    run.err = ReadWholeFile(folder + "err.txt");
    return run;
}
#endif

struct CliCase {
    const char* label;
    std::vector<std::string> arguments;  // UTF-8, run in a folder holding the fixture files
    int status;
    std::string out;  // part of stdout, or "" for none
    std::string err;  // part of stderr, or "" for none
};

// A folder of the fixture files, in which the packer runs.
class UpdpackFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : fixtureFolders) MakeSubfolder(folder, name);
        for (const auto& file : FixtureFiles()) WriteNamedFile(folder.path, file.first, file.second);
        MakeSparseFile(folder.path + "big/TESSARAX.exe", 5ull << 30);
        MakeSparseFile(folder.path + "huge/Instdata.pak", HUGE_SIZE);
    }
    void TearDown() override
    {
        for (const auto& file : FixtureFiles()) RemoveNamedFile(folder.path, file.first);
        RemoveScratchFolder(folder);
    }
    ScratchFolder folder = MakeScratchFolder();
};

class UpdpackCliTest : public UpdpackFolderTest, public ::testing::WithParamInterface<CliCase> {};

TEST_P(UpdpackCliTest, ExitsAndSays)
{
    const CliCase& cli = GetParam();
    Outcome run = RunUpdpack(folder.path, cli.arguments);
    EXPECT_EQ(run.status, cli.status);
    EXPECT_NE(run.out.find(cli.out), std::string::npos) << "stdout: " << run.out;
    EXPECT_NE(run.err.find(cli.err), std::string::npos) << "stderr: " << run.err;
    if (cli.out.empty()) {
        EXPECT_EQ(run.out, "");
    }
    if (cli.err.empty()) {
        EXPECT_EQ(run.err, "");
    }
    // A usage error is one line saying what was wrong, and the pointer to the manual.
    if (run.err.find("see 'updpack --help'") != std::string::npos) {
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UpdpackCliTest,
    ::testing::Values(
        CliCase{"Help", {"--help"}, 0, "exit status: 0 done", ""},
        CliCase{"HelpNamesTheFilesAndTheArchive", {"--help"}, 0,
                "the updater reads TESSARAX.exe, archive.ini, extendZTX101.dat, Instdata.pak, each loose "
                "from its own folder or from\nthe archive UpdateData.dat there, and no other name\n", ""},
        CliCase{"Version", {"--version"}, 0, "updpack 1.01", ""},
        CliCase{"HelpCommand", {"help"}, 0, "usage: updpack pack ARCHIVE FILE...", ""},
        CliCase{"HelpOfACommand", {"help", "check"}, 0, "usage: updpack check [--release DIR] FOLDER", ""},
        CliCase{"CommandHelp", {"list", "--help"}, 0, "usage: updpack list ARCHIVE\n", ""},
        CliCase{"CommandHelpAfterOperands", {"pack", "a.dat", "-h"}, 0, "usage: updpack pack", ""},
        CliCase{"NoCommand", {}, 2, "", "updpack: no command given\nsee 'updpack --help'\n"},
        CliCase{"UnknownCommand", {"frobnicate"}, 2, "",
                "updpack: 'frobnicate' is not an updpack command\nsee 'updpack --help'\n"},
        CliCase{"HelpOfAnUnknownCommand", {"help", "frobnicate"}, 2, "",
                "updpack: help: 'frobnicate' is not an updpack command\n"},
        CliCase{"OptionBeforeTheCommand", {"-v"}, 2, "", "updpack: unknown option '-v'"},
        CliCase{"PackWithNoInput", {"pack", "UpdateData.dat"}, 2, "",
                "updpack: pack: no FILE given\nsee 'updpack --help'\n"},
        CliCase{"UnknownOption", {"pack", "-x", "UpdateData.dat", "archive.ini"}, 2, "",
                "updpack: pack: unknown option '-x'\n"},
        CliCase{"OptionOfAnotherCommand", {"list", "--release", "r", "UpdateData.dat"}, 2, "",
                "updpack: list: unknown option '--release'\n"},
        CliCase{"OptionWithoutValue", {"check", ".", "--release"}, 2, "",
                "updpack: check: --release needs DIR\n"},
        CliCase{"OptionTwice", {"check", "--release", ".", "--release=.", "."}, 2, "",
                "updpack: check: --release given twice\n"},
        CliCase{"ExtraArgument", {"list", "a.dat", "b.dat"}, 2, "",
                "updpack: list: unexpected argument 'b.dat'\n"},
        CliCase{"PackSaysWhatItWrote", {"pack", "UpdateData.dat", "archive.ini", "Instdata.pak"}, 0,
                "UpdateData.dat: 2 entries, 108 bytes\n", ""},
        CliCase{"PackOfOneEntry", {"pack", "UpdateData.dat", "archive.ini"}, 0,
                "UpdateData.dat: 1 entry, 65 bytes\n", ""},
        // Taken as a file, not an option, and refused for its name.
        CliCase{"DoubleDashEndsTheOptions", {"pack", "UpdateData.dat", "--", "-weird.ini"}, 1, "",
                "updpack: -weird.ini: the updater never reads a file of this name; it reads "
                "TESSARAX.exe, archive.ini, extendZTX101.dat, Instdata.pak\n"},
        CliCase{"PackOfAFileTheUpdaterNeverReads", {"pack", "UpdateData.dat", "archive.ini", "notes.txt"}, 1, "",
                "updpack: notes.txt: the updater never reads a file of this name; it reads "
                "TESSARAX.exe, archive.ini, extendZTX101.dat, Instdata.pak\n"},
        CliCase{"PackOfAMisspeltName", {"pack", "UpdateData.dat", "rel/archiv.ini"}, 1, "",
                "updpack: rel/archiv.ini: the updater never reads a file of this name"},
        // As the updater compares names, whatever their case.
        CliCase{"PackOfANameInAnotherCase", {"pack", "UpdateData.dat", "upper/ARCHIVE.INI"}, 0,
                "UpdateData.dat: 1 entry, ", ""},
        CliCase{"PackIntoAnArchiveOfAnotherName", {"pack", "Update.dat", "archive.ini"}, 0,
                "Update.dat: 1 entry, 65 bytes\n",
                "updpack: warning: Update.dat: the updater reads its archive only as UpdateData.dat; "
                "rename it so before shipping\n"},
        CliCase{"NameGivenTwice", {"pack", "UpdateData.dat", "archive.ini", "Instdata.pak", "archive.ini"},
                1, "", "updpack: archive.ini: given twice\n"},
        CliCase{"FileGivenTwice", {"pack", "UpdateData.dat", "archive.ini", "./archive.ini"}, 1, "",
                "updpack: ./archive.ini: given twice, also as archive.ini\n"},
        CliCase{"PackAgainstABase", {"pack", "UpdateData.dat", "Instdata.pak", "--base", "."}, 0,
                "Instdata.pak: whole, its delta would not be smaller\nUpdateData.dat: 1 entry, ", ""},
        // A delta the updater cannot apply is never made.
        CliCase{"PackMakesNoDeltaOfAFileOf4GiB", {"pack", "UpdateData.dat", "huge/Instdata.pak", "--base", "."},
                1, "huge/Instdata.pak: whole, the updater takes no delta of a file or base of 4 GiB or more\n",
                "updpack: huge/Instdata.pak: the archive would reach 4 GiB\n"},
        CliCase{"PackMakesNoDeltaFromABaseOf4GiB", {"pack", "UpdateData.dat", "Instdata.pak", "--base", "huge"},
                0, "Instdata.pak: whole, the updater takes no delta of a file or base of 4 GiB or more\n"
                   "UpdateData.dat: 1 entry, ", ""},
        CliCase{"BaseFolderMissing", {"pack", "--base", "old", "UpdateData.dat", "Instdata.pak"}, 2, "",
                "updpack: pack: --base old: No such file or directory\n"},
        CliCase{"BaseIsAFile", {"pack", "UpdateData.dat", "Instdata.pak", "--base=notes.txt"}, 2, "",
                "updpack: pack: --base notes.txt: Not a directory\n"},
        CliCase{"BaseWithoutFolder", {"pack", "UpdateData.dat", "Instdata.pak", "--base"}, 2, "",
                "updpack: pack: --base needs DIR\n"},
        CliCase{"ForgottenArchiveName", {"pack", "notes.txt", "archive.ini", "Instdata.pak"}, 1, "",
                "notes.txt: not an update archive"},
        CliCase{"MissingInput", {"pack", "UpdateData.dat", "archive.ini", "TESSARAX.exe"}, 1, "",
                "updpack: TESSARAX.exe: No such file or directory\n"},
        CliCase{"FolderAsInput", {"pack", "UpdateData.dat", "nested/archive.ini"}, 1, "",
                "nested/archive.ini: Is a directory"},
        // The same reason on both systems, although updpack.exe gets the name as UTF-16.
        CliCase{"NameWithNoCodePage932Form", {"pack", "UpdateData.dat", "caf\xC3\xA9.ini"}, 1, "",
                ".ini: the name has a character that code page 932 lacks"},
        CliCase{"ListOfNotAnArchive", {"list", "notes.txt"}, 1, "", "notes.txt: not an update archive"},
        // Text read as a header gives a count of entries past any file's size.
        CliCase{"ListOfTheReleasesArchiveIni", {"list", "rel/archive.ini"}, 1, "",
                "updpack: rel/archive.ini: not an update archive (its header lists more entries "
                "than the file holds)\n"},
        CliCase{"ListOfACutArchive", {"list", "cut.dat"}, 1,
                "NOT INSIDE\ncut.dat: 1 of 2 entries inside\n",
                "updpack: cut.dat: 1 of 2 entries NOT INSIDE the file: it is cut short or damaged\n"},
        CliCase{"ListOfOneEntry", {"list", "one.dat"}, 0, "one.dat: 1 of 1 entry inside\n", ""},
        CliCase{"ListShowsNamesAsTheSystemWritesThem", {"list", "one.dat"}, 0,
                std::string(dataNameShown) + std::string(22, ' ') + " offset          0", ""},
        CliCase{"PinsOfAFileThatIsNoUpdater", {"pins", "notes.txt"}, 1, "",
                "updpack: notes.txt: not an updater: no Windows program\n"},
        CliCase{"PinsOfThePackerItself", {"pins", UPDPACK_EXE}, 1, "", ": not an updater"},
        CliCase{"PinsCheckOfAMissingFolder", {"pins", "notes.txt", "--check", "nosuch"}, 2, "",
                "updpack: pins: --check nosuch: No such file or directory\n"},
        CliCase{"PinsOfAMissingFile", {"pins", "nosuch.exe"}, 1, "",
                "updpack: nosuch.exe: No such file or directory\n"},
        CliCase{"CheckOfAnIncompleteFolder", {"check", "."}, 1,
                "TESSARAX.exe       missing: no loose file and no UpdateData.dat", ""},
        CliCase{"CheckWithoutTheRelease", {"check", "ship"}, 0,
                "TESSARAX.exe       loose                    10 bytes  not verified\n"
                "                   warning: UpdateData.dat's copy (28 bytes), which the loose file "
                "hides, has another size; the loose file wins\n"
                "archive.ini        UpdateData.dat           27 bytes  not verified\n", ""},
        CliCase{"CheckSumsUpWhatItCouldNotVerify", {"check", "ship"}, 0,
                "ship: all 4 files would be installed; their bytes are not verified "
                "(--release DIR compares them)\n", ""},
        CliCase{"CheckWithTheRelease", {"check", "--release", "rel", "ship"}, 1,
                "TESSARAX.exe       loose                    10 bytes  NOT THE RELEASE'S: 10 bytes, "
                "the release's 28\n", ""},
        CliCase{"CheckBlamesTheReleaseFolder", {"check", "ship", "--release=rel"}, 1,
                "\nrel: the release folder: 1 of 4 files could not be compared with it\n", ""},
        CliCase{"CheckOfAFileOf5GiB", {"check", "big"}, 1,
                "TESSARAX.exe       loose            5368709120 bytes  NOT WHOLE: 4 GiB or more\n", ""},
        CliCase{"CheckOfAMissingFolder", {"check", "nosuch"}, 2, "",
                "updpack: check: nosuch: No such file or directory\n"},
        CliCase{"CheckOfAFile", {"check", "notes.txt"}, 2, "", "updpack: check: notes.txt: Not a directory\n"},
        CliCase{"CheckWithAMissingRelease", {"check", "--release", "nosuchrel", "."}, 2, "",
                "updpack: check: --release nosuchrel: No such file or directory\n"}),
    CaseLabel());

// `check` of a folder that ships Instdata.pak as a delta: the delta's line, and every line
// after it, the summary, as printed.
struct DeltaCheckCliCase {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    std::string says;     // part of Instdata.pak's line
    std::string summary;  // the whole output after that line
};

class UpdpackDeltaCheckTest : public UpdpackFolderTest,
                              public ::testing::WithParamInterface<DeltaCheckCliCase> {};

TEST_P(UpdpackDeltaCheckTest, SaysWhatItTried)
{
    const DeltaCheckCliCase& cli = GetParam();
    Outcome run = RunUpdpack(folder.path, cli.arguments);
    EXPECT_EQ(run.status, cli.status);
    EXPECT_EQ(run.err, "");
    size_t line = run.out.find("Instdata.pak       UpdateData.dat   ");
    ASSERT_NE(line, std::string::npos) << run.out;
    size_t end = run.out.find('\n', line) + 1;
    EXPECT_NE(run.out.substr(line, end - line).find(cli.says), std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(end), cli.summary) << run.out;
}

const char notTried[] = "NOT TRIED: a delta; --base OLD applies it to the version the players have";
const char deltaOf4GiB[] = "REFUSED BY THE UPDATER: a delta of 3 bytes to 4294971392; the updater "
                           "takes no delta of a file or base of 4 GiB or more";
const char notTriedSummary[] = "delta: 1 of 4 files not tried: a delta is applied only with --base OLD\n";

INSTANTIATE_TEST_SUITE_P(
    Deltas, UpdpackDeltaCheckTest,
    ::testing::Values(
        DeltaCheckCliCase{"WithoutTheBase", {"check", "delta"}, 1, notTried, notTriedSummary},
        // The release folder is not to blame: the delta was never applied.
        DeltaCheckCliCase{"WithTheReleaseWithoutTheBase", {"check", "delta", "--release", "new"}, 1,
                          notTried, notTriedSummary},
        DeltaCheckCliCase{"WithTheBase", {"check", "delta", "--base", "v100"}, 0,
                          "a delta: applies to v100/Instdata.pak, gives the bytes its header names",
                          "delta: all 4 files would be installed; their bytes are not verified "
                          "(--release DIR compares them)\n"},
        DeltaCheckCliCase{"WithTheBaseAndTheRelease", {"check", "delta", "--base=v100", "--release=new"}, 0,
                          "a delta: applies to v100/Instdata.pak, gives the release's bytes",
                          "delta: all 4 files would be installed, each the release's bytes\n"},
        DeltaCheckCliCase{"WithABaseThatLacksTheFile", {"check", "delta", "--base", "rel"}, 1,
                          "NO BASE to apply the delta to: rel/Instdata.pak: No such file or directory",
                          "delta: 1 of 4 files would not be installed\n"},
        // A delta the updater refuses for its sizes, whether a base is given or not.
        DeltaCheckCliCase{"Of4GiB", {"check", "vast"}, 1, deltaOf4GiB, "vast: 1 of 4 files would not be installed\n"},
        DeltaCheckCliCase{"Of4GiBWithTheBase", {"check", "vast", "--base", "."}, 1, deltaOf4GiB,
                          "vast: 1 of 4 files would not be installed\n"}),
    CaseLabel());

// Delta bodies that a killed pack left beside the archive (UpdateData.dat.partial.N) go with
// the next pack of it, with a base or without; files of other names stay.
struct LeftoverCase {
    const char* label;
    std::vector<std::string> arguments;
};

class UpdpackLeftoverTest : public ::testing::TestWithParam<LeftoverCase> {
protected:
    void TearDown() override { RemoveScratchFolder(folder); }
    ScratchFolder folder = MakeScratchFolder();
};

TEST_P(UpdpackLeftoverTest, PackRemovesTheBodiesOfAKilledPack)
{
    MakeSubfolder(folder, "rel");
    const std::vector<std::string> gone = {"UpdateData.dat.partial.0", "UpdateData.dat.partial.12",
                                           "UpdateData.dat.partial.7"};
    const std::vector<std::string> kept = {"UpdateData.dat.partial.x", "UpdateData.dat.partial.1x",
                                           "Other.dat.partial.3"};
    for (const std::string& name : gone) WriteWholeFile(folder.path + name, "left by a killed pack");
    for (const std::string& name : kept) WriteWholeFile(folder.path + name, "not a leftover");
    WriteWholeFile(folder.path + "archive.ini", "[update]");
    Outcome run = RunUpdpack(folder.path, GetParam().arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& name : gone) EXPECT_FALSE(FileExists(folder.path + name)) << name;
    for (const std::string& name : kept) EXPECT_EQ(ReadWholeFile(folder.path + name), "not a leftover") << name;
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, UpdpackLeftoverTest,
    ::testing::Values(
        LeftoverCase{"WithoutABase", {"pack", "UpdateData.dat", "archive.ini"}},
        // No namesake in the base: no delta is made.
        LeftoverCase{"WithABase", {"pack", "UpdateData.dat", "archive.ini", "--base", "rel"}}),
    CaseLabel());

// A base folder whose name ends in a double-byte character with the trail byte 0x5C in code
// page 932 (ソ, 表, 十, 能): its file is found there (the trail byte is no separator) and
// the delta made against it.
TEST(UpdpackBaseFolderTest, EndingInATrailByte0x5CGivesTheDeltaItsBase)
{
    // Given in UTF-8; on Windows the packer sees and prints code page 932.
    const char* const endings[] = {"\xE3\x82\xBD", "\xE8\xA1\xA8", "\xE5\x8D\x81", "\xE8\x83\xBD"};
#ifdef _WIN32
    const char* const seen[] = {"\x83\x5C", "\x95\x5C", "\x8F\x5C", "\x94\x5C"};
#else
    const char* const* seen = endings;
#endif
    std::string noise(100000, '\0');
    for (size_t k = 0; k < noise.size(); k++) noise[k] = (char)(k * 2654435761u >> 13);
    for (int i = 0; i < 4; i++) {
        ScratchFolder folder = MakeScratchFolder();
        std::string base = std::string("old ") + seen[i];
        WriteWholeFile(MakeSubfolder(folder, base) + "Instdata.pak", noise);
        WriteWholeFile(folder.path + "Instdata.pak", noise + "new");
        Outcome run = RunUpdpack(folder.path, {"pack", "UpdateData.dat", "Instdata.pak", "--base",
                                               std::string("old ") + endings[i]});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Instdata.pak: delta against " + base + "/Instdata.pak,"), std::string::npos)
            << run.out;
        RemoveScratchFolder(folder);
    }
}

#ifdef _WIN32
// The BLAKE3 digest of `bytes`, and its hex as b3sum prints it.
std::string Digest(const std::string& bytes)
{
    unsigned char digest[PIN_DIGEST_SIZE];
    DigestWholeBytes((const unsigned char*)bytes.data(), bytes.size(), digest);
    return std::string((const char*)digest, sizeof digest);
}

std::string DigestText(const std::string& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char byte : Digest(bytes)) {
        snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::string ReleaseFile(const char* name)
{
    return ReadWholeFile(std::string(PINNED_RELEASE_DIR) + name);
}

// The pins an updater holds, read from its table: those of the tests' pinned release, each
// file's size and BLAKE3 digest taken here from the release's files; the unpinned updater,
// which holds none, is refused.
TEST(UpdpackPinsTest, PrintsThePinsEachUpdaterHolds)
{
    ScratchFolder folder = MakeScratchFolder();
    Outcome pinned = RunUpdpack(folder.path, {"pins", PINNED_EXE});
    EXPECT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_NE(pinned.out.find(": 4 release pins: it installs these bytes or nothing\n"), std::string::npos)
        << pinned.out;
    for (const char* const* name = updateFileNames; *name; name++) {
        std::string bytes = ReleaseFile(*name);
        char line[160];
        snprintf(line, sizeof line, "%-18s %10u bytes  BLAKE3 %s\n", *name, (unsigned)bytes.size(),
                 DigestText(bytes).c_str());
        EXPECT_NE(pinned.out.find(line), std::string::npos) << line << "in\n" << pinned.out;
    }
    Outcome unpinned = RunUpdpack(folder.path, {"pins", UNPINNED_EXE});
    EXPECT_EQ(unpinned.status, 1);
    EXPECT_EQ(unpinned.out, "");
    EXPECT_NE(unpinned.err.find(": no release pins (an unpinned updater): it installs whatever bytes it is given\n"),
              std::string::npos) << unpinned.err;
    RemoveScratchFolder(folder);
}

// `pins` of a copy of the pinned updater, changed, and `pins --check` of a copy of the
// release, changed: what it exits with and says.
struct PinsCase {
    const char* label;
    void (*change)(std::string& exe, const std::string& folder);  // the exe's bytes, the release copy's folder
    bool check;     // --check the release copy
    int status;
    std::string out, err;  // parts of stdout and stderr, "" for none
};

void Unchanged(std::string&, const std::string&) {}
// One bit of archive.ini's digest in the table: the exe would refuse the real release.
void FlipABitOfAPin(std::string& exe, const std::string&)
{
    size_t at = exe.find(Digest(ReleaseFile("archive.ini")));
    if (at == std::string::npos) abort();
    exe[at + 5] ^= 0x10;
}
void CutShort(std::string& exe, const std::string&) { exe.resize(exe.size() - 300); }
void ChangeAReleaseFile(std::string&, const std::string& folder)
{
    WriteWholeFile(folder + "archive.ini", ReleaseFile("archive.ini") + "!");
}
void RemoveAReleaseFile(std::string&, const std::string& folder) { RemoveNamedFile(folder, "Instdata.pak"); }

class UpdpackPinsCaseTest : public ::testing::TestWithParam<PinsCase> {
protected:
    void TearDown() override { RemoveScratchFolder(folder); }
    ScratchFolder folder = MakeScratchFolder();
};

TEST_P(UpdpackPinsCaseTest, ExitsAndSays)
{
    const PinsCase& pins = GetParam();
    std::string exe = ReadWholeFile(PINNED_EXE);
    std::string release = MakeSubfolder(folder, "release");
    for (const char* const* name = updateFileNames; *name; name++) WriteWholeFile(release + *name, ReleaseFile(*name));
    pins.change(exe, release);
    WriteWholeFile(folder.path + "LumivaneUpdate.exe", exe);
    std::vector<std::string> arguments = {"pins", "LumivaneUpdate.exe"};
    if (pins.check) arguments.insert(arguments.end(), {"--check", "release"});
    Outcome run = RunUpdpack(folder.path, arguments);
    EXPECT_EQ(run.status, pins.status);
    EXPECT_NE(run.out.find(pins.out), std::string::npos) << "stdout: " << run.out;
    EXPECT_NE(run.err.find(pins.err), std::string::npos) << "stderr: " << run.err;
    if (pins.err.empty()) {
        EXPECT_EQ(run.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pins, UpdpackPinsCaseTest,
    ::testing::Values(
        PinsCase{"AWholeUpdater", Unchanged, false, 0, ": 4 release pins", ""},
        PinsCase{"OneBitFlippedInTheTable", FlipABitOfAPin, false, 1, "",
                 "updpack: LumivaneUpdate.exe: damaged or cut short: its bytes give the checksum "},
        PinsCase{"CutShortBy300Bytes", CutShort, false, 1, "", "LumivaneUpdate.exe: damaged or cut short"},
        PinsCase{"CheckSaysEachFileOK", Unchanged, true, 0,
                 "  OK\nrelease: all 4 files match the pins\n", ""},
        PinsCase{"CheckOfAChangedFile", ChangeAReleaseFile, true, 1,
                 "  DIFFERS: release/archive.ini is ", "updpack: release: not the release that LumivaneUpdate.exe installs\n"},
        PinsCase{"CheckSumsUpTheFilesThatDiffer", ChangeAReleaseFile, true, 1,
                 "release: 1 of 4 files do not match the pins\n", "updpack: release: not the release"},
        PinsCase{"CheckOfAMissingFile", RemoveAReleaseFile, true, 1,
                 "  NOT COMPARED: release/Instdata.pak: No such file or directory\n", "updpack: release: not the release"},
        PinsCase{"CheckOfADamagedUpdater", FlipABitOfAPin, true, 1, "", "damaged or cut short"}),
    CaseLabel());
#endif

}  // namespace
