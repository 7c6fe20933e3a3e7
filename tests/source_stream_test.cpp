// The source stream and the archive lookup on real files under Wine.
#include "source/source_stream.h"
#include "archive_bytes.h"
#include "case_label.h"
#include "game_files.h"
#include "portable_files.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A copy of what the stream told, usable after the stream is closed. When nothing could be opened
// it stays zeroed, with `found` false.
struct Opened {
    bool found;
    int fromArchive;
    DWORD dataOffset;
    DWORD size;
    std::string bytes;  // read whole, through pieces of 7 bytes
    bool whole;         // IsSourceStreamWhole
    bool complete;      // IsLastReadComplete after the last read
};

// Each test gets a scratch folder of its own, with the archive's path in it; the archive itself
// exists only once a test puts it there.
class SourceStreamTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveScratchFolder(folder); }

    // The name is joined to the path as it is, so the folder's path has to end in a separator.
    void Put(const std::string& name, const std::string& bytes)
    {
        WriteWholeFile(folder.path + name, bytes);
    }

    // Opens a name in the scratch folder, reads it to its end or to the first short read, and
    // closes the stream before returning, so that no handle is left on a file when the folder is
    // removed.
    Opened Open(const std::string& name)
    {
        Opened result = {};
        int isDelta;
        SourceStream* stream =
            OpenSourceStream((folder.path + name).c_str(), archive.c_str(), 1, &isDelta);
        if (!stream) return result;
        result.found = true;
        result.fromArchive = stream->fromArchive;
        result.dataOffset = stream->dataOffset;
        result.size = GetSourceStreamSize(stream);
        result.whole = IsSourceStreamWhole(stream) == 1;
        EXPECT_EQ(IsLastReadComplete(stream), 1) << "a stream not yet read has missed nothing";
        result.complete = true;
        char piece[7];
        // Every read asks for 7 bytes, even when fewer are left: 32 bytes come as 7, 7, 7, 7 and
        // 4. An entry of 1 byte with others behind it must give just that one; `left` is unsigned
        // and would wrap if a read gave more.
        for (DWORD left = result.size; left > 0;) {
            EXPECT_EQ(ReadSourceStream(stream, piece, sizeof(piece)), 1);
            result.bytes.append(piece, stream->transferred);
            result.complete = IsLastReadComplete(stream) == 1;
            // Past the end of the file a read may bring nothing, `left` would no longer shrink,
            // and the loop would not end.
            if (!result.complete) break;
            left -= stream->transferred;
        }
        CloseSourceStream(stream);
        return result;
    }

    // Must stay declared before `archive`, whose initializer uses the path: members are
    // initialized in the order of declaration.
    ScratchFolder folder = MakeScratchFolder();
    std::string archive = folder.path + "UpdateData.dat";
};

// Both sources hold the name with different bytes, so the bytes alone show which one was read.
TEST_F(SourceStreamTest, LooseFileWinsOverTheArchive)
{
    Put("TESSARAX.exe", "loose bytes, more than one piece");
    Put("UpdateData.dat", MakeArchiveBytes({{"TESSARAX.exe", "archived"}}));
    Opened opened = Open("TESSARAX.exe");
    ASSERT_TRUE(opened.found);
    EXPECT_EQ(opened.fromArchive, 0);
    EXPECT_EQ(opened.dataOffset, 0u);
    EXPECT_EQ(opened.bytes, "loose bytes, more than one piece");
    EXPECT_TRUE(opened.whole);
    EXPECT_TRUE(opened.complete);
}

// A file of 0 bytes must not be taken for a missing one. The read loop does not run here, so
// `complete` says nothing about a read.
TEST_F(SourceStreamTest, EmptyLooseFileOpensWithSizeZero)
{
    Put("archive.ini", "");
    Opened opened = Open("archive.ini");
    ASSERT_TRUE(opened.found);
    EXPECT_EQ(opened.size, 0u);
    EXPECT_TRUE(opened.whole);
}

