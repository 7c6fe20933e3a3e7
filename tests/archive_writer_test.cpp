// The packer's writer against the lookup that the updater runs, and each refusal.
#include "source/archive_format.h"
#include "tools/archive_writer.h"
#include "case_label.h"
#include "portable_files.h"

#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <vector>

namespace {

int CompareIgnoringCase(const char* a, const char* b)
{
    return strcasecmp(a, b);
}

// Looks `name` up in archive bytes as the updater does, returning its data or "<none>".
std::string LookUp(const std::string& archive, const char* name)
{
    if (archive.size() < ARCHIVE_HEADER_SIZE) return "<none>";
    ArchiveLayout layout;
    if (!ReadArchiveLayout((const unsigned char*)archive.data(), &layout)) return "<none>";
    uint32_t offset, size;
    const unsigned char* directory = (const unsigned char*)archive.data() + ARCHIVE_HEADER_SIZE;
    if (!FindDirectoryEntry(&layout, directory, layout.directorySize, GetArchiveBaseName(name),
                            CompareIgnoringCase, &offset, &size))
        return "<none>";
    return archive.substr(ARCHIVE_HEADER_SIZE + layout.directorySize + offset, size);
}

class ArchiveWriterTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveScratchFolder(folder); }

    std::string Put(const std::string& name, const std::string& bytes)
    {
        WriteWholeFile(folder.path + name, bytes);
        return folder.path + name;
    }

    // Packs and returns 1, or returns 0 with the writer's message in `error`.
    int Pack(const std::vector<std::string>& paths)
    {
        std::vector<const char*> list;
        for (const std::string& path : paths) list.push_back(path.c_str());
        return WriteArchive(archive.c_str(), list.data(), (int)list.size(), error);
    }

    ScratchFolder folder = MakeScratchFolder();
    std::string archive = folder.path + "UpdateData.dat";
    char error[ARCHIVE_ERROR_SIZE] = "";
};

TEST_F(ArchiveWriterTest, RoundTripsEveryFileUnderItsBaseName)
{
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    ASSERT_TRUE(Pack({Put("TESSARAX.exe", big), Put("archive.ini", "[a]\r\n"),
                      Put("extendZTX101.dat", "z"), Put("Instdata.pak", "pak")}))
        << error;
    std::string bytes = ReadWholeFile(archive);
    EXPECT_EQ(bytes[11], '2');
    EXPECT_EQ(bytes.size(), 16u + 4 * 40 + big.size() + 5 + 1 + 3);
    EXPECT_EQ(LookUp(bytes, "TESSARAX.exe"), big);
    EXPECT_EQ(LookUp(bytes, "archive.ini"), "[a]\r\n");
    EXPECT_EQ(LookUp(bytes, "EXTENDztx101.DAT"), "z");
    EXPECT_EQ(LookUp(bytes, "Instdata.pak"), "pak");
    EXPECT_EQ(LookUp(bytes, "missing.txt"), "<none>");
    EXPECT_FALSE(FileExists(archive + ".partial"));
}

TEST_F(ArchiveWriterTest, NameOf31BytesFitsItsField)
{
    std::string name(31, 'n');
    ASSERT_TRUE(Pack({Put(name, "data")})) << error;
    EXPECT_EQ(LookUp(ReadWholeFile(archive), name.c_str()), "data");
}

struct Refusal {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    const char* named;                                         // the file the message names
    const char* reason;                                        // part of the message
};

class ArchiveWriterRefusalTest : public ArchiveWriterTest,
                                 public ::testing::WithParamInterface<Refusal> {};

TEST_P(ArchiveWriterRefusalTest, RefusesAndLeavesNoArchive)
{
    const Refusal& refusal = GetParam();
    std::vector<std::string> paths;
    for (const auto& file : refusal.files) {
        std::string subfolder = MakeSubfolder(folder, std::to_string(paths.size()));
        WriteWholeFile(subfolder + file.first, file.second);
        paths.push_back(subfolder + file.first);
    }
    EXPECT_FALSE(Pack(paths)) << refusal.label;
    EXPECT_NE(strstr(error, refusal.named), nullptr) << error;
    EXPECT_NE(strstr(error, refusal.reason), nullptr) << error;
    EXPECT_FALSE(FileExists(archive)) << refusal.label;
    EXPECT_FALSE(FileExists(archive + ".partial")) << refusal.label;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ArchiveWriterRefusalTest,
    ::testing::Values(
        Refusal{"NameOf32Bytes", {{std::string(32, 'l'), "x"}}, "llll", "32 bytes"},
        Refusal{"DoubleByteEndingIn5C", {{"\x83\x5C.txt", "x"}}, "\x83\x5C.txt", "0x5C"},
        Refusal{"NamesEqualIgnoringCase", {{"Readme.TXT", "a"}, {"README.txt", "b"}}, "README.txt", "ignoring case"},
        Refusal{"EmptyFile", {{"archive.ini", "x"}, {"Instdata.pak", ""}}, "Instdata.pak", "empty"}),
    CaseLabel());

TEST_F(ArchiveWriterTest, RefusesOffsetsFrom2GiBAndArchivesOf4GiB)
{
    // Sparse files: the writer refuses before it reads a byte of them.
    std::string first = folder.path + "first.bin", second = folder.path + "second.bin";
    MakeSparseFile(first, 0x80000000ull);
    Put("small.bin", "s");
    EXPECT_FALSE(Pack({first, folder.path + "small.bin"}));
    EXPECT_NE(strstr(error, "small.bin"), nullptr) << error;
    EXPECT_NE(strstr(error, "2^31"), nullptr) << error;

    MakeSparseFile(first, 0x7FFFFFFFull);
    MakeSparseFile(second, 0x80000000ull);
    EXPECT_FALSE(Pack({first, second}));
    EXPECT_NE(strstr(error, "second.bin"), nullptr) << error;
    EXPECT_NE(strstr(error, "4 GiB"), nullptr) << error;
    EXPECT_FALSE(FileExists(archive));
}

TEST_F(ArchiveWriterTest, ListTellsWhetherEachEntryLiesInside)
{
    ASSERT_TRUE(Pack({Put("archive.ini", "12345"), Put("Instdata.pak", "67890")})) << error;
    std::string bytes = ReadWholeFile(archive);
    WriteWholeFile(archive, bytes.substr(0, bytes.size() - 2));  // cut into the last entry
    std::string listing = folder.path + "listing.txt";
    FILE* out = fopen(listing.c_str(), "w");
    ASSERT_TRUE(ListArchive(archive.c_str(), out, error)) << error;
    fclose(out);
    std::string text = ReadWholeFile(listing);
    EXPECT_NE(text.find("2 entries"), std::string::npos) << text;
    size_t ini = text.find("archive.ini"), pak = text.find("Instdata.pak");
    ASSERT_NE(ini, std::string::npos);
    ASSERT_NE(pak, std::string::npos);
    EXPECT_NE(text.find(" inside", ini), std::string::npos);
    EXPECT_LT(text.find(" inside", ini), pak) << text;
    EXPECT_NE(text.find("NOT INSIDE", pak), std::string::npos) << text;
}

}  // namespace
