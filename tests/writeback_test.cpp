// The flushing thread on real files under Wine: the files it is handed come out whole and
// released, a stop releases them at once, and a file it cannot open a handle of is refused.
#include "apply/writeback.h"
#include "portable_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

class WritebackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartWriteback(&writeback, 3, &stop)); }
    void TearDown() override
    {
        EndWriteback(&writeback);
        RemoveScratchFolder(folder);
    }

    // Creates the file as the copy does and hands it to the flusher.
    HANDLE Create(const std::string& path)
    {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
        EXPECT_TRUE(AddWritebackFile(&writeback, path.c_str())) << path;
        return file;
    }

    // Writes `bytes` in pieces of `piece`, telling the flusher of each.
    void Write(HANDLE file, const std::string& bytes, size_t piece)
    {
        for (size_t done = 0; done < bytes.size(); done += piece) {
            DWORD count = (DWORD)std::min(piece, bytes.size() - done), written = 0;
            ASSERT_TRUE(WriteFile(file, bytes.data() + done, count, &written, NULL));
            NoteWritten(&writeback, written);
        }
    }

    static std::string Bytes(size_t size, int seed)
    {
        std::string bytes(size, '\0');
        for (size_t k = 0; k < size; k++) bytes[k] = (char)(k * 7 + seed);
        return bytes;
    }

    ScratchFolder folder = MakeScratchFolder();
    Writeback writeback;
    volatile LONG stop = 0;
};

// Sizes around the step: under it, past it, several steps; each is flushed whole, and its
// handle is closed by then, so that it can be renamed.
TEST_F(WritebackTest, EveryFileComesOutWholeAndReleased)
{
    const size_t sizes[3] = {1000, WRITEBACK_STEP + 5, 3 * WRITEBACK_STEP + 12345};
    for (int i = 0; i < 3; i++) {
        std::string path = folder.path + "file" + std::to_string(i);
        HANDLE file = Create(path);
        Write(file, Bytes(sizes[i], i), 1 << 20);
        ASSERT_TRUE(CloseHandle(file));
        NoteFileComplete(&writeback);
    }
    EXPECT_EQ(FinishWriteback(&writeback), -1);
    for (int i = 0; i < 3; i++) {
        std::string path = folder.path + "file" + std::to_string(i);
        ASSERT_TRUE(MoveFileExA(path.c_str(), (path + ".moved").c_str(), 0))
            << "still held: " << path;
        EXPECT_EQ(ReadWholeFile(path + ".moved"), Bytes(sizes[i], i)) << path;
    }
}

// A stop in the middle of a file: the wait for the flushes ends at once, and the flusher
// lets go of every file, written or not, so that they can be removed.
TEST_F(WritebackTest, EndReleasesFilesStillBeingWritten)
{
    std::string first = folder.path + "first", second = folder.path + "second";
    HANDLE file = Create(first);
    Write(file, Bytes(2 * WRITEBACK_STEP, 1), 1 << 20);
    ASSERT_TRUE(CloseHandle(file));
    NoteFileComplete(&writeback);
    file = Create(second);
    Write(file, Bytes(WRITEBACK_STEP + 1, 2), 1 << 20);
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_FALSE(DeleteFileA(second.c_str())) << "the flusher's handle shares no deleting";

    stop = 1;
    EXPECT_EQ(FinishWriteback(&writeback), -1) << "returns at the stop, the second file unfinished";
    EndWriteback(&writeback);
    EXPECT_TRUE(DeleteFileA(first.c_str()));
    EXPECT_TRUE(DeleteFileA(second.c_str()));
}

// The second handle needs the copy's handle to share writing.
TEST_F(WritebackTest, FileTheCopyHoldsWithoutSharingIsRefused)
{
    std::string path = folder.path + "unshared";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(AddWritebackFile(&writeback, path.c_str()));
    CloseHandle(file);
    EXPECT_EQ(FinishWriteback(&writeback), -1) << "no file was handed over";
}

}  // namespace
