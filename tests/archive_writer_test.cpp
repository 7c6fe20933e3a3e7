// The packer's writer against the lookup that the updater runs, each refusal (which must
// leave the previous archive as it was), and the check of a shipping folder.
#include "shared/update_files.h"
#include "source/archive_format.h"
#include "source/delta_format.h"
#include "packer/archive_writer.h"
#include "packer/delta_maker.h"
#include "packer/folder_check.h"
#include "archive_bytes.h"
#include "case_label.h"
#include "delta_bytes.h"
#include "delta_entry.h"
#include "portable_files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Looks `name` up in archive bytes as the updater does, returning its data or "<none>".
std::string LookUp(const std::string& archive, const char* name)
{
    // The layout is read from the header, so bytes too short to hold one are turned away first.
    if (archive.size() < ARCHIVE_HEADER_SIZE) return "<none>";
    ArchiveLayout layout;
    if (!ReadArchiveLayout((const unsigned char*)archive.data(), &layout)) return "<none>";
    const unsigned char* directory = (const unsigned char*)archive.data() + ARCHIVE_HEADER_SIZE;
    ArchiveEntry entry;
    if (LocateArchiveEntry(&layout, directory, layout.directorySize, name, CompareEntryNames,
                           &entry) != ARCHIVE_ENTRY_SERVED)
        return "<none>";
    return archive.substr(entry.start, entry.size);
}

#ifdef _WIN32
const char separator[] = "\\";
#else
const char separator[] = "/";
#endif

// Each test works in a scratch folder of its own. Put places an input there and hands back its
// full path, Pack turns such paths into an archive, and TearDown removes the folder. gtest makes a
// new fixture object for each test, so neither the archive nor the message in error carries over
// to the next.
class ArchiveWriterTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveScratchFolder(folder); }

    std::string Put(const std::string& name, const std::string& bytes)
    {
        WriteWholeFile(folder.path + name, bytes);
        return folder.path + name;
    }

    // Packs and returns 1, or returns 0 with the writer's message in `error`.
    int Pack(const std::vector<std::string>& paths, const std::string& to = "")
    {
        // The pointers borrow from the strings in paths, which outlive the call below. An empty to
        // stands for the fixture's own archive, and an empty paths gives a count of 0, which the
        // NoInput case needs.
        std::vector<const char*> list;
        for (const std::string& path : paths) list.push_back(path.c_str());
        return WriteArchive((to.empty() ? archive : to).c_str(), list.data(), (int)list.size(),
                            error);
    }

    // Keep this above archive: members are initialised in the order they are declared, and archive
    // is built from folder.path. File names are appended to that path directly, so it has to end
    // with a separator.
    ScratchFolder folder = MakeScratchFolder();
    std::string archive = folder.path + "UpdateData.dat";
    char error[ARCHIVE_ERROR_SIZE] = "";
};

TEST_F(ArchiveWriterTest, RoundTripsEveryFileUnderItsBaseName)
{
    std::string big(300000, 'x');
    // The bytes go 0, 7, 14 and so on, and as 7 is odd they take all 256 values before they
    // repeat. Data read from a wrong start, unless it is off by a multiple of 256, does not
    // compare equal.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    ASSERT_TRUE(Pack({Put("TESSARAX.exe", big), Put("archive.ini", "[a]\r\n"),
                      Put("extendZTX101.dat", "z"), Put("Instdata.pak", "pak")}))
        << error;
    std::string bytes = ReadWholeFile(archive);
    EXPECT_EQ(bytes[11], '2');
    // A 16-byte header, 40 bytes per entry (32 for the name, 8 for offset and size), then the data
    // without padding: 16 + 160 + 300000 + 5 + 1 + 3 = 300185.
    EXPECT_EQ(bytes.size(), 16u + 4 * 40 + big.size() + 5 + 1 + 3);
    EXPECT_EQ(LookUp(bytes, "TESSARAX.exe"), big);
    EXPECT_EQ(LookUp(bytes, "archive.ini"), "[a]\r\n");
    // The entry was stored as extendZTX101.dat, so this finds it only if case is ignored.
    EXPECT_EQ(LookUp(bytes, "EXTENDztx101.DAT"), "z");
    EXPECT_EQ(LookUp(bytes, "Instdata.pak"), "pak");
    EXPECT_EQ(LookUp(bytes, "missing.txt"), "<none>");
    EXPECT_FALSE(FileExists(archive + partialSuffix));
}

TEST_F(ArchiveWriterTest, NameOf31BytesFitsItsField)
{
    // The longest name that fits: 31 bytes leave one of the field's 32 for the terminator. One
    // byte more is refused, as the NameOf32Bytes case shows.
    std::string name(31, 'n');
    ASSERT_TRUE(Pack({Put(name, "data")})) << error;
    EXPECT_EQ(LookUp(ReadWholeFile(archive), name.c_str()), "data");
}

TEST_F(ArchiveWriterTest, ReplacesAnOlderArchive)
{
    ASSERT_TRUE(Pack({Put("archive.ini", "old")})) << error;
    // The second run replaces the archive and does not add to it. archive.ini still lies in the
    // folder, but it was not passed this time, so its entry must be gone.
    ASSERT_TRUE(Pack({Put("Instdata.pak", "new")})) << error;
    std::string bytes = ReadWholeFile(archive);
    EXPECT_EQ(LookUp(bytes, "Instdata.pak"), "new");
    EXPECT_EQ(LookUp(bytes, "archive.ini"), "<none>");
}

// The entry name a file in a folder gets: the folder never reaches the updater's lookup.
struct NamedPath {
    const char* label;
    std::string folder;  // made under the scratch folder
    std::string file;
    std::string entry;   // the name stored, in code page 932
};

class EntryNameTest : public ArchiveWriterTest, public ::testing::WithParamInterface<NamedPath> {};

TEST_P(EntryNameTest, StoresTheNameTheUpdaterAsksFor)
{
    const NamedPath& named = GetParam();
    std::string path = MakeSubfolder(folder, named.folder) + named.file;
    WriteWholeFile(path, "bytes");
    ASSERT_TRUE(Pack({path})) << error;
    std::string bytes = ReadWholeFile(archive);
    // The first name field follows the header at once. Comparing one byte more than the name takes
    // in the terminator, so a longer stored name that merely begins with the expected one fails
    // here.
    EXPECT_EQ(bytes.substr(ARCHIVE_HEADER_SIZE, named.entry.size() + 1), named.entry + '\0');
    EXPECT_EQ(LookUp(bytes, named.entry.c_str()), "bytes");
}

