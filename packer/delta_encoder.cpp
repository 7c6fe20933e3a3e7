#include "delta_encoder.h"

#include "file_io.h"
#include "source/delta_decoder.h"
#include "source/delta_format.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

#include <divsufsort.h>
#include <zstd.h>

// A match is taken in place of the one the last match's offset gives when it is longer by
// more than this many agreeing bytes: a new entry costs a few bytes of control, and the old
// offset's bytes that differ cost only their differences.
enum { MATCH_GAIN = 8 };
// Where the entries' frame takes more than 1/COSTLY_ENTRIES of a segment's frames, the
// segment is also tried with matches longer by LONG_MATCH_GAIN only.
enum { COSTLY_ENTRIES = 4, LONG_MATCH_GAIN = 32 };
// A zero run of this many differences ends a literal run: a single zero run costs its two
// numbers, and still came out smaller than zeros left among the literals.
enum { ZERO_RUN_MIN = 1 };
// Where this many searches in a row found no match of SHORT_MATCH bytes (new data, as a
// file changed whole), the next ones are SEARCH_STRIDE bytes apart until one does: a match
// that starts between is found from its later bytes and extended back over them. Searching
// every byte of 550 MiB of new data took an hour of processor time; skipping ahead sooner
// (after any short match) made libjvm.so's delta 9 % larger.
enum { SHORT_MATCH = 8, MISSES_BEFORE_STRIDE = 256, SEARCH_STRIDE = 16 };
// The extra's bytes looked up in the base for where its dictionary lies: one in this many,
// found when at least DICTIONARY_MATCH long.
enum { DICTIONARY_SAMPLE = 64, DICTIONARY_MATCH = 16 };
// A segment is also tried stored plainly where its matched frames take more than this
// fraction of it.
enum { PLAIN_TRIED_OVER = 32 };
// The updater reads the base once for each place a segment's short copies come from (or,
// from more places than its plan holds, once for each copy): under Wine a read takes about
// as long as copying a few KiB, so a segment of scattered short matches applies many times
// slower than its size. Each way of a segment is weighed as its bytes and READ_COST bytes
// for each read (CountSegmentReads, the decoder's own count); a segment that reads more
// than LOCAL_READS times is also tried with only matches longer by LOCAL_MATCH_GAINS, the
// rest left to the new bytes and their dictionary.
enum { READ_COST = 64, LOCAL_READS = 16 };
static const uint32_t LOCAL_MATCH_GAINS[] = {128, 512};
// The result before a segment is indexed for new bytes that repeat it: a hash of the
// RESULT_KEY bytes at every RESULT_STRIDE-th place, each slot holding the first place of
// its hash (a table of at most RESULT_SLOTS_MOST slots). A segment's dictionary in the
// result ends RESULT_GAP before the segment: the updater gives its threads segments up to
// twice their number past the last it wrote, so that for five, ten back is always written
// when the segment is decoded, and the thread never waits for it.
enum { RESULT_KEY = 32, RESULT_STRIDE = 8, RESULT_SLOTS_MOST = 1 << 26,
       RESULT_GAP = 10 * DELTA_SEGMENT_LENGTH };
// Segments matched in turn by one thread, and the bytes before the first of them scanned
// for where to start.
enum { SEGMENTS_A_THREAD = 8, WARM_UP = 32 << 10, LONG_WARM_UP = 2 << 20 };

void DeltaEncoderDefaults(DeltaEncoderSettings* settings)
{
    // A 32-bit process has no room for a 1.5 GiB chunk's 7.5 GiB.
    settings->baseChunk = sizeof(void*) >= 8 ? 1536ull << 20 : 192ull << 20;
    settings->segmentLength = DELTA_SEGMENT_LENGTH;
    unsigned processors = std::thread::hardware_concurrency();
    settings->threads = processors > 0 ? (int)processors : 1;
    settings->level = 19;
}

// One chunk of the base and its suffix array.
struct BaseIndex {
    uint64_t start;  // of the chunk in the base
    const unsigned char* bytes;
    int32_t size;
    int32_t* suffixes;
};

// The chunks of a base: `count` of them, `step` apart, each `length` bytes (the last one
// ending at the base's end).
struct ChunkPlan {
    uint64_t baseSize, length, step, count;
};

static ChunkPlan PlanChunks(uint64_t baseSize, uint64_t chunk)
{
    ChunkPlan plan = {baseSize, baseSize, chunk / 2, 1};
    if (baseSize > chunk) {
        plan.length = chunk;
        plan.count = (baseSize - chunk + plan.step - 1) / plan.step + 1;
    }
    return plan;
}

static uint64_t ChunkStart(const ChunkPlan* plan, uint64_t k)
{
    uint64_t start = k * plan->step;
    return start + plan->length > plan->baseSize ? plan->baseSize - plan->length : start;
}

