// A delta's windows decoded on several threads give what one thread gives: the same bytes
// in the same order, and the same first fault, wherever in the delta it lies.
#include "apply/window_threads.h"

#include "case_label.h"
#include "vcdiff_bytes.h"

#include <gtest/gtest.h>

#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

enum { WINDOWS = 12, FAULTY_WINDOW = 7, SEGMENT = 4096, ADDED = 8, REPEATED = 100 };

std::string MixedBase()
{
    std::string bytes(64 * 1024, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) byte = (char)((state = state * 1103515245 + 12345) >> 16);
    return bytes;
}

// Window w: 8 bytes of its own, a segment of the base that no other window takes, then the
// window's first 100 bytes again (a copy within the window).
std::string NumberedWindow(int w, uint32_t targetLength, int indicator = WINDOW_FROM_SOURCE,
                           const std::string& checksum = "")
{
    std::string data = "window" + std::string(1, (char)('A' + w)) + "!";
    std::string instructions = AddCode(ADDED) + CopyCode(0, MODE_SELF) + Integer(SEGMENT) +
                               CopyCode(0, MODE_SELF) + Integer(REPEATED);
    std::string addresses = Integer(0) + Integer(SEGMENT);
    return WindowBytes(indicator, SEGMENT, (uint64_t)w * 5003, targetLength, data, instructions,
                       addresses, checksum);
}

const uint32_t WINDOW_LENGTH = ADDED + SEGMENT + REPEATED;

enum Fault { NONE, REFUSED_WINDOW, WRONG_CHECKSUM, HEADER_CUT_SHORT, BASE_READ_FAILS, SINK_STOPS };

struct ThreadCase {
    const char* label;
    Fault fault;
    VcdiffResult result;  // what one thread gives
};

std::string FaultyDelta(Fault fault)
{
    std::vector<std::string> windows;
    for (int w = 0; w < WINDOWS; w++) {
        if (w == FAULTY_WINDOW && fault == REFUSED_WINDOW) windows.push_back(NumberedWindow(w, WINDOW_LENGTH + 1));
        else if (w == FAULTY_WINDOW && fault == WRONG_CHECKSUM)
            windows.push_back(NumberedWindow(w, WINDOW_LENGTH, WINDOW_FROM_SOURCE | WINDOW_CHECKED, "\1\2\3\4"));
        else windows.push_back(NumberedWindow(w, WINDOW_LENGTH));
    }
    std::string delta = DeltaBytes(windows);
    if (fault == HEADER_CUT_SHORT) {
        size_t end = delta.size();
        for (int w = WINDOWS - 1; w >= FAULTY_WINDOW; w--) end -= windows[w].size();
        delta.resize(end + 3);  // window 7's indicator and part of its source segment
    }
    return delta;
}

// A memory input that fails every read that reaches [failFrom, failTo).
struct MemoryBytes {
    const std::string* bytes;
    uint64_t failFrom, failTo;
};

int ReadBytes(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    MemoryBytes* input = (MemoryBytes*)context;
    if (offset < input->failTo && offset + count > input->failFrom) return 0;
    memcpy(buffer, input->bytes->data() + offset, count);
    return 1;
}

struct Collected {
    std::string bytes;
    int windows;
    int stopAfter;  // windows taken before the sink stops; -1: never
    std::string looked;
    volatile LONG looking;  // looks under way
    int overlaps;           // looks begun while another was under way
    int lookedAfterWrite;   // windows looked at once the write of a later one had begun
};

int Collect(void* context, const unsigned char* bytes, uint32_t count)
{
    Collected* collected = (Collected*)context;
    if (collected->looked.size() < collected->bytes.size() + count) collected->lookedAfterWrite++;
    collected->bytes.append((const char*)bytes, count);
    return ++collected->windows != collected->stopAfter;
}

// The look takes longer than a write, so that looks on several threads would overlap.
void Look(void* context, const unsigned char* bytes, uint32_t count)
{
    Collected* collected = (Collected*)context;
    if (InterlockedIncrement(&collected->looking) != 1) collected->overlaps++;
    Sleep(1);
    collected->looked.append((const char*)bytes, count);
    InterlockedDecrement(&collected->looking);
}

struct Outcome {
    VcdiffResult result;
    std::string bytes;
    Collected sink;
};