// The inputs differ by system because the bytes of a path do. Away from Windows the packer takes a
// name either as UTF-8 or as code page 932 and stores the same entry for both, which is why
// Utf8Name and CodePage932Name expect equal bytes.
INSTANTIATE_TEST_SUITE_P(
    Paths, EntryNameTest,
    ::testing::Values(
#ifdef _WIN32
        // 表 is 0x95 0x5C: its trail byte is no separator.
        NamedPath{"FolderEndingInTrailByte5C", "\x95\x5C", "TESSARAX.exe", "TESSARAX.exe"},
        NamedPath{"DoubleByteName", "data", "\x83\x66\x81\x5B\x83\x5E.ini", "\x83\x66\x81\x5B\x83\x5E.ini"}
#else
        // アップデート in UTF-8: its bytes hold code page 932 lead bytes, which mean nothing here.
        NamedPath{"Utf8Folder", "\xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97\xE3\x83\x87\xE3\x83\xBC\xE3\x83\x88",
                  "TESSARAX.exe", "TESSARAX.exe"},
        // データ.ini in UTF-8 is stored as データ.ini in code page 932.
        NamedPath{"Utf8Name", "data", "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.ini",
                  "\x83\x66\x81\x5B\x83\x5E.ini"},
        NamedPath{"CodePage932Name", "data", "\x83\x66\x81\x5B\x83\x5E.ini", "\x83\x66\x81\x5B\x83\x5E.ini"}
#endif
        ),
    CaseLabel());

// A refusal: what is in the folder, what is packed into which archive, and the message.
struct Refusal {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes ("/" makes a folder)
    std::vector<std::string> packed;                           // names of the files packed
    std::string archiveName;                                   // where to, in the folder
    const char* named;                                         // the file the message names
    const char* reason;                                        // part of the message
};

class ArchiveWriterRefusalTest : public ArchiveWriterTest,
                                 public ::testing::WithParamInterface<Refusal> {};

// Every file there before (also a previous archive) keeps its bytes, and nothing is left.
TEST_P(ArchiveWriterRefusalTest, RefusesAndChangesNothing)
{
    const Refusal& refusal = GetParam();
    // A good archive comes first, so that each refusal has something it could spoil. Its input is
    // then deleted, which leaves the archive and the case's own files in the folder. Cases that
    // write to UpdateData.dat aim at this very archive; for the others it must stay as it was all
    // the same.
    ASSERT_TRUE(Pack({Put("previous.ini", "previous")})) << error;
    remove((folder.path + "previous.ini").c_str());
    const std::string previous = ReadWholeFile(archive);
    // Made in the order given, so a folder has to stand before the files in it, as "sub" does
    // before "sub/README.txt".
    for (const auto& file : refusal.files) {
        if (file.second == "/") MakeSubfolder(folder, file.first);
        else WriteWholeFile(folder.path + file.first, file.second);
    }
    std::vector<std::string> paths;
    for (const std::string& name : refusal.packed) paths.push_back(folder.path + name);
    std::string to = folder.path + refusal.archiveName;
    EXPECT_FALSE(Pack(paths, to)) << refusal.label;
    EXPECT_NE(strstr(error, refusal.named), nullptr) << error;
    EXPECT_NE(strstr(error, refusal.reason), nullptr) << error;
    EXPECT_EQ(ReadWholeFile(archive), previous);
    bool partialGiven = false;
    for (const auto& file : refusal.files) {
        if (file.second != "/") {
            EXPECT_EQ(ReadWholeFile(folder.path + file.first), file.second);
        }
        // A partial file that the case itself put there is an input: its bytes must survive, and
        // the loop has just compared them. The check below that no partial file is left would then
        // be wrong, so PartialFileIsAnInput skips it.
        partialGiven |= folder.path + file.first == to + partialSuffix;
    }
    if (!partialGiven) {
        EXPECT_FALSE(FileExists(to + partialSuffix));
    }
}

// Longer than the archive header, so its content gives it away and not its length; the cases with
// "hi" and "short" cover files that are too short.
const std::string notArchive = "version 1.01 of TESSARAX.exe, not an archive at all";

// The archive and its partial file may not be inputs, as writing them would destroy what is still
// to be read. NamesEqualIgnoringCase puts one file in a subfolder: entries keep only the base
// name, and a lookup that ignores case could not tell the two apart. Reasons that come from the
// system are taken from strerror, so they follow the wording of the C library in use.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ArchiveWriterRefusalTest,
    ::testing::Values(
        Refusal{"ForgottenArchiveName",
                {{"TESSARAX.exe", notArchive}, {"archive.ini", "a"}, {"Instdata.pak", "p"}},
                {"archive.ini", "Instdata.pak"}, "TESSARAX.exe", "TESSARAX.exe", "not an update archive"},
        Refusal{"ShortFileInArchivePlace", {{"notes.txt", "hi"}, {"archive.ini", "a"}},
                {"archive.ini"}, "notes.txt", "notes.txt", "not an update archive"},
        Refusal{"FolderInArchivePlace", {{"Data", "/"}, {"archive.ini", "a"}},
                {"archive.ini"}, "Data", "Data", strerror(EISDIR)},
        Refusal{"ArchiveIsAnInput", {}, {"UpdateData.dat"}, "UpdateData.dat", "UpdateData.dat",
                "one of the files to pack"},
        Refusal{"PartialFileIsAnInput", {{"UpdateData.dat.partial", "p"}},
                {"UpdateData.dat.partial"}, "UpdateData.dat", "UpdateData.dat.partial",
                "one of the files to pack"},
        Refusal{"MissingInput", {{"archive.ini", "a"}}, {"archive.ini", "Instdata.pak"},
                "UpdateData.dat", "Instdata.pak", strerror(ENOENT)},
        Refusal{"FolderAsInput", {{"Instdata.pak", "/"}}, {"Instdata.pak"}, "UpdateData.dat",
                "Instdata.pak", strerror(EISDIR)},
        Refusal{"NoInput", {}, {}, "UpdateData.dat", "UpdateData.dat", "no files to pack"},
        Refusal{"NameOf32Bytes", {{std::string(32, 'l'), "x"}}, {std::string(32, 'l')},
                "UpdateData.dat", "llll", "32 bytes"},
        Refusal{"DoubleByteEndingIn5C", {{"\x83\x5C.txt", "x"}}, {"\x83\x5C.txt"},
                "UpdateData.dat", "\x83\x5C.txt", "0x5C"},
        Refusal{"NamesEqualIgnoringCase", {{"Readme.TXT", "a"}, {"sub", "/"}, {"sub/README.txt", "b"}},
                {"Readme.TXT", "sub/README.txt"}, "UpdateData.dat", "README.txt", "ignoring case"},
        Refusal{"EmptyFile", {{"archive.ini", "x"}, {"Instdata.pak", ""}},
                {"archive.ini", "Instdata.pak"}, "UpdateData.dat", "Instdata.pak", "empty"}
#ifndef _WIN32
        ,
        // 😀 has no code page 932 form; 0x80 alone is no code page 932 text.
        Refusal{"Utf8NameOutsideCodePage932", {{"\xF0\x9F\x98\x80.ini", "x"}}, {"\xF0\x9F\x98\x80.ini"},
                "UpdateData.dat", "\xF0\x9F\x98\x80.ini", "code page 932 lacks"},
        Refusal{"BytesNotCodePage932", {{"\x80.ini", "x"}}, {"\x80.ini"}, "UpdateData.dat",
                "\x80.ini", "not code page 932"}
#endif
        ),
    CaseLabel());

