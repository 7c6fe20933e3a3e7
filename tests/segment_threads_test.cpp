// A delta's segments decoded on several threads give what one thread gives: the same bytes
// in the same order, and the same first fault, wherever in the delta it lies.
#include "apply/segment_threads.h"

#include "case_label.h"
#include "delta_bytes.h"

#include <gtest/gtest.h>

#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

enum { SEGMENTS = 12, FAULTY_SEGMENT = 7, COPIED = 4096, ADDED = 8, SPACING = 5003 };

std::string MixedBase()
{
    std::string bytes(64 * 1024, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) byte = (char)((state = state * 1103515245 + 12345) >> 16);
    return bytes;
}

const uint32_t SEGMENT_LENGTH = ADDED + COPIED;

// Segment s: 8 bytes of its own, then a stretch of the base that no other segment takes,
// its every 100th byte one more than the base's; or, `past`, one past the base's end.
std::string NumberedSegment(int s, bool past = false)
{
    std::string extra = "segment" + std::string(1, (char)('A' + s));
    std::string runs, diff;
    for (int i = 0; i < COPIED / 100; i++) {
        runs += Runs(99, 1);
        diff += '\x01';
    }
    runs += Runs(COPIED % 100, 0);
    int64_t from = past ? 64 * 1024 - COPIED + 1 : (int64_t)s * SPACING;
    return SegmentBytes(SEGMENT_LENGTH, {Entry(0, 0, ADDED) + Entry(from, COPIED, 0), runs, diff, extra});
}

enum Fault { NONE, REFUSED_SEGMENT, HEADER_CUT_SHORT, BASE_READ_FAILS, SINK_STOPS };

struct ThreadCase {
    const char* label;
    Fault fault;
    DecodeResult result;  // what one thread gives
};

