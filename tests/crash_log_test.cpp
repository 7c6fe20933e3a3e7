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

// A state as text: "name=bytes" for each name, in order (a zero byte as "_"), with "*" after
// a name that shares its file with the name before it.
std::string Describe(const CrashReplay& replay, const CrashState& state)
{
    std::string text;
    for (size_t n = 0; n < state.entries.size(); n++) {
        const CrashEntry& entry = state.entries[n];
        if (n) text += " ";
        std::string bytes = FileVersionBytes(replay, entry.version);
        EXPECT_EQ(bytes.size(), FileVersionSize(replay, entry.version)) << entry.name;
        std::replace(bytes.begin(), bytes.end(), '\0', '_');
        text += entry.name + "=" + bytes;
        if (n && entry.version.file == state.entries[n - 1].version.file) text += "*";
    }
    return text;
}

struct ModelCase {
    const char* label;
    std::string log;
    std::set<std::string> states;  // after the last operation, of folder /g
};

// Every state after the last operation of `log`, of folder /g, described.
std::vector<std::string> DescribeAll(const std::string& log)
{
    ScratchFolder folder = MakeScratchFolder();
    const std::string path = folder.path + "record.log";
    WriteWholeFile(path, Line("A\t/g") + log);
    CrashReplay replay = {};
    std::vector<std::string> states;
    EXPECT_TRUE(ReadCrashReplay(path, &replay));
    for (const CrashState& state : CrashStatesAt(replay, replay.operations.size(), "/g"))
        states.push_back(Describe(replay, state));
    RemoveScratchFolder(folder);
    return states;
}

class CrashModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CrashModelTest, GivesTheStatesTheModelAllowsAndNoOthers)
{
    std::set<std::string> states;
    for (const std::string& state : DescribeAll(GetParam().log))
        EXPECT_TRUE(states.insert(state).second) << "twice: " << state;
    EXPECT_EQ(states, GetParam().states);
}

INSTANTIATE_TEST_SUITE_P(
    Model, CrashModelTest,
    ::testing::Values(
        // Renamed over an old file before any flush: the new name may be empty, cut, whole,
        // its size of zeros, or not there yet.
        ModelCase{"RenameBeforeTheFlush",
                  Base(1, "/g/f", "old") + Line("C 2\t/g/f.new") + Write(2, 0, "abcd") +
                      Line("R 2\t/g/f.new\t/g/f"),
                  {"f=old", "f=old f.new=", "f=old f.new=a", "f=old f.new=ab", "f=old f.new=abc",
                   "f=old f.new=abcd", "f=old f.new=____", "f=", "f=a", "f=ab", "f=abc", "f=abcd", "f=____"}},
        // Flushed first: its bytes are on disk, and so is its name.
        ModelCase{"RenameAfterTheFlush",
                  Base(1, "/g/f", "old") + Line("C 2\t/g/f.new") + Write(2, 0, "abcd") + Line("S 2") +
                      Line("R 2\t/g/f.new\t/g/f"),
                  {"f=old f.new=abcd", "f=abcd"}},
        // A flush of another file commits every name before it; the bytes written after a
        // flush may be lost past any point, or read as zeros at the size they gave.
        ModelCase{"WrittenAfterItsFlush",
                  Base(1, "/g/f", "old") + Line("C 2\t/g/n") + Write(2, 0, "ab") + Line("S 2") +
                      Write(2, 2, "cdef") + Line("S 1"),
                  {"f=old n=ab", "f=old n=abc", "f=old n=abcd", "f=old n=abcde", "f=old n=abcdef",
                   "f=old n=ab____"}},
        // Bytes written over a flushed file's own: lost, they read as what was there; past
        // its end, as zeros.
        ModelCase{"LostBytesReadAsZeros",
                  Base(1, "/g/f", "old") + Write(1, 1, "XYZ"),
                  {"f=old", "f=oXYZ", "f=old_", "f=oXd", "f=oXY"}},
        // Two files' bytes, each lost, kept or zeros whatever the other's.
        ModelCase{"EachFileOnItsOwn",
                  Base(1, "/g/a", "x") + Base(2, "/g/b", "y") + Write(1, 1, "1") + Write(2, 1, "2"),
                  {"a=x b=y", "a=x1 b=y", "a=x_ b=y", "a=x b=y2", "a=x1 b=y2", "a=x_ b=y2", "a=x b=y_",
                   "a=x1 b=y_", "a=x_ b=y_"}},
        // One write, cut one byte in, at a third, at two thirds and one byte short.
        ModelCase{"CutsInsideAWrite",
                  Line("C 1\t/g/n") + Line("S 1") + Write(1, 0, "abcdefghi"),
                  {"n=", "n=a", "n=abc", "n=abcdef", "n=abcdefgh", "n=abcdefghi", "n=_________"}},
        // A second name shares the file; the first goes; a cut is undone with its file's
        // unflushed bytes.
        ModelCase{"LinkUnlinkAndCut",
                  Base(1, "/g/f", "old") + Line("L 1\t/g/f\t/g/b") + Line("S 1") + Line("T 1 0") +
                      Line("U 1\t/g/f"),
                  {"b=old f=old*", "b=", "b=old", "b= f=*"}},
        // Names outside the folder are left out.
        ModelCase{"OtherFolder", Base(1, "/g/f", "x") + Base(2, "/h/f", "y"), {"f=x"}}),
    CaseLabel());

// Four files of three choices each make 81 states: a sample of MAX_BYTE_CHOICES of them,
// each a state the model allows, every file's same choice among them.
TEST(CrashModelSample, TakesDistinctAllowedStatesWithEveryFilesSameChoice)
{
    std::string log, all;
    for (int i = 1; i <= 4; i++) {
        std::string name = std::string(1, (char)('a' + i - 1));
        log += Base(i, "/g/" + name, "x");
        all += Write(i, 1, "1");
    }
    std::set<std::string> every;
    for (int n = 0; n < 81; n++) {
        std::string text;
        for (int i = 0, rest = n; i < 4; i++, rest /= 3)
            text += std::string(i ? " " : "") + (char)('a' + i) + "=" +
                    (rest % 3 == 0 ? "x" : rest % 3 == 1 ? "x1" : "x_");
        every.insert(text);
    }
    const std::vector<std::string> states = DescribeAll(log + all);
    const std::set<std::string> sample(states.begin(), states.end());
    EXPECT_EQ(states.size(), (size_t)MAX_BYTE_CHOICES);
    EXPECT_EQ(sample.size(), states.size());
    for (const std::string& state : sample) EXPECT_TRUE(every.count(state)) << state;
    for (const char* same : {"a=x b=x c=x d=x", "a=x1 b=x1 c=x1 d=x1", "a=x_ b=x_ c=x_ d=x_"})
        EXPECT_TRUE(sample.count(same)) << same;
}

}  // namespace