TEST_F(ArchiveWriterTest, RefusesOffsetsFrom2GiBAndArchivesOf4GiB)
{
    // Sparse files: the writer refuses before it reads a byte of them. Two files of 2 GiB
    // leave no order in which the second starts below 2^31.
    std::string first = folder.path + "first.bin", second = folder.path + "second.bin";
    // Whichever of the two big files goes last starts after the other and small.bin, at 2147483648
    // + 1 = 2147483649, which is past the limit. The message gives just that number for first.bin,
    // so offsets count from the start of the data, without header and tables.
    MakeSparseFile(first, 0x80000000ull);
    MakeSparseFile(second, 0x80000000ull);
    Put("small.bin", "s");
    EXPECT_FALSE(Pack({first, folder.path + "small.bin", second}));
    EXPECT_NE(strstr(error, "first.bin: would start at offset 2147483649"), nullptr) << error;
    EXPECT_NE(strstr(error, "2^31"), nullptr) << error;

    // Now second.bin would start at 2147483647, just below 2^31, so the offsets pass and the total
    // has to fail: 4294967295 bytes of data and 96 of header and tables make 4294967391, over the
    // 4294967296 of 4 GiB.
    MakeSparseFile(first, 0x7FFFFFFFull);
    MakeSparseFile(second, 0x80000000ull);
    EXPECT_FALSE(Pack({first, second}));
    EXPECT_NE(strstr(error, "second.bin"), nullptr) << error;
    EXPECT_NE(strstr(error, "4 GiB"), nullptr) << error;
    EXPECT_FALSE(FileExists(archive));
}

#ifndef _WIN32
// A file that would start past 2^31 where it was given goes last, where it starts below;
// the others keep their order. Natively only: the archive takes 2 GiB of real writes.
TEST_F(ArchiveWriterTest, PacksLastAFileThatWouldStartPast2GiB)
{
    std::string big = folder.path + "TESSARAX.exe";
    // 2049 MiB is 2148532224 bytes, one MiB more than 2^31.
    MakeSparseFile(big, (2049ull << 20));
    std::vector<std::string> paths = {Put("archive.ini", "ini"), folder.path + "TESSARAX.exe",
                                      Put("Instdata.pak", "pak"), Put("extendZTX101.dat", "ztx")};
    // The big file is given first, where it would push the start of the other three to 2148532224
    // and beyond. Moved to the end, it starts right after their few bytes.
    ASSERT_TRUE(Pack({paths[1], paths[0], paths[2], paths[3]})) << error;
    FILE* in = fopen(archive.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Only the header and the tables are read, since the archive itself is over 2 GiB.
    std::string head(ARCHIVE_HEADER_SIZE + 4 * 40, '\0');
    ASSERT_EQ(fread(&head[0], 1, head.size(), in), head.size());
    fclose(in);
    const char* order[] = {"archive.ini", "Instdata.pak", "extendZTX101.dat", "TESSARAX.exe"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(head.c_str() + ARCHIVE_HEADER_SIZE + i * 32, order[i]) << i;
    // The fourth location lies behind the header, 128 bytes of names (4 times 32) and three
    // locations of 8 bytes, and its offset comes before its size. The three small files hold 3
    // bytes each, hence 9.
    EXPECT_EQ(ReadLittleEndian32((const unsigned char*)head.data() + ARCHIVE_HEADER_SIZE + 128 + 24), 9u);
    remove(archive.c_str());
}

// A write that fails half way, as on a full disk: a child packs under a file size limit.
// With SIGXFSZ ignored the write fails (EFBIG) and the writer reports it; with the signal
// left as it is, the child is killed in the middle of the write.
struct LimitCase {
    const char* label;
    // False: the child ignores SIGXFSZ, gets the error and exits with 1. True: the signal ends it,
    // so it can neither report nor tidy up.
    bool killed;
};

class ArchiveWriterLimitTest : public ArchiveWriterTest,
                               public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ArchiveWriterLimitTest, KeepsThePreviousArchive)
{
    const bool killed = GetParam().killed;
    ASSERT_TRUE(Pack({Put("archive.ini", "previous")})) << error;
    const std::string previous = ReadWholeFile(archive);
    // Written before the fork, because the limit set in the child holds for each file the child
    // writes, and these 3 MiB are over it.
    std::string big = Put("TESSARAX.exe", std::string(3 << 20, 'b'));
    // After the fork the child has its own copy of error, so its message has to come back through
    // a pipe.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    if (child == 0) {
        if (!killed) signal(SIGXFSZ, SIG_IGN);
        // 1 MiB as both soft and hard limit: the archive of a 3 MiB file runs into it part way
        // through the data.
        struct rlimit limit = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        int ok = Pack({big});
        ssize_t ignored = write(pipeEnds[1], error, strlen(error));
        (void)ignored;
        // Ends the child on the spot. A plain return would let it carry on as a second run of the
        // tests, and its TearDown would remove the scratch folder that the parent still uses.
        _exit(ok ? 0 : 1);
    }
    // The parent must close its copy of the write end before it reads: read reports the end only
    // when no writer is left, and a killed child sends nothing, so the parent would wait for ever.
    close(pipeEnds[1]);
    char message[ARCHIVE_ERROR_SIZE] = "";
    ssize_t got = read(pipeEnds[0], message, sizeof message - 1);
    // The read left one byte free for this terminator. A result of 0, from a killed child, or of
    // -1 gives an empty message.
    message[got > 0 ? got : 0] = 0;
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (killed) {
        // The partial file is not checked on this side, as a killed child had no chance to remove
        // it; the last pack of the test has to cope with it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(strstr(message, strerror(EFBIG)), nullptr) << message;
        EXPECT_NE(strstr(message, "UpdateData.dat"), nullptr) << message;
        EXPECT_FALSE(FileExists(archive + partialSuffix));
    }
    EXPECT_EQ(ReadWholeFile(archive), previous);
    // A partial file left by the kill is no obstacle to the next run.
    ASSERT_TRUE(Pack({big})) << error;
    EXPECT_EQ(LookUp(ReadWholeFile(archive), "TESSARAX.exe"), ReadWholeFile(big));
}

INSTANTIATE_TEST_SUITE_P(Writes, ArchiveWriterLimitTest,
                         ::testing::Values(LimitCase{"FileSizeLimit", false},
                                           LimitCase{"KilledMidWrite", true}),
                         CaseLabel());
#endif