// The chunk centred nearest to where `offset` of the result stands in the base.
static uint64_t ChunkFor(const ChunkPlan* plan, uint64_t offset, uint64_t resultSize)
{
    if (plan->count == 1) return 0;
    double centre = resultSize > 0 ? (double)offset / (double)resultSize * (double)plan->baseSize : 0;
    double k = (centre - (double)plan->length / 2) / (double)plan->step + 0.5;
    if (k < 0) return 0;
    return (uint64_t)k >= plan->count ? plan->count - 1 : (uint64_t)k;
}

static uint64_t Least(uint64_t a, uint64_t b) { return a < b ? a : b; }

static uint32_t MatchLength(const unsigned char* a, uint64_t aSize, const unsigned char* b, uint32_t bSize)
{
    uint32_t most = aSize < bSize ? (uint32_t)aSize : bSize, i = 0;
    while (i < most && a[i] == b[i]) i++;
    return i;
}

// The longest match of `bytes` in the chunk: its length, and where it starts in `*position`.
static uint32_t LongestMatch(const BaseIndex* index, const unsigned char* bytes, uint32_t count,
                             int32_t* position)
{
    if (index->size == 0 || count == 0) return *position = 0, 0;
    int32_t low = 0, high = index->size - 1;
    while (high - low >= 2) {
        int32_t middle = low + (high - low) / 2;
        int32_t at = index->suffixes[middle];
        uint64_t left = (uint64_t)(index->size - at);
        int order = memcmp(index->bytes + at, bytes, left < count ? left : count);
        if (order < 0) low = middle;
        else high = middle;
    }
    int32_t a = index->suffixes[low], b = index->suffixes[high];
    uint32_t lengthA = MatchLength(index->bytes + a, index->size - a, bytes, count);
    uint32_t lengthB = MatchLength(index->bytes + b, index->size - b, bytes, count);
    *position = lengthA >= lengthB ? a : b;
    return lengthA >= lengthB ? lengthA : lengthB;
}

// The result's index (see RESULT_KEY), and the result itself, read for a dictionary under a
// lock: the encoder's input is read by one thread at a time.
struct ResultIndex {
    uint32_t* slots;  // a place, or EMPTY_SLOT
    int shift;        // of the hash, for the table's size; 64: no table (a result too short)
    const EncoderInput* result;
    std::mutex reading;
};

enum : uint32_t { EMPTY_SLOT = 0xFFFFFFFFu };