std::string FaultyDelta(Fault fault)
{
    std::vector<std::string> segments;
    for (int s = 0; s < SEGMENTS; s++)
        segments.push_back(NumberedSegment(s, s == FAULTY_SEGMENT && fault == REFUSED_SEGMENT));
    std::string delta;
    for (const std::string& segment : segments) delta += segment;
    if (fault == HEADER_CUT_SHORT) {
        size_t end = delta.size();
        for (int s = SEGMENTS - 1; s >= FAULTY_SEGMENT; s--) end -= segments[s].size();
        delta.resize(end + 3);  // part of segment 7's header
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

// The result the sink has taken, read back: a read of bytes not yet taken fails.
int ReadTaken(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    const std::string* taken = (const std::string*)context;
    if (offset + count > taken->size()) return 0;
    memcpy(buffer, taken->data() + offset, count);
    return 1;
}

struct Collected {
    std::string bytes;
    int segments;
    int stopAfter;  // segments taken before the sink stops; -1: never
    std::string looked;
    volatile LONG looking;  // looks under way
    int overlaps;           // looks begun while another was under way
    int lookedAfterWrite;   // segments looked at once the write of a later one had begun
};

int Collect(void* context, const unsigned char* bytes, uint32_t count)
{
    Collected* collected = (Collected*)context;
    if (collected->looked.size() < collected->bytes.size() + count) collected->lookedAfterWrite++;
    collected->bytes.append((const char*)bytes, count);
    return ++collected->segments != collected->stopAfter;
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
    DecodeResult result;
    std::string bytes;
    Collected sink;
};

// Decoded on `threads` threads of `pool` (0: DecodeDeltaBody itself), each with inputs of
// its own, into a result of `resultSize` bytes.
Outcome DecodeOn(SegmentThreads* pool, int threads, const std::string& delta, const std::string& base, Fault fault,
                 uint64_t resultSize = (uint64_t)SEGMENTS * SEGMENT_LENGTH)
{
    MemoryBytes deltaBytes = {&delta, 0, 0};
    MemoryBytes baseBytes = {&base, 0, 0};
    if (fault == BASE_READ_FAILS) {
        baseBytes.failFrom = FAULTY_SEGMENT * SPACING + 1;  // inside the faulty segment's stretch only
        baseBytes.failTo = baseBytes.failFrom + 1;
    }
    DeltaInput deltaInput = {ReadBytes, &deltaBytes, delta.size()};
    DeltaInput baseInput = {ReadBytes, &baseBytes, base.size()};
    Collected collected = {"", 0, fault == SINK_STOPS ? FAULTY_SEGMENT : -1, "", 0, 0, 0};
    // Read back while the sink appends: room for all of it, so that its bytes never move.
    collected.bytes.reserve((size_t)resultSize);
    DeltaInput taken = {ReadTaken, &collected.bytes, resultSize};
    DeltaSink sink = {Collect, &collected, Look};
    if (threads == 0)
        return {DecodeDeltaBody(&deltaInput, &baseInput, &taken, resultSize, &sink), collected.bytes, collected};
    std::vector<SegmentThreadInputs> inputs(threads, SegmentThreadInputs{deltaInput, baseInput, taken});
    // As the updater does: a body whose headers the scan refuses is decoded alone, which
    // refuses it before any segment.
    SegmentNeeds needs;
    if (CountSegmentThreads(&deltaInput, resultSize, &needs) == 0) threads = 1;
    DecodeResult result = DecodeSegmentsOnThreads(pool, &deltaInput, resultSize, &sink, inputs.data(), threads, &needs);
    return {result, collected.bytes, collected};
}

class SegmentThreadsTest : public ::testing::TestWithParam<ThreadCase> {};

// One pool serves every thread count in turn, as an update keeps it from one delta to the
// next: its threads started ahead, it grows, it serves fewer threads than it has, the delta
// after a fault is decoded whole, and segments that need more room get threads anew.
TEST_P(SegmentThreadsTest, GiveWhatOneThreadGives)
{
    const ThreadCase& c = GetParam();
    const std::string base = MixedBase(), delta = FaultyDelta(c.fault), sound = FaultyDelta(NONE);
    Outcome alone = DecodeOn(NULL, 0, delta, base, c.fault);
    ASSERT_EQ(alone.result, c.result);
    // Every segment before the faulty one, whole; after a fault nothing more. A header
    // that lies is found by the scan before any segment is decoded.
    size_t before = c.fault == NONE ? SEGMENTS : c.fault == HEADER_CUT_SHORT ? 0 : FAULTY_SEGMENT;
    ASSERT_EQ(alone.bytes.size(), before * SEGMENT_LENGTH);
    for (size_t s = 0; s < before; s++) {
        std::string copied = base.substr(s * SPACING, COPIED);
        for (size_t i = 99; i < COPIED; i += 100) copied[i] = (char)(copied[i] + 1);
        ASSERT_EQ(alone.bytes.compare(s * SEGMENT_LENGTH + ADDED, COPIED, copied), 0) << s;
    }
    Outcome soundAlone = DecodeOn(NULL, 0, sound, base, NONE);
    SegmentThreads* pool = CreateSegmentThreads();
    ASSERT_NE(pool, nullptr);
    StartSegmentThreadsAhead(pool);
    for (int threads : {1, 2, 3, 5, (int)SEGMENT_THREADS_MAX, 3}) {
        Outcome outcome = DecodeOn(pool, threads, delta, base, c.fault);
        EXPECT_EQ(outcome.result, alone.result) << threads << " threads";
        EXPECT_TRUE(outcome.bytes == alone.bytes) << threads << " threads";
        // Each segment written was looked at first, one look at a time, in the result's
        // order; after a fault, segments decoded meanwhile may be looked at but not written.
        EXPECT_EQ(outcome.sink.looked.compare(0, outcome.bytes.size(), outcome.bytes), 0) << threads << " threads";
        if (c.fault == NONE) {
            EXPECT_EQ(outcome.sink.looked.size(), outcome.bytes.size()) << threads << " threads";
        }
        EXPECT_EQ(outcome.sink.overlaps, 0) << threads << " threads";
        EXPECT_EQ(outcome.sink.lookedAfterWrite, 0) << threads << " threads";
        Outcome after = DecodeOn(pool, threads, sound, base, NONE);
        EXPECT_EQ(after.result, DECODE_DONE) << threads << " threads";
        EXPECT_TRUE(after.bytes == soundAlone.bytes) << threads << " threads";
    }
    // Segments of new bytes longer than the packer's need more room than the threads have.
    const uint32_t longer = 2 * DELTA_SEGMENT_LENGTH;
    std::string noise = MixedBase();
    while (noise.size() < longer) noise += noise;
    noise.resize(longer);
    std::string others;
    for (int s = 0; s < SEGMENTS; s++) others += SegmentBytes(longer, {Entry(0, 0, longer), "", "", noise});
    Outcome other = DecodeOn(pool, 5, others, base, NONE, (uint64_t)SEGMENTS * longer);
    EXPECT_EQ(other.result, DECODE_DONE);
    std::string expected;
    for (int s = 0; s < SEGMENTS; s++) expected += noise;
    EXPECT_TRUE(other.bytes == expected);
    EndSegmentThreads(pool);
}

INSTANTIATE_TEST_SUITE_P(Faults, SegmentThreadsTest,
                         ::testing::Values(ThreadCase{"Sound", NONE, DECODE_DONE},
                                           ThreadCase{"RefusedSegment", REFUSED_SEGMENT, DECODE_MALFORMED},
                                           ThreadCase{"HeaderCutShort", HEADER_CUT_SHORT, DECODE_MALFORMED},
                                           ThreadCase{"BaseReadFails", BASE_READ_FAILS, DECODE_READ_FAILED},
                                           ThreadCase{"SinkStops", SINK_STOPS, DECODE_SINK_STOPPED}),
                         CaseLabel());

// Segments whose new bytes repeat the segment just before, each with that segment as its
// dictionary in the result: a thread waits until the segment before is written. With a
// frame of garbage in segment FAULTY_SEGMENT, the segments after it wait for bytes that
// never come: they end with the fault, and nothing after it is written.
TEST(SegmentThreadsRepeats, WaitForTheResultTheirDictionariesName)
{
    std::string noise = MixedBase().substr(0, SEGMENT_LENGTH), expected;
    for (int s = 0; s < SEGMENTS; s++) expected += noise;
    for (int garbled : {0, 1}) {
        std::string delta;
        for (int s = 0; s < SEGMENTS; s++) {
            if (s == 0) {
                delta += SegmentBytes(SEGMENT_LENGTH, {Entry(0, 0, SEGMENT_LENGTH), "", "", noise});
                continue;
            }
            std::string segment = WithHeader(SegmentBytes(SEGMENT_LENGTH, {Entry(0, 0, SEGMENT_LENGTH), "", "", noise},
                                                          expected, (uint64_t)(s - 1) * SEGMENT_LENGTH, SEGMENT_LENGTH),
                                             [](DeltaSegmentHeader* h) { h->dictionaryInResult = 1; });
            if (garbled && s == FAULTY_SEGMENT) segment[segment.size() - 3] ^= 0x55;
            delta += segment;
        }
        const std::string base = MixedBase();
        Outcome alone = DecodeOn(NULL, 0, delta, base, NONE);
        ASSERT_EQ(alone.result, garbled ? DECODE_MALFORMED : DECODE_DONE);
        ASSERT_TRUE(alone.bytes == expected.substr(0, garbled ? FAULTY_SEGMENT * SEGMENT_LENGTH : expected.size()));
        SegmentThreads* pool = CreateSegmentThreads();
        ASSERT_NE(pool, nullptr);
        for (int threads : {2, 3, 5, (int)SEGMENT_THREADS_MAX}) {
            Outcome outcome = DecodeOn(pool, threads, delta, base, NONE);
            EXPECT_EQ(outcome.result, alone.result) << threads << " threads";
            EXPECT_TRUE(outcome.bytes == alone.bytes) << threads << " threads";
        }
        EndSegmentThreads(pool);
    }
}

// A pool kept from one delta to the next reads each delta's own base: nothing of the base
// before is taken for it.
TEST(SegmentThreadsPool, ReadsEachDeltasOwnBase)
{
    // Every segment copies the same stretch, which a decoder may keep from one to the next.
    std::string delta;
    for (int s = 0; s < SEGMENTS; s++) delta += SegmentBytes(SEGMENT_LENGTH, {Entry(0, SEGMENT_LENGTH, 0), Runs(SEGMENT_LENGTH, 0), "", ""});
    const std::string base = MixedBase();
    std::string other = base;
    for (char& byte : other) byte = (char)(byte ^ 0x5A);
    SegmentThreads* pool = CreateSegmentThreads();
    ASSERT_NE(pool, nullptr);
    Outcome first = DecodeOn(pool, 3, delta, base, NONE), second = DecodeOn(pool, 3, delta, other, NONE);
    EXPECT_TRUE(first.bytes == DecodeOn(NULL, 0, delta, base, NONE).bytes);
    EXPECT_TRUE(second.bytes == DecodeOn(NULL, 0, delta, other, NONE).bytes);
    EXPECT_FALSE(first.bytes == second.bytes);
    EndSegmentThreads(pool);
}

// Threads started ahead and never used end with the pool; so do those of a pool stopped
// while they start.
TEST(SegmentThreadsAhead, EndUnused)
{
    for (int stopFirst : {0, 1}) {
        SegmentThreads* pool = CreateSegmentThreads();
        ASSERT_NE(pool, nullptr);
        StartSegmentThreadsAhead(pool);
        if (stopFirst) StopSegmentThreads(pool);
        EndSegmentThreads(pool);
    }
}

std::string DeltaOfSegments(int segments)
{
    std::string bytes;
    for (int s = 0; s < segments; s++) bytes += NumberedSegment(s % SEGMENTS);
    return bytes;
}

int CountThreadsFor(const std::string& delta, uint64_t resultSize, SegmentNeeds* needs)
{
    MemoryBytes bytes = {&delta, 0, 0};
    DeltaInput input = {ReadBytes, &bytes, delta.size()};
    return CountSegmentThreads(&input, resultSize, needs);
}

// The threads are as many as the memory holds and the processors and segments need, one
// at the least; none for a delta whose headers are refused.
TEST(SegmentThreadsCount, FitTheMemoryAndTheSegments)
{
    SegmentNeeds needs;
    const int few = 2 * SEGMENTS_PER_THREAD - 1;
    EXPECT_EQ(CountThreadsFor(DeltaOfSegments(few), (uint64_t)few * SEGMENT_LENGTH, &needs), 1)
        << "too few segments to share";
    EXPECT_EQ(needs.result, SEGMENT_LENGTH);
    const int many = 64;
    int threads = CountThreadsFor(DeltaOfSegments(many), (uint64_t)many * SEGMENT_LENGTH, &needs);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, many / SEGMENTS_PER_THREAD);
    EXPECT_LE(threads * SegmentThreadMemory(&needs), (uint32_t)SEGMENT_THREADS_MEMORY);
    if (system.dwNumberOfProcessors > 1) {
        EXPECT_LT((DWORD)threads, system.dwNumberOfProcessors);
    }
    // Segments at the format's limit, each stream as long as it may be: room for two, not three.
    SegmentNeeds largest = {DELTA_SEGMENT_LIMIT, 2 * DELTA_SEGMENT_LIMIT + DELTA_STREAM_SLACK,
                            DELTA_SEGMENT_LIMIT + DELTA_STREAM_SLACK};
    EXPECT_LE(2 * SegmentThreadMemory(&largest), (uint32_t)SEGMENT_THREADS_MEMORY);
    EXPECT_GT(3 * SegmentThreadMemory(&largest), (uint32_t)SEGMENT_THREADS_MEMORY);
    EXPECT_EQ(CountThreadsFor(DeltaOfSegments(many), many * SEGMENT_LENGTH - 1, &needs), 0)
        << "more bytes than the result";
}

}  // namespace