#ifdef _WIN32
// A disk that fills half way through the write: T: is a 4 MiB disk mounted for the tests
// (tests/small-disk.sh).
TEST_F(ArchiveWriterTest, DiskFullKeepsThePreviousArchive)
{
    ULARGE_INTEGER freeBytes;
    // More than 16 MiB free means that T: is some other disk, which a 6 MiB archive would not
    // fill, so the test is skipped there.
    if (!GetDiskFreeSpaceExA("T:\\", &freeBytes, NULL, NULL) || freeBytes.QuadPart > (16u << 20))
        GTEST_SKIP() << "no small disk at T: (mounting a tmpfs was not allowed)";
    const std::string onDisk = "T:\\UpdateData.dat";
    // Only the archive goes to T:. The inputs stay in the scratch folder, so that the writer, and
    // not Put, is what runs out of space.
    ASSERT_TRUE(Pack({Put("archive.ini", "previous")}, onDisk)) << error;
    const std::string previous = ReadWholeFile(onDisk);
    EXPECT_FALSE(Pack({Put("TESSARAX.exe", std::string(6 << 20, 'b'))}, onDisk));
    char diskFull[256] = "";
    // The expected text is asked of the system, since it depends on the language set there.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, ERROR_DISK_FULL,
                   0, diskFull, sizeof diskFull, NULL);
    // System messages end in a line break, which need not appear in the middle of the writer's
    // message, so the text is cut at the first "\r" or "\n".
    diskFull[strcspn(diskFull, "\r\n")] = 0;
    // strstr finds an empty text in any message, so without this the next check could pass while
    // proving nothing.
    ASSERT_NE(diskFull[0], 0);
    EXPECT_NE(strstr(error, diskFull), nullptr) << error << " / " << diskFull;
    EXPECT_NE(strstr(error, "UpdateData.dat"), nullptr) << error;
    EXPECT_EQ(ReadWholeFile(onDisk), previous);
    EXPECT_FALSE(FileExists(onDisk + partialSuffix));
    // T: is outside the scratch folder, so TearDown does not reach this archive.
    DeleteFileA(onDisk.c_str());
}
#endif

// Runs `run` with its output going to a file, and returns the output.
template <typename Run>
std::string Printed(const ScratchFolder& folder, Run run)
{
    std::string path = folder.path + "printed.txt";
    FILE* out = fopen(path.c_str(), "wb");  // lines end in "\n" on both systems
    run(out);
    // Closing writes out what is still buffered; reading the file before that could miss the end
    // of the output. The file name is fixed, so each call replaces the output of the one before.
    fclose(out);
    return ReadWholeFile(path);
}

TEST_F(ArchiveWriterTest, ListTellsWhetherEachEntryLiesInside)
{
    ASSERT_TRUE(Pack({Put("archive.ini", "12345"), Put("Instdata.pak", "67890")})) << error;
    std::string bytes = ReadWholeFile(archive);
    // The data is 10 bytes, 5 for each entry. With 8 left, archive.ini at 0 to 5 still lies
    // inside, while Instdata.pak at 5 to 10 runs past the end.
    WriteWholeFile(archive, bytes.substr(0, bytes.size() - 2));  // cut into the last entry
    int listed = 0;
    // Printed returns only the text, so the result comes out through the captured variable.
    std::string text = Printed(folder, [&](FILE* out) { listed = ListArchive(archive.c_str(), out, error); });
    EXPECT_FALSE(listed);
    EXPECT_NE(strstr(error, "UpdateData.dat: 1 of 2 entries NOT INSIDE"), nullptr) << error;
    EXPECT_NE(text.find("2 entries"), std::string::npos) << text;
    EXPECT_NE(text.find("UpdateData.dat: 1 of 2 entries inside\n"), std::string::npos) << text;
    size_t ini = text.find("archive.ini"), pak = text.find("Instdata.pak");
    ASSERT_NE(ini, std::string::npos);
    ASSERT_NE(pak, std::string::npos);
    EXPECT_NE(text.find(" inside", ini), std::string::npos);
    // The first " inside" after archive.ini must come before Instdata.pak, or it belongs to
    // another line, such as the count of entries. The search minds case, so "NOT INSIDE" does not
    // match it.
    EXPECT_LT(text.find(" inside", ini), pak) << text;
    EXPECT_NE(text.find("NOT INSIDE", pak), std::string::npos) << text;
}

TEST_F(ArchiveWriterTest, ListSaysAFileIsNotAnArchive)
{
    // Three ways to fail: enough bytes but the wrong content, too few bytes for a header, and a
    // sound header, count and locations with an empty name in the table.
    const std::pair<std::string, const char*> files[] = {
        {notArchive, "not an update archive"},
        {"short", "not an update archive"},
        {MakeArchiveBytes('2', 2, {{"archive.ini", 0, 1}, {"", 1, 1}}, "ab"), "not an update archive"},
    };
    for (const auto& file : files) {
        WriteWholeFile(archive, file.first);
        EXPECT_FALSE(ListArchive(archive.c_str(), stdout, error)) << file.first;
        EXPECT_NE(strstr(error, file.second), nullptr) << error;
        EXPECT_NE(strstr(error, "UpdateData.dat"), nullptr) << error;
    }
    // A file that cannot be opened gets the system's reason and is not called a wrong format.
    EXPECT_FALSE(ListArchive((folder.path + "absent.dat").c_str(), stdout, error));
    EXPECT_NE(strstr(error, strerror(ENOENT)), nullptr) << error;
}

// Bytes that do not repeat, from a seed: what no delta shortens but one against themselves.
std::string NoiseBytes(size_t size, unsigned seed)
{
    std::string bytes(size, 0);
    // Each step multiplies and adds in unsigned arithmetic, which may wrap, and keeps the top
    // byte. The low bits of such a generator repeat after a few steps, the lowest byte after 256
    // at most, so they would not do as noise. The same seed gives the same bytes on each run: seed
    // 0 begins with 1013904223 >> 24 = 60.
    for (char& c : bytes) c = (char)((seed = seed * 1664525u + 1013904223u) >> 24);
    return bytes;
}

class DeltaPackTest : public ArchiveWriterTest {
protected:
    // Packs `paths` against the files in `base`, the report going to `report`.
    int PackWithBase(const std::vector<std::string>& paths, const std::string& base)
    {
        std::vector<const char*> list;
        for (const std::string& path : paths) list.push_back(path.c_str());
        // One run gives three results: the report as text, the return value in packed and, on
        // failure, the message in error.
        report = Printed(folder, [&](FILE* out) {
            packed = WriteArchiveWithBase(archive.c_str(), list.data(), (int)list.size(),
                                          base.c_str(), out, error);
        });
        return packed;
    }

    // Nothing the packer makes on its way is left beside the archive.
    void ExpectNoTemporaryFiles()
    {
        std::string partial = archive + partialSuffix;
        EXPECT_FALSE(FileExists(partial));
        // Bodies are numbered from 0, as in UpdateData.dat.partial.0. Sixteen numbers are far more
        // than the two files that DeltaChoiceTest packs; a test with more files than that would
        // need a higher bound.
        for (int index = 0; index < 16; index++) {  // the files' bodies
            std::string body = partial + "." + std::to_string(index);
            EXPECT_FALSE(FileExists(body)) << body;
        }
    }

    std::string report;
    int packed = 0;
};