TEST_F(SourceStreamTest, ArchiveEntryIsReadInPiecesFromItsDataOffset)
{
    Put("UpdateData.dat", MakeArchiveBytes({{"archive.ini", "first entry"},
                                            {"TESSARAX.exe", "second entry, read in pieces"}}));
    Opened opened = Open("TESSARAX.exe");
    ASSERT_TRUE(opened.found);
    EXPECT_EQ(opened.fromArchive, 1);
    // 16 bytes of header, two directory entries of 40 bytes, then the 11 bytes of "first entry":
    // 107.
    EXPECT_EQ(opened.dataOffset, 16u + 2 * 40 + 11);
    EXPECT_EQ(opened.bytes, "second entry, read in pieces");
    EXPECT_TRUE(opened.whole);
    EXPECT_TRUE(opened.complete);
}

// First there is no archive at all, then one that lacks the name; both must end in a null stream.
TEST_F(SourceStreamTest, NothingAnywhereGivesNull)
{
    EXPECT_FALSE(Open("TESSARAX.exe").found);
    Put("UpdateData.dat", MakeArchiveBytes({{"archive.ini", "other"}}));
    EXPECT_FALSE(Open("TESSARAX.exe").found);
}

// Lookups in hand-made archives: which name finds what, at which data offset.
struct LookupCase {
    const char* label;
    std::string archive;
    const char* requested;  // relative to the scratch folder, no loose file there
    bool found;
    DWORD dataOffset;
    std::string bytes;
};

// SourceStreamTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ArchiveLookupTest : public SourceStreamTest,
                          public ::testing::WithParamInterface<LookupCase> {};

std::vector<LookupCase> LookupCases()
{
    std::string cut = MakeArchiveBytes({{"TESSARAX.exe", "abc"}, {"archive.ini", "def"}});
    // An entry takes 40 bytes of directory under mark '2', and 24 under '1' and '\0'. So the first
    // duplicate's data lies at 16 + 2 * 40 + 2 = 98. In CountOverflowsDirectory, 0x7000000 entries
    // of 40 bytes make 4,697,620,480, more than 32 bits hold; a wrapped product would look like a
    // much smaller directory.
    return {
        {"OtherLetterCase", MakeArchiveBytes({{"TESSARAX.exe", "game"}}), "tessarax.EXE", true,
         16 + 40, "game"},
        {"FolderPartIsIgnored", MakeArchiveBytes({{"TESSARAX.exe", "game"}}),
         "sub\\dir\\TESSARAX.exe", true, 16 + 40, "game"},
        {"FirstDuplicateWins",
         MakeArchiveBytes('2', 2, {{"archive.ini", 2, 3}, {"ARCHIVE.INI", 0, 2}}, "xxone"),
         "archive.ini", true, 16 + 80 + 2, "one"},
        {"WideMarkOffsetZero", MakeArchiveBytes('2', 3, {{"a", 0, 1}, {"b", 1, 1}, {"c", 2, 1}},
                                                "ABC"),
         "a", true, 16 + 3 * 40, "A"},
        {"MarkOneHasNarrowFields",
         MakeArchiveBytes('1', 2, {{"a", 0, 1}, {"extendZTX.dat", 1, 2}}, "xyz"), "extendZTX.dat",
         true, 16 + 2 * 24 + 1, "yz"},
        {"MarkZeroHasNarrowFields", MakeArchiveBytes('\0', 1, {{"a", 0, 2}}, "hi"), "a", true,
         16 + 24, "hi"},
        {"CountZero", MakeArchiveBytes('2', 0, {}, ""), "a", false, 0, ""},
        {"EntryOfZeroBytes", MakeArchiveBytes('2', 1, {{"a", 0, 0}}, "x"), "a", false, 0, ""},
        {"StoredNameWithTrailByte5C",
         MakeArchiveBytes('2', 1, {{"\x83\x5C" "a.txt", 0, 1}}, "x"), "\x83\x5C" "a.txt", false,
         0, ""},
        {"NameFillingItsField",
         MakeArchiveBytes('1', 1, {{"ABCDEFGHIJKLMNOP", 0, 1}}, "x"), "ABCDEFGHIJKLMNOP", true,
         16 + 24, "x"},
        {"ShorterThanHeader", std::string("LUMIVANE101\x32\x01", 13), "a", false, 0, ""},
        // Names 64 bytes, then locations: the second entry's offset is there, its size is not.
        {"LocationCutOff", cut.substr(0, 16 + 64 + 8 + 4), "archive.ini", false, 0, ""},
        {"CountOverflowsDirectory", MakeArchiveBytes('2', 0x7000000, {{"a", 0, 1}}, "x"), "a",
         false, 0, ""},
        {"OffsetAtTwoToThe31", MakeArchiveBytes('2', 1, {{"a", 0x80000000u, 1}}, "x"), "a", false,
         0, ""},
    };
}