static uint64_t Load64(const unsigned char* bytes)
{
    uint64_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

static uint32_t ResultSlot(const ResultIndex* index, const unsigned char* key)
{
    uint64_t hash = Load64(key) * 0x9E3779B185EBCA87ull;
    hash = (hash ^ Load64(key + 8)) * 0xC2B2AE3D27D4EB4Full;
    hash = (hash ^ Load64(key + 16)) * 0x165667B19E3779F9ull;
    hash = (hash ^ Load64(key + 24)) * 0x9E3779B185EBCA87ull;
    return (uint32_t)(hash >> index->shift);
}

// Indexes the whole result, reading it a piece at a time; a result shorter than a gap gets
// no table. ENCODE_DONE, or why not.
static EncodeResult IndexResult(const EncoderInput* result, ResultIndex* index)
{
    enum { PIECE = 64 << 20 };
    index->result = result;
    index->slots = NULL;
    index->shift = 64;
    if (result->size <= RESULT_GAP) return ENCODE_DONE;
    uint64_t slots = 1;
    while (slots < result->size / RESULT_STRIDE && slots < RESULT_SLOTS_MOST) slots <<= 1, index->shift--;
    index->slots = (uint32_t*)malloc((size_t)slots * sizeof(uint32_t));
    unsigned char* piece = (unsigned char*)malloc(PIECE + RESULT_KEY);
    EncodeResult outcome = index->slots && piece ? ENCODE_DONE : ENCODE_NO_MEMORY;
    if (index->slots) memset(index->slots, 0xFF, (size_t)slots * sizeof(uint32_t));
    for (uint64_t from = 0; outcome == ENCODE_DONE && from + RESULT_KEY <= result->size; from += PIECE) {
        size_t count = (size_t)Least(result->size - from, PIECE + RESULT_KEY - 1);
        if (!result->read(result->context, from, piece, count)) outcome = ENCODE_READ_FAILED;
        for (size_t at = 0; outcome == ENCODE_DONE && at < PIECE && at + RESULT_KEY <= count; at += RESULT_STRIDE) {
            uint32_t* slot = &index->slots[ResultSlot(index, piece + at)];
            if (*slot == EMPTY_SLOT) *slot = (uint32_t)(from + at);
        }
    }
    free(piece);
    return outcome;
}

// A segment's four streams as they are built.
struct SegmentStreams {
    std::vector<unsigned char> stream[DELTA_STREAMS];
    // Of all the copied bytes, before run-coding: byte by byte, and carried.
    std::vector<unsigned char> differences[2];
    uint64_t position;  // the decoder's base position, in the base
    size_t lastEntry;   // where the last control entry starts, or SIZE_MAX
    uint64_t lastSeek, lastCopy, lastExtra;
    double copiedFrom;  // the sum of each copied byte's place in the chunk
};

static void PutNumber(std::vector<unsigned char>* stream, uint64_t value)
{
    for (; value >= 0x80; value >>= 7) stream->push_back((unsigned char)(value | 0x80));
    stream->push_back((unsigned char)value);
}

static void PutEntry(SegmentStreams* streams)
{
    std::vector<unsigned char>* control = &streams->stream[DELTA_CONTROL];
    control->resize(streams->lastEntry);
    PutNumber(control, streams->lastSeek);
    PutNumber(control, streams->lastCopy);
    PutNumber(control, streams->lastExtra);
}

// Adds an entry: `copy` bytes from the chunk's `from` with their differences, then `extra`
// new bytes. Extra bytes alone join the entry before.
static void AddEntry(SegmentStreams* streams, const BaseIndex* index, const unsigned char* result,
                     int64_t from, uint32_t copy, uint32_t extra)
{
    if (copy + extra == 0) return;
    if (copy == 0 && streams->lastEntry != SIZE_MAX) {
        streams->lastExtra += extra;
        PutEntry(streams);
    } else {
        uint64_t at = index->start + (uint64_t)from;
        int64_t seek = copy == 0 ? 0 : (int64_t)(at - streams->position);
        streams->lastEntry = streams->stream[DELTA_CONTROL].size();
        streams->lastSeek = ((uint64_t)seek << 1) ^ (uint64_t)(seek >> 63);
        streams->lastCopy = copy;
        streams->lastExtra = extra;
        PutEntry(streams);
        if (copy > 0) streams->position = at + copy;
    }
    streams->copiedFrom += ((double)from + copy / 2.0) * copy;
    int carry = 0;
    for (uint32_t i = 0; i < copy; i++) {
        const unsigned char base = index->bytes[from + i];
        streams->differences[0].push_back((unsigned char)(result[i] - base));
        // The signed difference that, with the carry in, makes the result's byte.
        const unsigned char carried = (unsigned char)(result[i] - base - carry);
        streams->differences[1].push_back(carried);
        const int sum = base + (signed char)carried + carry;
        carry = sum < 0 ? -1 : sum > 0xFF ? 1 : 0;
    }
    const unsigned char* extraBytes = result + copy;
    streams->stream[DELTA_EXTRA].insert(streams->stream[DELTA_EXTRA].end(), extraBytes, extraBytes + extra);
}

// The runs and diff streams of the copied bytes' differences `d`.
static void CodeRuns(const std::vector<unsigned char>& d, std::vector<unsigned char>* runs,
                     std::vector<unsigned char>* diff)
{
    runs->clear();
    diff->clear();
    size_t i = 0, n = d.size();
    while (i < n) {
        size_t zeros = i;
        while (zeros < n && d[zeros] == 0) zeros++;
        size_t end = zeros, same = 0;
        for (; end < n; end++) {
            same = d[end] == 0 ? same + 1 : 0;
            if (same == ZERO_RUN_MIN) break;
        }
        if (end < n) end -= ZERO_RUN_MIN - 1;
        else end -= same;
        PutNumber(runs, zeros - i);
        PutNumber(runs, end - zeros);
        diff->insert(diff->end(), d.begin() + zeros, d.begin() + end);
        i = end;
    }
}

static int32_t AgreeAt(const BaseIndex* index, const unsigned char* result, uint32_t at, int64_t offset)
{
    int64_t from = (int64_t)at + offset;
    return from >= 0 && from < index->size && index->bytes[from] == result[at];
}

// bsdiff's scan over one segment's `count` result bytes: entries that copy approximately
// matching stretches of the chunk, with the bytes between as extra.
// `*offset` is where the chunk's bytes stand against the result's (a position less the
// result's offset) for the scan to start from, and comes back as the last match's: the
// segments of a stretch that matches only approximately, with no long exact match inside,
// are each copied on from where the one before left off. Null `streams`: no entries, only
// the offset found. 1 when a match was found.
static int MatchSegment(const BaseIndex* index, const unsigned char* result, uint32_t count, uint32_t gain,
                        SegmentStreams* streams, int64_t* offset)
{
    uint32_t scan = 0, length = 0, lastScan = 0, misses = 0;
    int found = 0;
    int32_t position = 0;
    int64_t lastOffset = *offset, lastPosition = lastOffset >= 0 && lastOffset < index->size ? lastOffset : 0;
    while (scan < count) {
        uint32_t oldScore = 0, counted = scan += length;
        while (scan < count) {
            length = LongestMatch(index, result + scan, count - scan, &position);
            for (; counted < scan + length; counted++) oldScore += AgreeAt(index, result, counted, lastOffset);
            if ((length == oldScore && length != 0) || length > oldScore + gain) break;
            misses = length < SHORT_MATCH ? misses + 1 : 0;
            uint32_t step = misses >= MISSES_BEFORE_STRIDE ? SEARCH_STRIDE : 1;
            if (step > count - scan) step = count - scan;
            for (; counted < scan + step; counted++) oldScore += AgreeAt(index, result, counted, lastOffset);
            for (uint32_t i = 0; i < step; i++) oldScore -= AgreeAt(index, result, scan + i, lastOffset);
            scan += step;
        }
        if (length == oldScore && scan != count) continue;
        // Forwards from the last match while more than half the bytes agree.
        uint32_t forward = 0;
        for (int64_t i = 0, agree = 0, best = 0; lastScan + i < scan && lastPosition + i < index->size;) {
            agree += index->bytes[lastPosition + i] == result[lastScan + i];
            i++;
            if (agree * 2 - i > best) best = agree * 2 - i, forward = (uint32_t)i;
        }
        // Backwards from this one.
        uint32_t backward = 0;
        if (scan < count) {
            for (int64_t i = 1, agree = 0, best = 0; scan >= lastScan + i && position >= i; i++) {
                agree += index->bytes[position - i] == result[scan - i];
                if (agree * 2 - i > best) best = agree * 2 - i, backward = (uint32_t)i;
            }
        }
        // Where the two overlap, the split where most bytes agree.
        if (lastScan + forward > scan - backward) {
            uint32_t overlap = lastScan + forward - (scan - backward), split = 0;
            for (int64_t i = 0, score = 0, best = 0; i < overlap; i++) {
                score += index->bytes[lastPosition + forward - overlap + i] == result[lastScan + forward - overlap + i];
                score -= index->bytes[position - backward + i] == result[scan - backward + i];
                if (score > best) best = score, split = (uint32_t)i + 1;
            }
            forward += split - overlap;
            backward -= split;
        }
        if (streams)
            AddEntry(streams, index, result + lastScan, lastPosition, forward, scan - backward - lastScan - forward);
        if (scan == count) break;
        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = (int64_t)position - scan;
        found = 1;
    }
    *offset = lastOffset + count;
    return found;
}

// A thread's zstd context and the room for its segments' streams, and the segment it is on.
struct SegmentEncoder {
    ZSTD_CCtx* context;
    SegmentStreams streams;
    std::vector<unsigned char> plain, other;
    std::vector<int64_t> found;  // the extra's samples' places in the base or the result
    ResultIndex* resultIndex;
    uint64_t segmentStart;              // in the result
    std::vector<unsigned char> repeats;  // the extra's dictionary in the result, where one is found
    uint64_t repeatsOffset;
    int readFailed;
};

// The window of `length` that holds most of the sorted `found`: its start, centred on those
// it holds, into `*start`; how many it holds.
static size_t BestWindow(const std::vector<int64_t>& found, int64_t length, int64_t* start)
{
    size_t best = 0, bestCount = 0;
    for (size_t i = 0, j = 0; j < found.size(); j++) {
        while (found[j] - found[i] >= length) i++;
        if (j + 1 - i > bestCount) best = i, bestCount = j + 1 - i;
    }
    if (bestCount > 0) {
        int64_t first = found[best], last = found[best + bestCount - 1];
        *start = first - (length - (last - first)) / 2;
    }
    return bestCount;
}

// The extra's dictionary: as many of the base's bytes as the format allows, within the
// chunk, where most of the extra's samples (one every DICTIONARY_SAMPLE bytes) are found
// at least DICTIONARY_MATCH long: new bytes that moved from elsewhere in the base, or
// resemble it there. Where none is found, about where the segment copies from (or would,
// where it copies nothing).
static void ChooseDictionary(const BaseIndex* index, const SegmentStreams* streams, uint32_t count,
                             int64_t offset, std::vector<int64_t>* found, DeltaSegmentHeader* header)
{
    const std::vector<unsigned char>& extra = streams->stream[DELTA_EXTRA];
    int64_t length = DELTA_DICTIONARY_LIMIT;
    if (length > index->size) length = index->size;
    found->clear();
    for (size_t at = 0; at < extra.size(); at += DICTIONARY_SAMPLE) {
        int32_t position;
        if (LongestMatch(index, extra.data() + at, (uint32_t)(extra.size() - at), &position) >= DICTIONARY_MATCH)
            found->push_back(position);
    }
    std::sort(found->begin(), found->end());
    uint64_t copied = count - extra.size();
    double centre = copied > 0 ? streams->copiedFrom / (double)copied : (double)offset + count / 2.0;
    int64_t start = (int64_t)centre - length / 2;
    BestWindow(*found, length, &start);
    if (start > index->size - length) start = index->size - length;
    if (start < 0) start = 0;
    header->dictionaryOffset = index->start + (uint64_t)start;
    header->dictionaryLength = (uint32_t)length;
}

// The extra's dictionary in the result before the segment (up to RESULT_GAP before it):
// where most of its samples are found again, read into `encoder->repeats` (left empty
// where none is). 0 when the read failed.
static int ChooseRepeats(SegmentEncoder* encoder)
{
    const std::vector<unsigned char>& extra = encoder->streams.stream[DELTA_EXTRA];
    ResultIndex* index = encoder->resultIndex;
    encoder->repeats.clear();
    if (!index->slots || encoder->segmentStart < (uint64_t)RESULT_GAP + RESULT_KEY) return 1;
    const int64_t end = (int64_t)(encoder->segmentStart - RESULT_GAP);
    std::vector<int64_t>* found = &encoder->found;
    found->clear();
    // A stretch that repeats RESULT_KEY + RESULT_STRIDE bytes or more holds a place indexed.
    for (size_t at = 0; at + RESULT_KEY + RESULT_STRIDE <= extra.size(); at += DICTIONARY_SAMPLE) {
        for (size_t shift = 0; shift < RESULT_STRIDE; shift++) {
            uint32_t place = index->slots[ResultSlot(index, extra.data() + at + shift)];
            if (place != EMPTY_SLOT && (int64_t)place + RESULT_KEY <= end) {
                found->push_back((int64_t)place - (int64_t)shift);
                break;
            }
        }
    }
    std::sort(found->begin(), found->end());
    int64_t length = end < (int64_t)DELTA_DICTIONARY_LIMIT ? end : (int64_t)DELTA_DICTIONARY_LIMIT, start = 0;
    if (BestWindow(*found, length, &start) == 0) return 1;
    if (start > end - length) start = end - length;
    if (start < 0) start = 0;
    encoder->repeats.resize((size_t)length);
    encoder->repeatsOffset = (uint64_t)start;
    std::lock_guard<std::mutex> hold(index->reading);
    return index->result->read(index->result->context, (uint64_t)start, encoder->repeats.data(), (size_t)length);
}

// Compresses each stream after the segment's header in `out`, the extra against `header`'s
// dictionary, or stores it as it is where its frame would be no smaller (an extra stored so
// has no dictionary). 0 without memory.
static int CompressStreams(SegmentEncoder* encoder, const BaseIndex* index, DeltaSegmentHeader* header,
                           std::vector<unsigned char>* out)
{
    out->resize(DELTA_SEGMENT_HEADER_MAX);
    for (int i = 0; i < DELTA_STREAMS; i++) {
        const std::vector<unsigned char>& stream = encoder->streams.stream[i];
        header->length[i] = (uint32_t)stream.size();
        header->size[i] = 0;
        if (stream.empty()) continue;
        size_t at = out->size(), bound = ZSTD_compressBound(stream.size());
        out->resize(at + bound);
        const unsigned char* prefix = index->bytes + (header->dictionaryOffset - index->start);
        if (i == DELTA_EXTRA && header->dictionaryLength > 0 &&
            ZSTD_isError(ZSTD_CCtx_refPrefix(encoder->context, prefix, header->dictionaryLength)))
            return 0;
        size_t size = ZSTD_compress2(encoder->context, out->data() + at, bound, stream.data(), stream.size());
        if (ZSTD_isError(size)) return 0;
        if (i == DELTA_EXTRA && !encoder->repeats.empty()) {
            // Against the result's bytes it repeats, where that comes out smaller.
            encoder->other.resize(bound);
            if (ZSTD_isError(ZSTD_CCtx_refPrefix(encoder->context, encoder->repeats.data(), encoder->repeats.size())))
                return 0;
            size_t other = ZSTD_compress2(encoder->context, encoder->other.data(), bound, stream.data(), stream.size());
            if (ZSTD_isError(other)) return 0;
            if (other < size) {
                memcpy(out->data() + at, encoder->other.data(), other);
                size = other;
                header->dictionaryOffset = encoder->repeatsOffset;
                header->dictionaryLength = (uint32_t)encoder->repeats.size();
                header->dictionaryInResult = 1;
            }
        }
        if (size >= stream.size()) {
            memcpy(out->data() + at, stream.data(), stream.size());
            size = stream.size();
            if (i == DELTA_EXTRA) header->dictionaryOffset = header->dictionaryLength = header->dictionaryInResult = 0;
        }
        out->resize(at + size);
        header->size[i] = (uint32_t)size;
    }
    unsigned char bytes[DELTA_SEGMENT_HEADER_MAX];
    uint32_t headerSize = WriteDeltaSegmentHeader(header, bytes);
    out->erase(out->begin(), out->begin() + (DELTA_SEGMENT_HEADER_MAX - headerSize));
    memcpy(out->data(), bytes, headerSize);
    return 1;
}

static void ClearStreams(SegmentStreams* streams)
{
    for (int i = 0; i < DELTA_STREAMS; i++) streams->stream[i].clear();
    streams->differences[0].clear();
    streams->differences[1].clear();
    streams->position = 0;
    streams->lastEntry = SIZE_MAX;
    streams->copiedFrom = 0;
}

// The bytes of `stream`'s frame, or of the stream stored where that is no larger.
static size_t FrameSize(SegmentEncoder* encoder, const std::vector<unsigned char>& stream)
{
    if (stream.empty()) return 0;
    encoder->other.resize(ZSTD_compressBound(stream.size()));
    size_t size = ZSTD_compress2(encoder->context, encoder->other.data(), encoder->other.size(), stream.data(),
                                 stream.size());
    return ZSTD_isError(size) || size > stream.size() ? stream.size() : size;
}

// The runs and diff streams of the copies' differences, byte by byte or carried, whichever
// frames smaller (1: carried): a moved address differs, carried, by the distance it moved,
// whatever its low bytes, and bytes that are no little-endian numbers differ on their own.
static int CodeDifferences(SegmentEncoder* encoder)
{
    SegmentStreams* streams = &encoder->streams;
    std::vector<unsigned char>* runs = &streams->stream[DELTA_RUNS];
    std::vector<unsigned char>* diff = &streams->stream[DELTA_DIFF];
    CodeRuns(streams->differences[1], runs, diff);
    if (diff->empty()) return 0;  // no byte differs: both are the same zero runs
    const size_t carried = FrameSize(encoder, *runs) + FrameSize(encoder, *diff);
    CodeRuns(streams->differences[0], runs, diff);
    if (FrameSize(encoder, *runs) + FrameSize(encoder, *diff) <= carried) return 0;
    CodeRuns(streams->differences[1], runs, diff);
    return 1;
}

// One way of the segment of `count` result bytes into `out`: matched with `gain` (0: its
// bytes all extra), from `*offset` (which comes back as the last match's). 0 without
// memory; `header` tells what came out, its result length 0 where it broke the format's
// bounds.
static int EncodeWay(SegmentEncoder* encoder, const BaseIndex* index, const unsigned char* result, uint32_t count,
                     uint32_t gain, int64_t* offset, DeltaSegmentHeader* header, std::vector<unsigned char>* out)
{
    SegmentStreams* streams = &encoder->streams;
    const int64_t startOffset = *offset;
    ClearStreams(streams);
    if (gain > 0) MatchSegment(index, result, count, gain, streams, offset);
    else AddEntry(streams, index, result, 0, 0, count);
    *header = {};
    header->carried = CodeDifferences(encoder);
    header->resultLength = count;
    if (!streams->stream[DELTA_EXTRA].empty())
        ChooseDictionary(index, streams, count, startOffset, &encoder->found, header);
    if (!ChooseRepeats(encoder)) return encoder->readFailed = 1, 0;
    uint64_t streamBytes = streams->stream[DELTA_CONTROL].size() + streams->stream[DELTA_RUNS].size() +
                           streams->stream[DELTA_DIFF].size();
    if (streamBytes > 2ull * count + DELTA_STREAM_SLACK) return header->resultLength = 0, 1;
    if (!CompressStreams(encoder, index, header, out)) return 0;
    if (DeltaSegmentFrameBytes(header) > (uint64_t)count + DELTA_STREAM_SLACK) header->resultLength = 0;
    return 1;
}

// What the way just encoded costs: its bytes, and READ_COST for each read of the base the
// updater makes for it. `reads` gets those reads.
static uint64_t WayCost(const SegmentEncoder* encoder, const BaseIndex* index, const DeltaSegmentHeader* header,
                        uint32_t* reads)
{
    const std::vector<unsigned char>& control = encoder->streams.stream[DELTA_CONTROL];
    SegmentReads made = CountSegmentReads(control.data(), (uint32_t)control.size(), index->start + index->size,
                                          header->dictionaryOffset, header->dictionaryLength,
                                          header->dictionaryInResult);
    *reads = made.reads;
    return DeltaSegmentFrameBytes(header) + (uint64_t)READ_COST * made.reads;
}

// The segment of `count` result bytes into `out`, the cheapest of the ways tried (bytes and
// reads, WayCost): matched as bsdiff does; where its entries cost much, matched with longer
// matches only, the rest left to the extra's dictionary, as a text's or a script's new
// version takes best; where it reads the base in many places, with only much longer
// matches; and where it is not already small, its bytes all extra. The next segment starts
// from where the first way's last match left off.
static int EncodeSegment(SegmentEncoder* encoder, const BaseIndex* index, const unsigned char* result,
                         uint32_t count, int64_t* offset, std::vector<unsigned char>* out)
{
    DeltaSegmentHeader header, other;
    int64_t start = *offset, ignored = start;
    if (!EncodeWay(encoder, index, result, count, MATCH_GAIN, offset, &header, out)) return 0;
    uint32_t reads = 0, otherReads = 0;
    uint64_t frames = header.resultLength ? DeltaSegmentFrameBytes(&header) : UINT64_MAX;
    uint64_t cost = header.resultLength ? WayCost(encoder, index, &header, &reads) : UINT64_MAX;
    const int scattered = header.resultLength && reads > LOCAL_READS;
    if (header.resultLength && !scattered && (frames <= count / PLAIN_TRIED_OVER || header.length[DELTA_EXTRA] == 0))
        return 1;
    std::vector<uint32_t> gains;
    if (scattered || header.size[DELTA_CONTROL] >= frames / COSTLY_ENTRIES) gains.push_back(LONG_MATCH_GAIN);
    if (scattered) gains.insert(gains.end(), std::begin(LOCAL_MATCH_GAINS), std::end(LOCAL_MATCH_GAINS));
    gains.push_back(0);
    for (uint32_t gain : gains) {
        ignored = start;
        if (!EncodeWay(encoder, index, result, count, gain, &ignored, &other, &encoder->plain)) return 0;
        if (!other.resultLength) continue;
        uint64_t otherCost = WayCost(encoder, index, &other, &otherReads);
        if (otherCost < cost) {
            out->swap(encoder->plain);
            cost = otherCost;
            header = other;
        }
    }
    return cost != UINT64_MAX;
}

// Segments of a batch, encoded by several threads: each takes the next SEGMENTS_A_THREAD
// segments not taken, and matches them in turn, each from where the one before left off;
// the first from where a scan of the WARM_UP bytes before it leaves off, or where they
// match nothing, of the LONG_WARM_UP bytes before it: a stretch that matches only
// approximately (`libmergedlo.so`'s 1.5 MB table of relative addresses) is then taken on
// from the offset of the match before it.
struct Batch {
    const BaseIndex* index;
    const unsigned char* result;
    uint64_t at;                            // of `result` in the whole result
    uint32_t count, before, segmentLength;  // `before`: bytes readable before `result`
    uint64_t segments;
    std::vector<unsigned char>* out;
    std::atomic<uint64_t> next;
    std::atomic<int> failed;
};

static void EncodeBatchSegments(Batch* batch, SegmentEncoder* encoder)
{
    for (uint64_t first; (first = batch->next.fetch_add(SEGMENTS_A_THREAD)) < batch->segments && !batch->failed;) {
        uint64_t start = first * batch->segmentLength;
        uint32_t warm = (uint32_t)Least(start + batch->before, WARM_UP);
        int64_t offset = 0;
        if (!MatchSegment(batch->index, batch->result + start - warm, warm, MATCH_GAIN, NULL, &offset)) {
            warm = (uint32_t)Least(start + batch->before, LONG_WARM_UP);
            offset = 0;
            MatchSegment(batch->index, batch->result + start - warm, warm, MATCH_GAIN, NULL, &offset);
        }
        for (uint64_t k = first; k < first + SEGMENTS_A_THREAD && k < batch->segments; k++) {
            start = k * batch->segmentLength;
            encoder->segmentStart = batch->at + start;
            uint32_t count = batch->count - start < batch->segmentLength ? (uint32_t)(batch->count - start)
                                                                          : batch->segmentLength;
            if (!EncodeSegment(encoder, batch->index, batch->result + start, count, &offset, &batch->out[k]))
                batch->failed = 1;
        }
    }
}

static void FreeIndex(BaseIndex* index, unsigned char* chunk)
{
    free(index->suffixes);
    free(chunk);
    index->suffixes = NULL;
}

// Reads the chunk at `start` and sorts its suffixes. 0 with the result's reason.
static EncodeResult LoadIndex(const EncoderInput* base, const ChunkPlan* plan, uint64_t k,
                              BaseIndex* index, unsigned char** chunk)
{
    index->start = ChunkStart(plan, k);
    index->size = (int32_t)plan->length;
    *chunk = (unsigned char*)malloc(plan->length + 1);
    index->suffixes = (int32_t*)malloc(((size_t)plan->length + 1) * sizeof(int32_t));
    index->bytes = *chunk;
    if (!*chunk || !index->suffixes) return ENCODE_NO_MEMORY;
    if (plan->length > 0 && !base->read(base->context, index->start, *chunk, (size_t)plan->length))
        return ENCODE_READ_FAILED;
    if (plan->length > 0 && divsufsort(*chunk, index->suffixes, index->size) != 0) return ENCODE_NO_MEMORY;
    return ENCODE_DONE;
}

static void EndEncoders(std::vector<SegmentEncoder>* encoders)
{
    for (SegmentEncoder& encoder : *encoders) ZSTD_freeCCtx(encoder.context);
}

// Encodes the result's segments batch by batch, each against its chunk of the base.
static EncodeResult EncodeBatches(const EncoderInput* base, const EncoderInput* result,
                                  const DeltaEncoderSettings* settings, const EncoderOutput* body,
                                  std::vector<SegmentEncoder>* encoders, uint64_t* bodySize)
{
    ChunkPlan plan = PlanChunks(base->size, settings->baseChunk);
    uint64_t segmentsABatch = (uint64_t)encoders->size() * SEGMENTS_A_THREAD;
    uint64_t batchBytes = segmentsABatch * settings->segmentLength;
    std::vector<unsigned char> bytes;
    std::vector<std::vector<unsigned char>> out(segmentsABatch);
    BaseIndex index = {0, NULL, 0, NULL};
    unsigned char* chunk = NULL;
    uint64_t loaded = UINT64_MAX;
    EncodeResult outcome = ENCODE_DONE;
    *bodySize = 0;
    for (uint64_t done = 0; outcome == ENCODE_DONE && done < result->size;) {
        // The segments that follow, as many as make a batch and take the same chunk.
        uint64_t k = ChunkFor(&plan, done + settings->segmentLength / 2, result->size), count = 0;
        while (count < batchBytes && done + count < result->size &&
               ChunkFor(&plan, done + count + settings->segmentLength / 2, result->size) == k)
            count += settings->segmentLength;
        if (count > result->size - done) count = result->size - done;
        if (k != loaded) {
            FreeIndex(&index, chunk);
            outcome = LoadIndex(base, &plan, k, &index, &chunk);
            loaded = k;
            if (outcome != ENCODE_DONE) break;
        }
        uint32_t before = (uint32_t)Least(done, LONG_WARM_UP);
        bytes.resize((size_t)(before + count));
        if (!result->read(result->context, done - before, bytes.data(), (size_t)(before + count))) {
            outcome = ENCODE_READ_FAILED;
            break;
        }
        Batch batch;
        batch.index = &index;
        batch.result = bytes.data() + before;
        batch.at = done;
        batch.count = (uint32_t)count;
        batch.before = before;
        batch.segmentLength = settings->segmentLength;
        batch.segments = (count + settings->segmentLength - 1) / settings->segmentLength;
        batch.out = out.data();
        batch.next = 0;
        batch.failed = 0;
        std::vector<std::thread> threads;
        for (size_t t = 1; t < encoders->size() && t < batch.segments; t++)
            threads.emplace_back(EncodeBatchSegments, &batch, &(*encoders)[t]);
        EncodeBatchSegments(&batch, &(*encoders)[0]);
        for (std::thread& thread : threads) thread.join();
        if (batch.failed) outcome = ENCODE_NO_MEMORY;
        for (const SegmentEncoder& encoder : *encoders)
            if (encoder.readFailed) outcome = ENCODE_READ_FAILED;
        for (uint64_t s = 0; outcome == ENCODE_DONE && s < batch.segments; s++) {
            if (!body->write(body->context, out[s].data(), out[s].size())) outcome = ENCODE_WRITE_FAILED;
            *bodySize += out[s].size();
        }
        done += count;
    }
    FreeIndex(&index, chunk);
    return outcome;
}

EncodeResult EncodeDeltaBody(const EncoderInput* base, const EncoderInput* result,
                             const DeltaEncoderSettings* settings, const EncoderOutput* body,
                             uint64_t* bodySize)
{
    std::vector<SegmentEncoder> encoders(settings->threads > 0 ? settings->threads : 1);
    ResultIndex repeats;
    EncodeResult indexed = IndexResult(result, &repeats);
    int ok = 1;
    for (SegmentEncoder& encoder : encoders) {
        encoder.resultIndex = &repeats;
        encoder.readFailed = 0;
        encoder.context = ZSTD_createCCtx();
        ok = ok && encoder.context &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(encoder.context, ZSTD_c_compressionLevel, settings->level)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(encoder.context, ZSTD_c_contentSizeFlag, 1));
    }
    EncodeResult outcome = indexed != ENCODE_DONE ? indexed
                           : ok ? EncodeBatches(base, result, settings, body, &encoders, bodySize)
                                : ENCODE_NO_MEMORY;
    EndEncoders(&encoders);
    free(repeats.slots);
    return outcome;
}