TEST_F(DeltaPackTest, ListShowsADeltaEntryWithItsBaseAndResult)
{
    // Base and result get different sizes and different fill bytes, so the listing cannot swap
    // them unnoticed: a hash filled with 0x1b prints as "1b" sixteen times.
    DeltaHeader header;
    header.baseSize = 300;
    memset(header.baseHash, 0x1b, sizeof header.baseHash);
    header.resultSize = 400;
    memset(header.resultHash, 0xe2, sizeof header.resultHash);
    std::string entry(DELTA_HEADER_SIZE, 0);
    WriteDeltaHeader(&header, (unsigned char*)&entry[0]);
    // The second name ends in the delta suffix in capitals and must be treated as a delta as well.
    // Its bytes hold no delta header; the listing says so on its line and still succeeds, since
    // the entry lies inside the archive.
    ASSERT_TRUE(Pack({Put("Instdata.pak.delta", entry + "body"), Put("archive.ini.DELTA", "no header"),
                      Put("notes.txt", "plain")}))
        << error;
    int listed = 0;
    std::string text = Printed(folder, [&](FILE* out) { listed = ListArchive(archive.c_str(), out, error); });
    ASSERT_TRUE(listed) << error;
    size_t pak = text.find("Instdata.pak.delta"), ini = text.find("archive.ini.DELTA");
    size_t notes = text.find("notes.txt");
    ASSERT_LT(pak, ini) << text;
    ASSERT_LT(ini, notes) << text;
    // What belongs to an entry is printed between its name and the next one, so the comparisons of
    // positions below tell whose base and result these are.
    size_t base = text.find("\n    delta: base 300 bytes XXH3-128 1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b");
    size_t result = text.find("\n           gives 400 bytes XXH3-128 e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2");
    EXPECT_LT(pak, base) << text;
    EXPECT_LT(base, result) << text;
    EXPECT_LT(result, ini) << text;
    EXPECT_NE(text.find("NO DELTA HEADER", ini), std::string::npos) << text;
    EXPECT_LT(text.find("NO DELTA HEADER", ini), notes) << text;
    // A plain entry gets no delta lines: nothing after its name may speak of one.
    EXPECT_EQ(text.find("delta", notes), std::string::npos) << text;
}

// A file that barely changed (a build id, say) is packed in segments of the format's most:
// its segments cost a few bytes each, a quarter as many of them.
TEST_F(DeltaPackTest, BarelyChangedFileTakesLongSegments)
{
    const std::string old = NoiseBytes(3 << 20, 21);
    std::string changed = old;
    // The text has 19 characters and takes the place of 20 bytes, so all that follows moves down
    // by one and the result is 3145727 bytes long. The delta has to find the rest of the base at a
    // shifted position.
    changed.replace(1000000, 20, "a build id of 20 b.");
    std::string base = MakeSubfolder(folder, "base");
    WriteWholeFile(base + "Instdata.pak", old);
    ASSERT_TRUE(PackWithBase({Put("Instdata.pak", changed)}, base)) << error;
    std::string entry = LookUp(ReadWholeFile(archive), "Instdata.pak.delta");
    ASSERT_GT(entry.size(), (size_t)DELTA_HEADER_SIZE) << report;
    DeltaSegmentHeader header;
    uint32_t headerSize;
    // The entry is the delta header followed by the body, and the body starts with the header of
    // its first segment. A first segment of full length shows that the long size was chosen.
    ASSERT_TRUE(ReadDeltaSegmentHeader((const unsigned char*)entry.data() + DELTA_HEADER_SIZE,
                                       (uint32_t)(entry.size() - DELTA_HEADER_SIZE), &header, &headerSize));
    EXPECT_EQ(header.resultLength, (uint32_t)DELTA_SEGMENT_LIMIT);
    EXPECT_LT(entry.size(), 200u) << "three segments of a few bytes each, besides the header";
    Decoded decoded = Decode(entry.substr(DELTA_HEADER_SIZE), old, changed.size());
    EXPECT_EQ(decoded.result, DECODE_DONE);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of noise,
    // on a failure.
    EXPECT_TRUE(decoded.output == changed);
}

// Paths ending in a double-byte character whose trail byte is 0x5C in code page 932 (ソ,
// 表, 十, 能): on Windows that byte is no separator, so each file is opened where it is.
TEST_F(DeltaPackTest, MakesDeltasOfPathsEndingInATrailByte0x5C)
{
#ifdef _WIN32
    const char* const endings[] = {"\x83\x5C", "\x95\x5C", "\x8F\x5C", "\x94\x5C"};
#else
    const char* const endings[] = {"\xE3\x82\xBD", "\xE8\xA1\xA8", "\xE5\x8D\x81", "\xE8\x83\xBD"};
#endif
    for (int i = 0; i < 4; i++) {
        // The endings are shifted against each other, so that one call meets three different ones:
        // for i = 3 the base takes ending 3, the file ending 0 and the body ending 1.
        std::string base = folder.path + "base " + endings[i], file = folder.path + "file " + endings[(i + 1) % 4];
        std::string body = folder.path + "body " + endings[(i + 2) % 4] + ".body";
        // Three bytes put in at 4000 give 5003, so the delta has to copy from both sides of the
        // insertion.
        const std::string old = NoiseBytes(5000, i), changed = old.substr(0, 4000) + "new" + old.substr(4000);
        WriteWholeFile(base, old);
        WriteWholeFile(file, changed);
        DeltaHeader header;
        uint64_t bodySize;
        // Called directly, without the writer, because the writer refuses entry names with such a
        // character, as DoubleByteEndingIn5C shows.
        ASSERT_TRUE(MakeDelta(base.c_str(), file.c_str(), body.c_str(), &header, &bodySize, error)) << error;
        Decoded decoded = Decode(ReadWholeFile(body), old, changed.size());
        EXPECT_EQ(decoded.result, DECODE_DONE);
        EXPECT_TRUE(decoded.output == changed) << i;
    }
}

// What the packer makes of a file against a base.
struct DeltaChoice {
    const char* label;
    std::string base;  // "<none>" for no namesake in the base folder
    std::string file;
    bool delta;
    const char* report;
};

class DeltaChoiceTest : public DeltaPackTest, public ::testing::WithParamInterface<DeltaChoice> {};

