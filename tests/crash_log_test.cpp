// The states a power cut may leave, rebuilt from hand-written records of the recording file
// system: what the model allows after the last operation, and nothing it does not.
#include "crash_log.h"
#include "case_label.h"
#include "portable_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

// One record as recording_fs.cpp writes it.
std::string Line(const std::string& text) { return text + "\n"; }
std::string Write(int inode, int offset, const std::string& bytes)
{
    return Line("W " + std::to_string(inode) + " " + std::to_string(offset) + " " +
                std::to_string(bytes.size())) + bytes;
}
std::string Base(int inode, const std::string& name, const std::string& bytes)
{
    return Line("B " + std::to_string(inode) + " " + std::to_string(bytes.size()) + "\t" + name) + bytes;
}

// A state as text: "name=bytes" for each name, in order, with "*" after a name that shares
// its file with the name before it.
std::string Describe(const CrashReplay& replay, const CrashState& state)
{
    std::string text;
    for (size_t n = 0; n < state.entries.size(); n++) {
        const CrashEntry& entry = state.entries[n];
        if (n) text += " ";
        text += entry.name + "=" + FileVersionBytes(replay, entry.version);
        if (n && entry.version.file == state.entries[n - 1].version.file) text += "*";
    }
    return text;
}

struct ModelCase {
    const char* label;
    std::string log;
    std::set<std::string> states;  // after the last operation, of folder /g
};

class CrashModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CrashModelTest, GivesTheStatesTheModelAllowsAndNoOthers)
{
    ScratchFolder folder = MakeScratchFolder();
    const std::string path = folder.path + "record.log";
    WriteWholeFile(path, Line("A\t/g") + GetParam().log);
    CrashReplay replay;
    ASSERT_TRUE(ReadCrashReplay(path, &replay));
    std::set<std::string> states;
    for (const CrashState& state : CrashStatesAt(replay, replay.operations.size(), "/g"))
        EXPECT_TRUE(states.insert(Describe(replay, state)).second) << "twice: " << Describe(replay, state);
    EXPECT_EQ(states, GetParam().states);
    RemoveScratchFolder(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Model, CrashModelTest,
    ::testing::Values(
        // Renamed over an old file before any flush: the new name may be empty, half or
        // whole, or not there yet.
        ModelCase{"RenameBeforeTheFlush",
                  Base(1, "/g/f", "old") + Line("C 2\t/g/f.new") + Write(2, 0, "abcd") +
                      Line("R 2\t/g/f.new\t/g/f"),
                  {"f=old", "f=old f.new=", "f=old f.new=ab", "f=old f.new=abcd", "f=", "f=ab", "f=abcd"}},
        // Flushed first: its bytes are on disk, and so is its name.
        ModelCase{"RenameAfterTheFlush",
                  Base(1, "/g/f", "old") + Line("C 2\t/g/f.new") + Write(2, 0, "abcd") + Line("S 2") +
                      Line("R 2\t/g/f.new\t/g/f"),
                  {"f=old f.new=abcd", "f=abcd"}},
        // A flush of another file commits every name before it; the bytes written after a
        // flush may be lost past any point.
        ModelCase{"WrittenAfterItsFlush",
                  Base(1, "/g/f", "old") + Line("C 2\t/g/n") + Write(2, 0, "ab") + Line("S 2") +
                      Write(2, 2, "cdef") + Line("S 1"),
                  {"f=old n=ab", "f=old n=abcdef", "f=old n=abcd"}},
        // A second name shares the file; the first goes; a cut is undone with its file's
        // unflushed bytes.
        ModelCase{"LinkUnlinkAndCut",
                  Base(1, "/g/f", "old") + Line("L 1\t/g/f\t/g/b") + Line("S 1") + Line("T 1 0") +
                      Line("U 1\t/g/f"),
                  {"b=old f=old*", "b=", "b=old", "b= f=*"}},
        // Names outside the folder are left out.
        ModelCase{"OtherFolder", Base(1, "/g/f", "x") + Base(2, "/h/f", "y"), {"f=x"}}),
    CaseLabel());

}  // namespace