TEST_P(ArchiveLookupTest, FindsWhatTheFormatSays)
{
    const LookupCase& c = GetParam();
    Put("UpdateData.dat", c.archive);
    Opened opened = Open(c.requested);
    ASSERT_EQ(opened.found, c.found);
    // For a name not found the expected offset and bytes are only fillers.
    if (!c.found) return;
    EXPECT_EQ(opened.dataOffset, c.dataOffset);
    EXPECT_EQ(opened.bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveLookupTest, ::testing::ValuesIn(LookupCases()),
                         CaseLabel());

TEST_F(SourceStreamTest, EntryRunningPastTheEndIsDamagedAndItsShortReadIsTold)
{
    // The directory promises 100 bytes and the data has 18. The pieces come as 7, 7 and 4, and the
    // third must be reported as short while its 4 bytes are still handed over.
    Put("UpdateData.dat", MakeArchiveBytes('2', 1, {{"TESSARAX.exe", 0, 100}}, "only 20 bytes here"));
    Opened opened = Open("TESSARAX.exe");
    ASSERT_TRUE(opened.found);
    EXPECT_EQ(opened.size, 100u);
    EXPECT_FALSE(opened.whole);
    EXPECT_FALSE(opened.complete) << "a short read must be told";
    EXPECT_EQ(opened.bytes, "only 20 bytes here");
}

TEST_F(SourceStreamTest, DirectoryCutShortStillServesEntriesWhoseLocationWasRead)
{
    // The first entry's location is there, the rest of the directory and the data are
    // not: the entry is found, and is damaged.
    std::string full = MakeArchiveBytes({{"TESSARAX.exe", "abc"}, {"archive.ini", "def"}});
    // 16 + 64 + 8 = 88 bytes: the header, both names and the first location. The data would start
    // at 96, so the file ends before the entry's first byte.
    Put("UpdateData.dat", full.substr(0, 16 + 64 + 8));
    Opened opened = Open("TESSARAX.exe");
    ASSERT_TRUE(opened.found);
    EXPECT_FALSE(opened.whole);
    EXPECT_FALSE(opened.complete);
}

TEST_F(SourceStreamTest, LooseFileHeldWithoutReadSharingFallsBackToTheArchive)
{
    Put("TESSARAX.exe", "loose");
    Put("UpdateData.dat", MakeArchiveBytes({{"TESSARAX.exe", "archived"}}));
    // The handle must stay open until Open has returned, or the loose file could be read after
    // all.
    HANDLE holder = HoldWithoutSharing(folder.path + "TESSARAX.exe");
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    Opened opened = Open("TESSARAX.exe");
    // Closed before the assertions, since a failed ASSERT leaves the test at once and the file
    // would still be held when the folder is removed.
    CloseHandle(holder);
    ASSERT_TRUE(opened.found);
    EXPECT_EQ(opened.fromArchive, 1);
    EXPECT_EQ(opened.bytes, "archived");
}

TEST(SourceStreamNull, NullAndClosedStreamsAreRefused)
{
    char buffer[4];
    EXPECT_EQ(ReadSourceStream(NULL, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(IsLastReadComplete(NULL), 0);
    SourceStream closed = {};
    // Zeroing the struct is not enough: INVALID_HANDLE_VALUE is -1, not 0.
    closed.file = INVALID_HANDLE_VALUE;
    EXPECT_EQ(IsLastReadComplete(&closed), 0);
}

}  // namespace