TEST_P(DeltaChoiceTest, StoresTheSmallerEntry)
{
    const DeltaChoice& choice = GetParam();
    std::string base = MakeSubfolder(folder, "base");
    // Without this file the base folder exists but is empty, so both inputs lack a namesake.
    if (choice.base != "<none>") WriteWholeFile(base + "Instdata.pak", choice.base);
    std::string file = Put("Instdata.pak", choice.file), other = Put("archive.ini", "[a]");
    // archive.ini is never put in the base folder, so in each case one archive mixes a file
    // without a namesake with the file under test.
    ASSERT_TRUE(PackWithBase({other, file}, base)) << error;
    EXPECT_NE(report.find("Instdata.pak: " + std::string(choice.report)), std::string::npos) << report;
    EXPECT_NE(report.find("archive.ini: whole, no namesake"), std::string::npos) << report;
    std::string bytes = ReadWholeFile(archive);
    EXPECT_EQ(LookUp(bytes, "archive.ini"), "[a]");
    ExpectNoTemporaryFiles();
    // Exactly one of the two names may be in the archive: the plain one for a whole file, or the
    // one with .delta added.
    if (!choice.delta) {
        EXPECT_EQ(LookUp(bytes, "Instdata.pak"), choice.file);
        EXPECT_EQ(LookUp(bytes, "Instdata.pak.delta"), "<none>");
        return;
    }
    EXPECT_EQ(LookUp(bytes, "Instdata.pak"), "<none>");
    std::string entry = LookUp(bytes, "Instdata.pak.delta");
    // A delta must be smaller than the file it stands for. An empty file is the exception: nothing
    // is smaller than 0 bytes, and a plain pack refuses an empty input (see EmptyFile), so its
    // delta may take up to 99 bytes.
    EXPECT_LT(entry.size(), choice.file.size() + (choice.file.empty() ? 100 : 0));
    DeltaHeader header;
    ASSERT_TRUE(ReadDeltaHeader((const unsigned char*)entry.data(), entry.size(), &header));
    EXPECT_EQ(header.baseSize, choice.base.size());
    // The hashes are raw bytes that may contain zeros, so the string is made with an explicit
    // length.
    EXPECT_EQ(std::string((const char*)header.baseHash, DELTA_HASH_SIZE), HashOf(choice.base));
    EXPECT_EQ(header.resultSize, choice.file.size());
    EXPECT_EQ(std::string((const char*)header.resultHash, DELTA_HASH_SIZE), HashOf(choice.file));
    // The updater's decoder turns the base into the file with it.
    Decoded decoded = Decode(entry.substr(DELTA_HEADER_SIZE), choice.base, choice.file.size());
    EXPECT_EQ(decoded.result, DECODE_DONE);
    EXPECT_TRUE(decoded.output == choice.file);
}

const std::string deltaBase = NoiseBytes(300000, 1);

// The first case changes 100 bytes in place at 1000 and puts 2000 new ones in at 150100, which
// makes 302000 bytes. EndMovedToTheStart needs copies from the base that go backwards.
// UnlikeItsBase has a namesake of the same size, but with noise from another seed there is nothing
// to copy, so the whole file wins.
INSTANTIATE_TEST_SUITE_P(
    Choices, DeltaChoiceTest,
    ::testing::Values(
        DeltaChoice{"FewPlacesChangedAndAnInsertion", deltaBase,
                    deltaBase.substr(0, 1000) + std::string(100, 'c') + deltaBase.substr(1100, 149000) +
                        NoiseBytes(2000, 7) + deltaBase.substr(150100),
                    true, "delta against "},
        DeltaChoice{"EndMovedToTheStart", deltaBase, deltaBase.substr(200000) + deltaBase.substr(0, 200000),
                    true, "delta against "},
        DeltaChoice{"ShrankToNothing", deltaBase, "", true, "delta against "},
        DeltaChoice{"UnlikeItsBase", deltaBase, NoiseBytes(300000, 2), false,
                    "whole, its delta would not be smaller"},
        DeltaChoice{"NoNamesake", "<none>", deltaBase, false, "whole, no namesake in the base folder"}),
    CaseLabel());

// `updpack check`: a shipping folder, what each of the four files' lines says, the result.
struct ShippingCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> loose;     // name, bytes
    std::vector<std::pair<std::string, std::string>> archived;  // packed into UpdateData.dat
    // Taken off after the archive is built, so it hits the data of the entry packed last. It has
    // no effect when archived is empty, as no archive is written then.
    int cutFromArchive;                                          // bytes cut off its end
    bool release;                                                // compared with the release
    // In the order of updateFileNames, with one text for each of its names: the test indexes it by
    // the same number.
    std::vector<std::string> says;                               // per file, part of its line
    int installed;
};

// Each file gets content of its own, so mixed up files show. The text for TESSARAX.exe is 16 + 12
// = 28 bytes, a size that one of the cases expects in a warning.
std::string Release(int i) { return std::string("release 1.01 of ") + updateFileNames[i]; }

class ShippingCheckTest : public ArchiveWriterTest, public ::testing::WithParamInterface<ShippingCase> {};

TEST_P(ShippingCheckTest, SaysWhatTheUpdaterWillDo)
{
    const ShippingCase& shipped = GetParam();
    std::string ship = MakeSubfolder(folder, "ship"), release = MakeSubfolder(folder, "release");
    for (int i = 0; updateFileNames[i]; i++) WriteWholeFile(release + updateFileNames[i], Release(i));
    for (const auto& file : shipped.loose) WriteWholeFile(ship + file.first, file.second);
    // With nothing archived there is no UpdateData.dat at all, which the check reports in other
    // words than an archive that lacks the entry.
    if (!shipped.archived.empty()) {
        std::string bytes = MakeArchiveBytes(shipped.archived);
        WriteWholeFile(ship + updateArchiveName, bytes.substr(0, bytes.size() - shipped.cutFromArchive));
    }
    // Neither 0 nor 1, so a result that was never set cannot pass for one.
    int installed = -1;
    std::string text = Printed(folder, [&](FILE* out) {
        installed = CheckShippingFolder(ship.c_str(), shipped.release ? release.c_str() : NULL, NULL, out);
    });
    EXPECT_EQ(installed, shipped.installed) << text;
    size_t at = 0;
    for (int i = 0; updateFileNames[i]; i++) {
        size_t line = text.find(updateFileNames[i], at);
        ASSERT_NE(line, std::string::npos) << updateFileNames[i] << " in order\n" << text;
        // A file's part of the report runs from its name to the name of the next file. After the
        // last file it ends at the path of the shipping folder, or at the end of the text if that
        // is not found.
        size_t end = text.find(updateFileNames[i + 1] ? updateFileNames[i + 1] : ship.c_str(), line);
        std::string own = text.substr(line, end - line);
        EXPECT_NE(own.find(shipped.says[i]), std::string::npos) << own << "\nin\n" << text;
        // Searching on from here makes the names count only in the order of updateFileNames.
        at = line + 1;
    }
}

// The same bytes that the test writes to the release folder, so a case only has to say what
// differs.
const std::vector<std::pair<std::string, std::string>> releaseFiles = {
    {"TESSARAX.exe", Release(0)}, {"archive.ini", Release(1)}, {"extendZTX101.dat", Release(2)},
    {"Instdata.pak", Release(3)}};