// Decoded on `threads` threads of `pool` (0: DecodeVcdiff itself), each with inputs of its
// own, into a result of `resultSize` bytes in windows of up to `largestWindow`.
Outcome DecodeOn(WindowThreads* pool, int threads, const std::string& delta, const std::string& base, Fault fault,
                 uint64_t resultSize = (uint64_t)WINDOWS * WINDOW_LENGTH, uint32_t largestWindow = WINDOW_LENGTH)
{
    MemoryBytes deltaBytes = {&delta, 0, 0};
    MemoryBytes baseBytes = {&base, 0, 0};
    if (fault == BASE_READ_FAILS) {
        baseBytes.failFrom = FAULTY_WINDOW * 5003 + 1;  // inside the faulty window's segment only
        baseBytes.failTo = baseBytes.failFrom + 1;
    }
    VcdiffInput deltaInput = {ReadBytes, &deltaBytes, delta.size()};
    VcdiffInput baseInput = {ReadBytes, &baseBytes, base.size()};
    Collected collected = {"", 0, fault == SINK_STOPS ? FAULTY_WINDOW : -1, "", 0, 0, 0};
    VcdiffSink sink = {Collect, &collected, Look};
    if (threads == 0) return {DecodeVcdiff(&deltaInput, &baseInput, resultSize, &sink), collected.bytes, collected};
    std::vector<WindowThreadInputs> inputs(threads, WindowThreadInputs{deltaInput, baseInput});
    VcdiffResult result =
        DecodeWindowsOnThreads(pool, &deltaInput, resultSize, &sink, inputs.data(), threads, largestWindow);
    return {result, collected.bytes, collected};
}

class WindowThreadsTest : public ::testing::TestWithParam<ThreadCase> {};

// One pool serves every thread count in turn, as an update keeps it from one delta to the
// next: its threads started ahead, it grows, it serves fewer threads than it has, the delta
// after a fault is decoded whole, and windows of another size get threads anew.
TEST_P(WindowThreadsTest, GiveWhatOneThreadGives)
{
    const ThreadCase& c = GetParam();
    const std::string base = MixedBase(), delta = FaultyDelta(c.fault), sound = FaultyDelta(NONE);
    Outcome alone = DecodeOn(NULL, 0, delta, base, c.fault);
    ASSERT_EQ(alone.result, c.result);
    // Every window before the faulty one, whole; after a fault nothing more.
    size_t before = c.fault == NONE ? WINDOWS : FAULTY_WINDOW;
    ASSERT_EQ(alone.bytes.size(), before * WINDOW_LENGTH);
    for (size_t w = 0; w < before; w++)
        ASSERT_EQ(alone.bytes.compare(w * WINDOW_LENGTH + ADDED, SEGMENT, base, w * 5003, SEGMENT), 0) << w;
    Outcome soundAlone = DecodeOn(NULL, 0, sound, base, NONE);
    WindowThreads* pool = CreateWindowThreads();
    ASSERT_NE(pool, nullptr);
    StartWindowThreadsAhead(pool, WINDOW_LENGTH);
    for (int threads : {1, 2, 3, 5, (int)WINDOW_THREADS_MAX, 3}) {
        Outcome outcome = DecodeOn(pool, threads, delta, base, c.fault);
        EXPECT_EQ(outcome.result, alone.result) << threads << " threads";
        EXPECT_TRUE(outcome.bytes == alone.bytes) << threads << " threads";
        // Each window written was looked at first, one look at a time, in the result's
        // order; after a fault, windows decoded meanwhile may be looked at but not written.
        EXPECT_EQ(outcome.sink.looked.compare(0, outcome.bytes.size(), outcome.bytes), 0) << threads << " threads";
        if (c.fault == NONE) {
            EXPECT_EQ(outcome.sink.looked.size(), outcome.bytes.size()) << threads << " threads";
        }
        EXPECT_EQ(outcome.sink.overlaps, 0) << threads << " threads";
        EXPECT_EQ(outcome.sink.lookedAfterWrite, 0) << threads << " threads";
        Outcome after = DecodeOn(pool, threads, sound, base, NONE);
        EXPECT_EQ(after.result, VCDIFF_DONE) << threads << " threads";
        EXPECT_TRUE(after.bytes == soundAlone.bytes) << threads << " threads";
    }
    const uint32_t longer = 2 * WINDOW_LENGTH;
    std::vector<std::string> runs(WINDOWS, TargetWindow(longer, "r", RunCode() + Integer(longer), ""));
    Outcome other = DecodeOn(pool, 5, DeltaBytes(runs), base, NONE, (uint64_t)WINDOWS * longer, longer);
    EXPECT_EQ(other.result, VCDIFF_DONE);
    EXPECT_TRUE(other.bytes == std::string((size_t)WINDOWS * longer, 'r'));
    EndWindowThreads(pool);
}