struct BytesInput {
    const unsigned char* bytes;
};

static int ReadBytes(void* context, uint64_t offset, void* buffer, size_t count)
{
    memcpy(buffer, ((BytesInput*)context)->bytes + offset, count);
    return 1;
}

EncodeResult EncodeDeltaBytes(const unsigned char* base, uint64_t baseSize, const unsigned char* result,
                              uint64_t resultSize, const DeltaEncoderSettings* settings,
                              const EncoderOutput* body, uint64_t* bodySize)
{
    BytesInput baseBytes = {base}, resultBytes = {result};
    EncoderInput baseInput = {ReadBytes, &baseBytes, baseSize};
    EncoderInput resultInput = {ReadBytes, &resultBytes, resultSize};
    return EncodeDeltaBody(&baseInput, &resultInput, settings, body, bodySize);
}

struct FileInput {
    FILE* file;
};

static int ReadFileAt(void* context, uint64_t offset, void* buffer, size_t count)
{
    FILE* file = ((FileInput*)context)->file;
    return SeekFile(file, offset) && fread(buffer, 1, count, file) == count;
}

EncodeResult EncodeDeltaFiles(FILE* base, uint64_t baseSize, FILE* result, uint64_t resultSize,
                              const DeltaEncoderSettings* settings, const EncoderOutput* body,
                              uint64_t* bodySize)
{
    FileInput baseFile = {base}, resultFile = {result};
    EncoderInput baseInput = {ReadFileAt, &baseFile, baseSize};
    EncoderInput resultInput = {ReadFileAt, &resultFile, resultSize};
    return EncodeDeltaBody(&baseInput, &resultInput, settings, body, bodySize);
}