// "Release" with a capital letter keeps the size and changes one byte, so only a comparison of
// content can notice it; a cut text or an added "!" changes the size as well. A loose file wins
// over the archive even if it is empty or short, while an entry of 0 bytes counts as missing.
// ArchiveCutShort takes 3 bytes off the end, which leaves Instdata.pak, the last entry, with 25 of
// its 28.
INSTANTIATE_TEST_SUITE_P(
    Folders, ShippingCheckTest,
    ::testing::Values(
        ShippingCase{"AllLoose", releaseFiles, {}, 0, true,
                     {"loose", "loose", "loose", "the release's bytes"}, 1},
        ShippingCase{"LooseAndArchived", {releaseFiles[1], releaseFiles[3]},
                     {releaseFiles[0], releaseFiles[2]}, 0, true,
                     {"UpdateData.dat", "loose", "UpdateData.dat", "loose"}, 1},
        // The updater's order: a whole entry it can read, else the delta.
        ShippingCase{"WholeEntryWinsOverADelta", {},
                     {releaseFiles[0], releaseFiles[1], releaseFiles[2], releaseFiles[3],
                      {"Instdata.pak.delta", "d"}},
                     0, true, {"UpdateData.dat", "UpdateData.dat", "UpdateData.dat", "the release's bytes"}, 1},
        ShippingCase{"DeltaBesideAnEmptyWholeEntry", {},
                     {releaseFiles[0], releaseFiles[1], releaseFiles[2], {"Instdata.pak", ""},
                      {"Instdata.pak.delta", "d"}},
                     0, false, {"not verified", "not verified", "not verified", "NOT TRIED: a delta"}, 0},
        ShippingCase{"DeltaNotTriedWithoutItsBase", {},
                     {releaseFiles[0], releaseFiles[1], releaseFiles[2], {"Instdata.pak.delta", "d"}},
                     0, true, {"the release's bytes", "the release's bytes", "the release's bytes",
                               "NOT TRIED: a delta; --base OLD applies it"}, 0},
        ShippingCase{"LooseWinsOverTheArchive", {{"tessarax.EXE", "other bytes"}}, releaseFiles, 0,
                     false,
                     {"loose                    11 bytes  not verified\n",
                      "UpdateData.dat", "UpdateData.dat", "UpdateData.dat"}, 1},
        // Without the release's files nothing can tell which bytes are right: each says so,
        // and a loose file that hides another copy is warned of.
        ShippingCase{"LooseCutShortHidesAWholeCopy", {{"TESSARAX.exe", Release(0).substr(0, 5)}},
                     releaseFiles, 0, false,
                     {"warning: UpdateData.dat's copy (28 bytes), which the loose file hides, has "
                      "another size; the loose file wins",
                      "not verified", "not verified", "not verified"}, 1},
        ShippingCase{"LooseWithOtherBytesThanItsCopy", {{"archive.ini", "Release 1.01 of archive.ini"}},
                     releaseFiles, 0, false,
                     {"not verified", "has other bytes; the loose file wins", "not verified",
                      "not verified"}, 1},
        ShippingCase{"ArchivedEntryNotTheReleases", {},
                     {releaseFiles[0], releaseFiles[1], {"extendZTX101.dat", "Release 1.01 of extendZTX101.dat"},
                      releaseFiles[3]}, 0, true,
                     {"the release's bytes", "the release's bytes", "NOT THE RELEASE'S BYTES",
                      "the release's bytes"}, 0},
        ShippingCase{"OneMissing", {releaseFiles[0], releaseFiles[1], releaseFiles[3]}, {}, 0, false,
                     {"loose", "loose", "missing: no loose file and no UpdateData.dat", "loose"}, 0},
        ShippingCase{"NotInTheArchive", {releaseFiles[0]}, {releaseFiles[1], releaseFiles[3]}, 0,
                     false, {"loose", "not verified", "no entry in the archive", "not verified"}, 0},
        ShippingCase{"ArchiveCutShort", {}, releaseFiles, 3, false,
                     {"not verified", "not verified", "not verified", "CUT SHORT"}, 0},
        ShippingCase{"LooseEmptyIsInstalled", {{"archive.ini", ""}}, releaseFiles, 0, false,
                     {"not verified", "0 bytes  not verified", "not verified", "not verified"}, 1},
        ShippingCase{"NotTheReleasesBytes",
                     {{"TESSARAX.exe", Release(0) + "!"}, {"archive.ini", "Release 1.01 of archive.ini"}},
                     {releaseFiles[2], releaseFiles[3]}, 0, true,
                     {"NOT THE RELEASE'S: ", "NOT THE RELEASE'S BYTES", "the release's bytes",
                      "the release's bytes"},
                     0}),
    CaseLabel());

TEST_F(ArchiveWriterTest, CheckTakesAnArchiveOf0BytesAsHoldingNothing)
{
    std::string ship = MakeSubfolder(folder, "ship");
    // An archive without even a header is not an error here: it reads as one without entries, and
    // the text differs from that for a folder with no UpdateData.dat.
    WriteWholeFile(ship + updateArchiveName, "");
    std::string text = Printed(folder, [&](FILE* out) { CheckShippingFolder(ship.c_str(), NULL, NULL, out); });
    EXPECT_NE(text.find("no loose file and no entry in the archive"), std::string::npos) << text;
}

TEST_F(ArchiveWriterTest, CheckTakesAnEntryOf0BytesAsMissing)
{
    std::string ship = MakeSubfolder(folder, "ship");
    WriteWholeFile(ship + updateArchiveName,
                   MakeArchiveBytes('2', 1, {{"TESSARAX.exe", 0, 0}}, ""));
    std::string text = Printed(folder, [&](FILE* out) { CheckShippingFolder(ship.c_str(), NULL, NULL, out); });
    EXPECT_NE(text.find("its archive entry has 0 bytes"), std::string::npos) << text;
    // The other three have neither a loose file nor an entry, so they count together with the
    // empty one.
    EXPECT_NE(text.find("4 of 4 files would not be installed"), std::string::npos) << text;
}

TEST_F(ArchiveWriterTest, CheckSaysWhatItCouldNotVerify)
{
    std::string ship = MakeSubfolder(folder, "ship");
    for (int i = 0; updateFileNames[i]; i++) WriteWholeFile(ship + updateFileNames[i], Release(i));
    // The loose files and the archive hold the same bytes, so there are two copies of each file
    // and nothing to warn of.
    WriteWholeFile(ship + updateArchiveName, MakeArchiveBytes(releaseFiles));
    int installed = 0;
    std::string text = Printed(folder, [&](FILE* out) { installed = CheckShippingFolder(ship.c_str(), NULL, NULL, out); });
    EXPECT_TRUE(installed) << text;
    // With no release folder to compare with, the report may not call any file whole, although it
    // expects all four to be installed.
    EXPECT_EQ(text.find("whole"), std::string::npos) << text;
    EXPECT_EQ(text.find("warning"), std::string::npos) << "the copies are the same\n" << text;
    EXPECT_NE(text.find(": all 4 files would be installed; their bytes are not verified"),
              std::string::npos) << text;
}