INSTANTIATE_TEST_SUITE_P(Faults, WindowThreadsTest,
                         ::testing::Values(ThreadCase{"Sound", NONE, VCDIFF_DONE},
                                           ThreadCase{"RefusedWindow", REFUSED_WINDOW, VCDIFF_MALFORMED},
                                           ThreadCase{"WrongChecksum", WRONG_CHECKSUM, VCDIFF_MALFORMED},
                                           ThreadCase{"HeaderCutShort", HEADER_CUT_SHORT, VCDIFF_MALFORMED},
                                           ThreadCase{"BaseReadFails", BASE_READ_FAILS, VCDIFF_READ_FAILED},
                                           ThreadCase{"SinkStops", SINK_STOPS, VCDIFF_SINK_STOPPED}),
                         CaseLabel());

// Threads started ahead and never used end with the pool; so do those of a pool stopped
// while they start.
TEST(WindowThreadsAhead, EndUnused)
{
    for (int stopFirst : {0, 1}) {
        WindowThreads* pool = CreateWindowThreads();
        ASSERT_NE(pool, nullptr);
        StartWindowThreadsAhead(pool, WINDOW_LENGTH);
        if (stopFirst) StopWindowThreads(pool);
        EndWindowThreads(pool);
    }
}

std::string DeltaOfWindows(int windows)
{
    std::vector<std::string> bytes;
    for (int w = 0; w < windows; w++) bytes.push_back(NumberedWindow(w % WINDOWS, WINDOW_LENGTH));
    return DeltaBytes(bytes);
}

int CountThreadsFor(const std::string& delta, uint64_t resultSize, uint32_t* largestWindow)
{
    MemoryBytes bytes = {&delta, 0, 0};
    VcdiffInput input = {ReadBytes, &bytes, delta.size()};
    return CountWindowThreads(&input, 64 * 1024, resultSize, largestWindow);
}

// The threads are as many as the memory holds and the processors and windows need, one at
// the least; none for a delta whose headers are refused.
TEST(WindowThreadsCount, FitTheMemoryAndTheWindows)
{
    uint32_t largestWindow = 0;
    const int few = 2 * WINDOWS_PER_THREAD - 1;
    EXPECT_EQ(CountThreadsFor(DeltaOfWindows(few), (uint64_t)few * WINDOW_LENGTH, &largestWindow), 1)
        << "too few windows to share";
    EXPECT_EQ(largestWindow, WINDOW_LENGTH);
    const int many = 64;
    int threads = CountThreadsFor(DeltaOfWindows(many), (uint64_t)many * WINDOW_LENGTH, &largestWindow);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, many / WINDOWS_PER_THREAD);
    EXPECT_LE(threads * (WINDOW_LENGTH + VCDIFF_DECODER_MEMORY), (uint32_t)WINDOW_THREADS_MEMORY);
    if (system.dwNumberOfProcessors > 1) {
        EXPECT_LT((DWORD)threads, system.dwNumberOfProcessors);
    }
    std::vector<std::string> large(many, TargetWindow(VCDIFF_WINDOW_LIMIT, "x", RunCode() + Integer(VCDIFF_WINDOW_LIMIT), ""));
    EXPECT_EQ(CountThreadsFor(DeltaBytes(large), (uint64_t)many * VCDIFF_WINDOW_LIMIT, &largestWindow), 1) << "no room for two 16 MiB windows";
    EXPECT_EQ(largestWindow, (uint32_t)VCDIFF_WINDOW_LIMIT);
    EXPECT_EQ(CountThreadsFor(DeltaOfWindows(many), many * WINDOW_LENGTH - 1, &largestWindow), 0)
        << "more bytes than the result";
}

}  // namespace