TEST_F(ArchiveWriterTest, CheckBlamesTheReleaseFolderForItsMissingFile)
{
    std::string ship = MakeSubfolder(folder, "ship"), release = MakeSubfolder(folder, "release");
    for (int i = 0; updateFileNames[i]; i++) {
        WriteWholeFile(ship + updateFileNames[i], Release(i));
        // Index 3 is Instdata.pak, which the release folder then lacks; the shipping folder has
        // all four.
        if (i != 3) WriteWholeFile(release + updateFileNames[i], Release(i));
    }
    // Starts as 1, so the expected 0 has to come from the check.
    int installed = 1;
    std::string text = Printed(folder, [&](FILE* out) {
        installed = CheckShippingFolder(ship.c_str(), release.c_str(), NULL, out);
    });
    EXPECT_FALSE(installed) << text;
    EXPECT_NE(text.find("NOT COMPARED: the release folder's " + release + "Instdata.pak: " + strerror(ENOENT)),
              std::string::npos) << text;
    EXPECT_NE(text.find(release + ": the release folder: 1 of 4 files could not be compared with it"),
              std::string::npos) << text;
    // The check fails because a comparison was impossible, not because the updater would skip a
    // file, so it must not blame the shipping folder.
    EXPECT_EQ(text.find("would not be installed"), std::string::npos) << text;
}

TEST_F(ArchiveWriterTest, CheckPrintsSizesOf4GiBAndOver)
{
    std::string ship = MakeSubfolder(folder, "ship");
    // Sizes that need more than 32 bits: cut to 32, 5 GiB would print as 1073741824 and 4 GiB as
    // 0. The second is exactly 4 GiB, the smallest size that is too large. The files are sparse,
    // so they take hardly any disk space.
    MakeSparseFile(ship + "TESSARAX.exe", 5ull << 30);
    MakeSparseFile(ship + "archive.ini", 4ull << 30);
    std::string text = Printed(folder, [&](FILE* out) { CheckShippingFolder(ship.c_str(), NULL, NULL, out); });
    EXPECT_NE(text.find("5368709120 bytes  NOT WHOLE: 4 GiB or more"), std::string::npos) << text;
    EXPECT_NE(text.find("4294967296 bytes  NOT WHOLE: 4 GiB or more"), std::string::npos) << text;
}

#ifndef _WIN32
// `updpack check --base`: a shipped delta applied to the old version with the updater's
// decoder, and its result set against the release; then something spoils it.
enum DeltaSpoiler { SPOIL_NOTHING, MOD_THE_BASE, REMOVE_THE_BASE, DAMAGE_THE_BODY, CHANGE_THE_RELEASE,
                    GIVE_NO_BASE };

struct DeltaCheckCase {
    const char* label;
    // Applied after a good pack, except GIVE_NO_BASE, which only changes the call of the check.
    DeltaSpoiler spoiler;
    int installed;
    const char* says;  // part of Instdata.pak's line
};

class DeltaCheckTest : public DeltaPackTest, public ::testing::WithParamInterface<DeltaCheckCase> {};

TEST_P(DeltaCheckTest, AppliesItAsTheUpdaterWould)
{
    const DeltaCheckCase& check = GetParam();
    std::string ship = MakeSubfolder(folder, "ship"), release = MakeSubfolder(folder, "release");
    std::string old = MakeSubfolder(folder, "old");
    std::vector<std::string> paths;
    for (int i = 0; updateFileNames[i]; i++) {
        std::string name = updateFileNames[i];
        // The release puts 4 bytes into the base at 200000, which makes 300004 bytes and a delta
        // that is mostly copies.
        WriteWholeFile(release + name, name == "Instdata.pak" ? deltaBase.substr(0, 200000) + "1.01" + deltaBase.substr(200000)
                                                              : Release(i));
        // TESSARAX.exe has no old version and is packed whole. The two other small files have one,
        // but the two hashes in a delta header take 32 bytes, as much as either file or more, so
        // no delta can be smaller.
        if (name != "TESSARAX.exe") WriteWholeFile(old + name, name == "Instdata.pak" ? deltaBase : "1.00");
        paths.push_back(release + name);
    }
    // From here on the fixture's helpers write the archive into the shipping folder, where the
    // check looks for it.
    archive = ship + updateArchiveName;
    ASSERT_TRUE(PackWithBase(paths, old)) << error;
    // Without a delta in the archive the spoilers below would test nothing, so the test stops
    // here.
    ASSERT_NE(report.find("Instdata.pak: delta against"), std::string::npos) << report;
    std::string bytes = ReadWholeFile(archive);
    switch (check.spoiler) {
    // Only the last byte is replaced. The size stays 300000, so the hash is what gives the changed
    // base away.
    case MOD_THE_BASE: WriteWholeFile(old + "Instdata.pak", deltaBase.substr(0, 299999) + "m"); break;
    case REMOVE_THE_BASE: remove((old + "Instdata.pak").c_str()); break;
    case DAMAGE_THE_BODY:
        bytes[bytes.size() - 10] ^= 0x40;  // the delta is the last entry: a byte of its body
        WriteWholeFile(archive, bytes);
        break;
    // The release becomes the old version: the delta still applies, but what it gives is no longer
    // what the release holds.
    case CHANGE_THE_RELEASE: WriteWholeFile(release + "Instdata.pak", deltaBase); break;
    default: break;
    }
    int installed = -1;
    std::string text = Printed(folder, [&](FILE* out) {
        installed = CheckShippingFolder(ship.c_str(), release.c_str(),
                                        check.spoiler == GIVE_NO_BASE ? NULL : old.c_str(), out);
    });
    EXPECT_EQ(installed, check.installed) << text;
    // The name is padded to 19 columns before the place the file comes from. Searching for both
    // together finds the line of the file and not a mention of its name elsewhere.
    size_t line = text.find("Instdata.pak       UpdateData.dat");
    ASSERT_NE(line, std::string::npos) << text;
    // Only this one line is searched, up to its line break, so that the same words on another
    // file's line or in the summary do not count.
    EXPECT_NE(text.substr(line, text.find('\n', line) - line).find(check.says), std::string::npos) << text;
    EXPECT_NE(text.find("TESSARAX.exe       UpdateData.dat"), std::string::npos) << text;
}

// Only the untouched delta counts as installed. Each of the others has its own wording, so the
// report tells a base that was changed from one that is absent, and a damaged delta from a sound
// one that gives another release.
INSTANTIATE_TEST_SUITE_P(
    Deltas, DeltaCheckTest,
    ::testing::Values(
        DeltaCheckCase{"Applies", SPOIL_NOTHING, 1, "gives the release's bytes"},
        DeltaCheckCase{"ModdedBase", MOD_THE_BASE, 0, "NOT FOR THE BASE: the delta applies to 300000 bytes"},
        DeltaCheckCase{"NoBaseFile", REMOVE_THE_BASE, 0, "NO BASE to apply the delta to"},
        DeltaCheckCase{"DamagedBody", DAMAGE_THE_BODY, 0, "DAMAGED DELTA"},
        DeltaCheckCase{"OtherRelease", CHANGE_THE_RELEASE, 0, "NOT THE RELEASE'S"},
        DeltaCheckCase{"NoBaseFolderGiven", GIVE_NO_BASE, 0, "NOT TRIED: a delta; --base OLD applies it"}),
    CaseLabel());
#endif

}  // namespace
