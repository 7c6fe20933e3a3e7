#include "delta_decoder.h"

#include <stdlib.h>
#include <string.h>

// The frame header's window is read with zstd's own parser (ZSTD_getFrameHeader).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

enum {
    MEMORY_PAGE = 4096,  // the smallest page of the systems it runs on
    // A decoder reads the base into room of this size: the entries of a rebuilt program's
    // 256 KiB segment copy from a stretch of the base a little longer than the segment, in
    // order, so that one or two reads serve them all; longer copies are read in pieces of
    // it; and it holds the extra's dictionary.
    BASE_ROOM = DELTA_DICTIONARY_LIMIT,
    // A segment whose copies come from a few places of the base, each read once: the places
    // its entries copy from, merged where less than PLAN_GAP apart, when they are at most
    // PLAN_PLACES and fit the base room together.
    PLAN_PLACES = 256,
    PLAN_GAP = 16 << 10,
    // A copy this long that the room does not hold is read straight into its place in the
    // result, by a read of its own: a pass over its bytes fewer than through the room, and
    // the read costs little beside so many bytes.
    STRAIGHT_READ = 64 << 10
};

// A stretch of the base a segment copies from, and where the base room holds it.
struct BasePlace {
    uint64_t from, to;
    uint32_t room;
};

// The places a segment's short copies come from, merged where less than PLAN_GAP apart,
// sorted. `fits` when they are at most PLAN_PLACES and fit the base room together; `inside`
// while every copy lies in [insideFrom, insideTo), bytes already held.
struct BasePlan {
    BasePlace places[PLAN_PLACES];
    int count, fits, inside;
    uint64_t bytes;
    uint32_t shortCopies, longCopies;
};

struct Cursor {
    const unsigned char* at;
    const unsigned char* end;
};

static int ReadNumber(Cursor* cursor, uint64_t* value)
{
    return ReadDeltaNumber(&cursor->at, cursor->end, value);
}

// One control entry, its seek done: where in the base its copy starts.
struct ControlEntry {
    uint64_t position;
    uint32_t copy, extra;
};

// Reads the entry at `control` and moves `position` (the base position the entry seeks
// from) to the end of its copy. 0 when it seeks or copies past the base, or makes no byte or
// more than a segment's.
static int ReadControlEntry(Cursor* control, uint64_t* position, uint64_t baseSize, ControlEntry* entry)
{
    uint64_t seek, copy, extra;
    if (!ReadNumber(control, &seek) || !ReadNumber(control, &copy) || !ReadNumber(control, &extra)) return 0;
    uint64_t distance = (seek >> 1) ^ (0 - (seek & 1));  // zigzag: 0, -1, 1, -2...
    uint64_t at = *position + distance;                   // wraps below 0 to past the base
    if (at > baseSize || copy > baseSize - at || copy > DELTA_SEGMENT_LIMIT || extra > DELTA_SEGMENT_LIMIT ||
        copy + extra == 0)
        return 0;
    entry->position = at;
    entry->copy = (uint32_t)copy;
    entry->extra = (uint32_t)extra;
    *position = at + copy;
    return 1;
}

// Room that grows to what a segment needs, within the format's bounds.
struct Room {
    unsigned char* bytes;
    uint32_t capacity;
};

static int MakeRoom(Room* room, uint32_t size)
{
    if (size <= room->capacity) return 1;
    free(room->bytes);
    room->bytes = (unsigned char*)malloc(size);
    room->capacity = room->bytes ? size : 0;
    return room->bytes != NULL;
}

static void WriteEachPage(const Room* room)
{
    for (uint32_t at = 0; at < room->capacity; at += MEMORY_PAGE) room->bytes[at] = 0;
}

// The state of a segment's runs: the zero and literal bytes left of the pair being applied,
// and, where the differences are carried, the carry into the next byte of the entry's copy.
struct Runs {
    Cursor runs, diff;
    uint64_t zeros, literals;
    int carried, carry;
};

// Adds carried differences to `count` bytes, the carry in `*carry` going on through them;
// a null `differences` adds none (the carry alone, into bytes the same as the base's, while
// it overflows). The carry is kept apart from the bytes, which could alias it.
static void AddCarried(unsigned char* bytes, const unsigned char* differences, uint32_t count, int* carry)
{
    int c = *carry;
    for (uint32_t i = 0; i < count && (differences || c != 0); i++) {
        const int sum = bytes[i] + (differences ? (signed char)differences[i] : 0) + c;
        c = sum < 0 ? -1 : sum > 0xFF ? 1 : 0;
        bytes[i] = (unsigned char)sum;
    }
    *carry = c;
}

// Adds the runs' differences to `count` bytes copied from the base at `bytes`. 0 when the
// runs or the diff end before them, or a pair makes no byte.
static int ApplyRuns(Runs* runs, unsigned char* bytes, uint32_t count)
{
    while (count > 0) {
        if (runs->zeros == 0 && runs->literals == 0) {
            if (!ReadNumber(&runs->runs, &runs->zeros) || !ReadNumber(&runs->runs, &runs->literals) ||
                (runs->zeros == 0 && runs->literals == 0))
                return 0;
        }
        uint32_t same = runs->zeros < count ? (uint32_t)runs->zeros : count;
        if (runs->carry != 0) AddCarried(bytes, NULL, same, &runs->carry);
        runs->zeros -= same;
        bytes += same;
        count -= same;
        uint32_t literal = runs->literals < count ? (uint32_t)runs->literals : count;
        if ((uint64_t)(runs->diff.end - runs->diff.at) < literal) return 0;
        if (runs->carried)
            AddCarried(bytes, runs->diff.at, literal, &runs->carry);
        else
            for (uint32_t i = 0; i < literal; i++) bytes[i] = (unsigned char)(bytes[i] + runs->diff.at[i]);
        runs->diff.at += literal;
        runs->literals -= literal;
        bytes += literal;
        count -= literal;
    }
    return 1;
}

struct SegmentDecoder {
    const DeltaInput* body;  // the caller's, which may refill them between segments
    const DeltaInput* base;
    const DeltaInput* result;
    ZSTD_DCtx* zstd;
    // The extra's frames have a context of their own: zstd takes a dictionary that ends
    // elsewhere than its last frame's for one not in the cache, and decodes the frame's first
    // block with its prefetching decoder, the slower in a 32-bit exe (the control, runs and
    // diff between two extras had reset the context each time): Chromium's new version took
    // 360 ms on one thread so, 320 with a context of its own.
    ZSTD_DCtx* extraZstd;
    // The base's room, then the result's: the extra's dictionary is read to the base room's
    // end and the extra decompressed at the result's start, so that zstd finds it the frame's
    // own prefix, where a match is copied inline (one into a dictionary elsewhere is a call to
    // memmove, which took a third of a new version's decoding under Wine); the extra then
    // moves to the result's end by one memmove.
    Room window;
    unsigned char* resultRoom;  // BASE_ROOM into the window
    Room streams, frames;
    uint64_t loadedFrom, loadedTo;  // the base's bytes in the base room, for the segment being decoded
    const unsigned char* loaded;    // where the byte at loadedFrom is held
    BasePlan plan;                  // or, when `planned`, the places of the plan
    int planned;
    DeltaCounts counts;
};

SegmentNeeds PackerSegmentNeeds(void)
{
    // Most real deltas have somewhere a segment of new bytes (its frames as long as its
    // result) and one of copies that differ in many places (its diff as long).
    SegmentNeeds needs = {DELTA_SEGMENT_LENGTH, DELTA_SEGMENT_LENGTH + DELTA_STREAM_SLACK,
                          DELTA_SEGMENT_LENGTH + DELTA_STREAM_SLACK};
    return needs;
}

uint32_t SegmentDecoderMemory(const SegmentNeeds* needs)
{
    return (uint32_t)(sizeof(SegmentDecoder) + 2 * ZSTD_estimateDCtxSize()) + needs->result + BASE_ROOM + needs->streams +
           needs->frames;
}

// Room for a segment of these needs. 0 when there is no memory for it.
static int MakeRoomFor(SegmentDecoder* decoder, const SegmentNeeds* needs)
{
    if (!MakeRoom(&decoder->window, BASE_ROOM + needs->result)) return 0;
    decoder->resultRoom = decoder->window.bytes + BASE_ROOM;
    return MakeRoom(&decoder->streams, needs->streams) && MakeRoom(&decoder->frames, needs->frames);
}

SegmentDecoder* StartSegmentDecoder(const DeltaInput* body, const DeltaInput* base, const DeltaInput* result,
                                    const SegmentNeeds* needs)
{
    SegmentDecoder* decoder = (SegmentDecoder*)calloc(1, sizeof(SegmentDecoder));
    if (!decoder) return NULL;
    decoder->body = body;
    decoder->base = base;
    decoder->result = result;
    decoder->zstd = ZSTD_createDCtx();
    decoder->extraZstd = ZSTD_createDCtx();
    if (!decoder->zstd || ZSTD_isError(ZSTD_DCtx_setParameter(decoder->zstd, ZSTD_d_windowLogMax, DELTA_WINDOW_LOG_MAX)) ||
        !decoder->extraZstd || ZSTD_isError(ZSTD_DCtx_setParameter(decoder->extraZstd, ZSTD_d_windowLogMax, DELTA_WINDOW_LOG_MAX)) ||
        !MakeRoomFor(decoder, needs)) {
        EndSegmentDecoder(decoder);
        return NULL;
    }
    return decoder;
}

void PrefaultSegmentDecoder(SegmentDecoder* decoder)
{
    WriteEachPage(&decoder->window);
    WriteEachPage(&decoder->streams);
    WriteEachPage(&decoder->frames);
}

void EndSegmentDecoder(SegmentDecoder* decoder)
{
    if (!decoder) return;
    ZSTD_freeDCtx(decoder->zstd);
    ZSTD_freeDCtx(decoder->extraZstd);
    free(decoder->window.bytes);
    free(decoder->streams.bytes);
    free(decoder->frames.bytes);
    free(decoder);
}

// Decompresses one stream's bytes into `length` bytes at `into`: 1 when they are stored as
// they are (as many as `length`), or are one whole zstd frame, of a window the decoder
// takes, that says and gives exactly `length`.
static int DecompressStream(ZSTD_DCtx* zstd, unsigned char* into, uint32_t length, const unsigned char* frame,
                            uint32_t size)
{
    if (size == length) {
        memmove(into, frame, length);
        return 1;
    }
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, size) != 0 || header.frameType != ZSTD_frame ||
        header.frameContentSize != length || header.windowSize > (1ull << DELTA_WINDOW_LOG_MAX) ||
        ZSTD_findFrameCompressedSize(frame, size) != size)
        return 0;
    size_t made = ZSTD_decompressDCtx(zstd, into, length, frame, size);
    return !ZSTD_isError(made) && made == length;
}

// Reads into the base's room the bytes from `entry`'s position on, and those of the entries
// after it (from `ahead`, the base position at `entry`'s end) that lie in the room's reach
// from there: 0 when the read fails.
static DecodeResult LoadBase(SegmentDecoder* decoder, const ControlEntry* entry, Cursor ahead, uint64_t aheadPosition)
{
    const uint64_t from = entry->position, reach = from + BASE_ROOM;
    uint64_t to = from + entry->copy < reach ? from + entry->copy : reach;
    ControlEntry next;
    while (ReadControlEntry(&ahead, &aheadPosition, decoder->base->size, &next)) {
        if (next.copy == 0) continue;
        if (next.position < from || next.position + next.copy > reach) break;
        if (next.position + next.copy > to) to = next.position + next.copy;
    }
    decoder->loadedFrom = decoder->loadedTo = 0;
    if (!decoder->base->read(decoder->base->context, from, decoder->window.bytes, (uint32_t)(to - from)))
        return DECODE_READ_FAILED;
    decoder->loaded = decoder->window.bytes;
    decoder->loadedFrom = from;
    decoder->loadedTo = to;
    return DECODE_DONE;
}

static int IsLoaded(const SegmentDecoder* decoder, const ControlEntry* entry)
{
    return entry->position >= decoder->loadedFrom && entry->position + entry->copy <= decoder->loadedTo;
}

// Adds [from, to) to the places, sorted and apart by PLAN_GAP at least. 0 when they would
// be more than PLAN_PLACES.
static int AddPlace(BasePlan* plan, uint64_t from, uint64_t to)
{
    BasePlace* places = plan->places;
    int count = plan->count, first = 0, beyond = count;
    while (first < beyond) {  // the first place that does not end a gap before `from`
        int middle = (first + beyond) / 2;
        if (places[middle].to + PLAN_GAP < from) first = middle + 1;
        else beyond = middle;
    }
    int last = first;
    while (last < count && places[last].from <= to + PLAN_GAP) last++;
    if (last > first) {  // merged with places[first .. last - 1]
        if (places[first].from < from) from = places[first].from;
        if (places[last - 1].to > to) to = places[last - 1].to;
    } else if (count == PLAN_PLACES) {
        return 0;
    }
    memmove(&places[first + 1], &places[last], (count - last) * sizeof *places);
    places[first].from = from;
    places[first].to = to;
    plan->count = count - (last - first) + 1;
    return 1;
}

// Plans the reads of a segment's entries (`control`): the places of its short copies, each
// given its room; its long copies, read straight into place, counted apart. Entries that
// do not read (or lie) end the plan: the decoding refuses them later.
static void PlanPlaces(BasePlan* plan, Cursor control, uint64_t baseSize, uint64_t insideFrom, uint64_t insideTo)
{
    plan->count = plan->shortCopies = plan->longCopies = 0;
    plan->fits = plan->inside = 1;
    plan->bytes = 0;
    uint64_t position = 0;
    ControlEntry entry;
    while (control.at < control.end && ReadControlEntry(&control, &position, baseSize, &entry)) {
        if (entry.copy == 0) continue;
        if (entry.copy >= STRAIGHT_READ) {
            plan->longCopies++;
            continue;
        }
        plan->shortCopies++;
        plan->inside = plan->inside && entry.position >= insideFrom && entry.position + entry.copy <= insideTo;
        if (plan->fits && !AddPlace(plan, entry.position, entry.position + entry.copy)) plan->fits = 0;
    }
    for (int i = 0; plan->fits && i < plan->count; i++) {
        plan->places[i].room = (uint32_t)plan->bytes;
        plan->bytes += plan->places[i].to - plan->places[i].from;
    }
    plan->fits = plan->fits && plan->bytes <= BASE_ROOM;
}

SegmentReads CountSegmentReads(const unsigned char* control, uint32_t length, uint64_t baseSize,
                               uint64_t dictionaryOffset, uint32_t dictionaryLength, int dictionaryInResult)
{
    BasePlan plan;
    Cursor cursor = {control, control + length};
    // A dictionary of the result holds none of the base's bytes for the entries.
    const uint64_t held = dictionaryInResult ? 0 : dictionaryLength;
    PlanPlaces(&plan, cursor, baseSize, dictionaryOffset, dictionaryOffset + held);
    SegmentReads reads = {plan.longCopies + (dictionaryLength > 0 ? 1u : 0u), dictionaryLength};
    if (held > 0 && plan.inside) return reads;
    reads.reads += plan.fits ? (uint32_t)plan.count : plan.shortCopies;
    reads.bytes += plan.fits ? plan.bytes : 0;
    return reads;
}

// Reads the planned places of the segment's entries into the room, each once, unless they
// all lie in the bytes it holds already (the dictionary) or do not fit it.
static DecodeResult PlanBaseReads(SegmentDecoder* decoder, Cursor control)
{
    BasePlan* plan = &decoder->plan;
    decoder->planned = 0;
    PlanPlaces(plan, control, decoder->base->size, decoder->loadedFrom, decoder->loadedTo);
    if (!plan->fits || plan->inside || plan->count == 0) return DECODE_DONE;
    decoder->loadedFrom = decoder->loadedTo = 0;
    for (int i = 0; i < plan->count; i++) {
        const BasePlace* place = &plan->places[i];
        if (!decoder->base->read(decoder->base->context, place->from, decoder->window.bytes + place->room,
                                 (uint32_t)(place->to - place->from)))
            return DECODE_READ_FAILED;
    }
    decoder->planned = 1;
    return DECODE_DONE;
}

// The planned place that holds [position, position + count): one does.
static const unsigned char* PlannedBytes(const SegmentDecoder* decoder, uint64_t position)
{
    const BasePlan* plan = &decoder->plan;
    int low = 0, high = plan->count - 1;
    while (low < high) {
        int middle = (low + high + 1) / 2;
        if (plan->places[middle].from <= position) low = middle;
        else high = middle - 1;
    }
    const BasePlace* place = &plan->places[low];
    return decoder->window.bytes + place->room + (position - place->from);
}

// Makes `entry`'s copied bytes at `into`: the base's, read straight into place, from the
// planned places or read where the room does not hold them yet, plus the runs' differences.
static DecodeResult CopyFromBase(SegmentDecoder* decoder, ControlEntry entry, const Cursor* control,
                                 uint64_t position, Runs* runs, unsigned char* into)
{
    if (entry.copy >= STRAIGHT_READ && !IsLoaded(decoder, &entry)) {
        if (!decoder->base->read(decoder->base->context, entry.position, into, entry.copy)) return DECODE_READ_FAILED;
        return ApplyRuns(runs, into, entry.copy) ? DECODE_DONE : DECODE_MALFORMED;
    }
    if (decoder->planned) {
        memcpy(into, PlannedBytes(decoder, entry.position), entry.copy);
        return ApplyRuns(runs, into, entry.copy) ? DECODE_DONE : DECODE_MALFORMED;
    }
    while (entry.copy > 0) {
        if (entry.position < decoder->loadedFrom || entry.position >= decoder->loadedTo) {
            DecodeResult loaded = LoadBase(decoder, &entry, *control, position);
            if (loaded != DECODE_DONE) return loaded;
        }
        uint64_t held = decoder->loadedTo - entry.position;
        uint32_t count = held < entry.copy ? (uint32_t)held : entry.copy;
        memcpy(into, decoder->loaded + (entry.position - decoder->loadedFrom), count);
        if (!ApplyRuns(runs, into, count)) return DECODE_MALFORMED;
        into += count;
        entry.position += count;
        entry.copy -= count;
    }
    return DECODE_DONE;
}

// Runs a decompressed segment's control entries. The extra bytes stand at the end of the
// result's room: each entry's bytes go before those it has not yet used (what is copied
// never passes the room the extra bytes leave), so the extra needs no room of its own.
static DecodeResult RunEntries(SegmentDecoder* decoder, const DeltaSegmentHeader* header, Cursor control, Runs* runs)
{
    unsigned char* result = decoder->resultRoom;
    const uint32_t extraBytes = header->length[DELTA_EXTRA], copyBytes = header->resultLength - extraBytes;
    uint32_t copied = 0, extraUsed = 0;
    uint64_t position = 0;
    ControlEntry entry;
    DecodeResult planned = PlanBaseReads(decoder, control);
    if (planned != DECODE_DONE) return planned;
    while (control.at < control.end) {
        if (!ReadControlEntry(&control, &position, decoder->base->size, &entry) ||
            entry.copy > copyBytes - copied || entry.extra > extraBytes - extraUsed)
            return DECODE_MALFORMED;
        runs->carry = 0;  // each entry's copy carries on its own
        DecodeResult made = CopyFromBase(decoder, entry, &control, position, runs, result + copied + extraUsed);
        if (made != DECODE_DONE) return made;
        copied += entry.copy;
        memmove(result + copied + extraUsed, result + copyBytes + extraUsed, entry.extra);
        extraUsed += entry.extra;
        decoder->counts.entries++;
    }
    int whole = copied == copyBytes && extraUsed == extraBytes && runs->runs.at == runs->runs.end &&
                runs->zeros == 0 && runs->literals == 0 && runs->diff.at == runs->diff.end;
    return whole ? DECODE_DONE : DECODE_MALFORMED;
}

// Reads the extra's dictionary into the base's room and makes it the prefix of the next
// frame the decoder decompresses; one of the base's, the entries may then copy from too.
static DecodeResult LoadDictionary(SegmentDecoder* decoder, const DeltaSegment* segment)
{
    const DeltaSegmentHeader* header = &segment->header;
    const uint64_t from = header->dictionaryOffset, length = header->dictionaryLength;
    const int inResult = header->dictionaryInResult;
    const DeltaInput* input = inResult ? decoder->result : decoder->base;
    const uint64_t end = inResult ? segment->start : input->size;
    if (from > end || length > end - from) return DECODE_MALFORMED;
    unsigned char* at = decoder->resultRoom - length;
    if (!input->read(input->context, from, at, (uint32_t)length)) return DECODE_READ_FAILED;
    if (!inResult) {
        decoder->loaded = at;
        decoder->loadedFrom = from;
        decoder->loadedTo = from + length;
    }
    return ZSTD_isError(ZSTD_DCtx_refPrefix(decoder->extraZstd, at, length)) ? DECODE_NO_MEMORY : DECODE_DONE;
}

// Reads the segment's frames and decompresses its streams: the control, runs and diff one
// after another in the streams' room, the extra at the end of the result's (by way of its
// start, after its dictionary).
static DecodeResult DecompressSegment(SegmentDecoder* decoder, const DeltaSegment* segment)
{
    const DeltaSegmentHeader* header = &segment->header;
    const uint64_t frameBytes = DeltaSegmentFrameBytes(header);
    if (frameBytes > 0 &&
        !decoder->body->read(decoder->body->context, segment->frames, decoder->frames.bytes, (uint32_t)frameBytes))
        return DECODE_READ_FAILED;
    const unsigned char* frame = decoder->frames.bytes;
    unsigned char* stream = decoder->streams.bytes;
    unsigned char* const extraEnd = decoder->resultRoom + header->resultLength;
    const uint32_t extraBytes = header->length[DELTA_EXTRA];
    for (int i = 0; i < DELTA_STREAMS; i++) {
        unsigned char* into = i == DELTA_EXTRA ? extraEnd - extraBytes : stream;
        if (i == DELTA_EXTRA && header->dictionaryLength > 0) {
            DecodeResult loaded = LoadDictionary(decoder, segment);
            if (loaded != DECODE_DONE) return loaded;
            into = decoder->resultRoom;
        }
        ZSTD_DCtx* zstd = i == DELTA_EXTRA ? decoder->extraZstd : decoder->zstd;
        if (!DecompressStream(zstd, into, header->length[i], frame, header->size[i])) return DECODE_MALFORMED;
        frame += header->size[i];
        if (i != DELTA_EXTRA) stream += header->length[i];
    }
    if (header->dictionaryLength > 0 && extraBytes < header->resultLength)
        memmove(extraEnd - extraBytes, decoder->resultRoom, extraBytes);
    return DECODE_DONE;
}

static SegmentNeeds NeedsOf(const DeltaSegmentHeader* header)
{
    SegmentNeeds needs = {header->resultLength,
                          header->length[DELTA_CONTROL] + header->length[DELTA_RUNS] + header->length[DELTA_DIFF],
                          (uint32_t)DeltaSegmentFrameBytes(header)};
    return needs;
}

DecodeResult DecodeDeltaSegment(SegmentDecoder* decoder, const DeltaSegment* segment, const unsigned char** result)
{
    const DeltaSegmentHeader* header = &segment->header;
    SegmentNeeds needs = NeedsOf(header);
    // Nothing of the base is kept from the segment before: its inputs may since have been
    // refilled with another delta's.
    decoder->loadedFrom = decoder->loadedTo = 0;
    if (!MakeRoomFor(decoder, &needs)) return DECODE_NO_MEMORY;
    DecodeResult made = DecompressSegment(decoder, segment);
    if (made != DECODE_DONE) return made;
    const unsigned char* streams = decoder->streams.bytes;
    const uint32_t controlEnd = header->length[DELTA_CONTROL], runsEnd = controlEnd + header->length[DELTA_RUNS];
    Cursor control = {streams, streams + controlEnd};
    Runs runs = {{streams + controlEnd, streams + runsEnd},
                 {streams + runsEnd, streams + runsEnd + header->length[DELTA_DIFF]}, 0, 0, header->carried, 0};
    made = RunEntries(decoder, header, control, &runs);
    if (made != DECODE_DONE) return made;
    DeltaCounts* counts = &decoder->counts;
    counts->segments++;
    counts->extraBytes += header->length[DELTA_EXTRA];
    counts->copyBytes += header->resultLength - header->length[DELTA_EXTRA];
    counts->literalBytes += header->length[DELTA_DIFF];
    for (int i = 0; i < DELTA_STREAMS; i++) counts->frameBytes[i] += header->size[i];
    *result = decoder->resultRoom;
    return DECODE_DONE;
}

void AddSegmentDecoderCounts(const SegmentDecoder* decoder, DeltaCounts* counts)
{
    counts->segments += decoder->counts.segments;
    counts->entries += decoder->counts.entries;
    counts->copyBytes += decoder->counts.copyBytes;
    counts->literalBytes += decoder->counts.literalBytes;
    counts->extraBytes += decoder->counts.extraBytes;
    for (int i = 0; i < DELTA_STREAMS; i++) counts->frameBytes[i] += decoder->counts.frameBytes[i];
}

// A scan through, before any segment is decoded, reads the whole body in order, SCAN_WINDOW
// bytes at a time: with the page cache cold, a read of each header where it lies waited for
// the disk about once a header (Chromium's 1133 segments, 55 KiB apart: 40 to 45 ms, where
// the entry's 78 MB read in order take about 12), and read in order the entry is in the
// cache for the decoders. Warm, it copies more than the headers (78 MB: a few ms) in far
// fewer calls. The scan that gives the segments out, after it, reads each header alone.
enum { SCAN_WINDOW = 256 << 10 };

struct DeltaScan {
    DeltaInput body;
    uint64_t resultSize;
    uint64_t offset, made;  // the next header's place in the body; the result bytes before it
    DecodeResult result;
    unsigned char* window;  // null: each header read where it lies
    uint64_t windowFrom;
    uint32_t windowLength;
};

DeltaScan* StartDeltaScan(const DeltaInput* body, uint64_t resultSize)
{
    DeltaScan* scan = (DeltaScan*)calloc(1, sizeof(DeltaScan));
    if (!scan) return NULL;
    scan->body = *body;
    scan->resultSize = resultSize;
    scan->result = DECODE_DONE;
    return scan;
}

// A scan that reads the body through a window (see SCAN_WINDOW).
static DeltaScan* StartScanThrough(const DeltaInput* body, uint64_t resultSize)
{
    DeltaScan* scan = StartDeltaScan(body, resultSize);
    if (scan && !(scan->window = (unsigned char*)malloc(SCAN_WINDOW))) {
        free(scan);
        return NULL;
    }
    return scan;
}

// The `count` bytes at `offset` of the body: through the window, read on in order to hold
// them (a header that the window's end cut is read again whole), or read where they lie.
// Null when a read fails.
static const unsigned char* ScanBytes(DeltaScan* scan, uint64_t offset, uint32_t count, unsigned char* bytes)
{
    if (!scan->window) return scan->body.read(scan->body.context, offset, bytes, count) ? bytes : NULL;
    while (offset < scan->windowFrom || offset + count > scan->windowFrom + scan->windowLength) {
        const uint64_t end = scan->windowFrom + scan->windowLength;
        const uint64_t from = offset >= end ? end : offset;
        const uint64_t left = scan->body.size - from;
        const uint32_t length = left < SCAN_WINDOW ? (uint32_t)left : (uint32_t)SCAN_WINDOW;
        if (!scan->body.read(scan->body.context, from, scan->window, length)) return NULL;
        scan->windowFrom = from;
        scan->windowLength = length;
    }
    return scan->window + (offset - scan->windowFrom);
}

static int RefuseScan(DeltaScan* scan, DecodeResult result)
{
    scan->result = result;
    return 0;
}

int NextDeltaSegment(DeltaScan* scan, DeltaSegment* segment)
{
    if (scan->result != DECODE_DONE) return 0;
    const uint64_t left = scan->body.size - scan->offset;
    if (left == 0) return scan->made == scan->resultSize ? 0 : RefuseScan(scan, DECODE_MALFORMED);
    unsigned char buffer[DELTA_SEGMENT_HEADER_MAX];
    const uint32_t count = left < DELTA_SEGMENT_HEADER_MAX ? (uint32_t)left : (uint32_t)DELTA_SEGMENT_HEADER_MAX;
    uint32_t headerSize;
    const unsigned char* bytes = ScanBytes(scan, scan->offset, count, buffer);
    if (!bytes) return RefuseScan(scan, DECODE_READ_FAILED);
    if (!ReadDeltaSegmentHeader(bytes, count, &segment->header, &headerSize) ||
        DeltaSegmentFrameBytes(&segment->header) > left - headerSize ||
        segment->header.resultLength > scan->resultSize - scan->made || SegmentResultNeeded(segment) > scan->made)
        return RefuseScan(scan, DECODE_MALFORMED);
    segment->start = scan->made;
    segment->frames = scan->offset + headerSize;
    scan->offset = segment->frames + DeltaSegmentFrameBytes(&segment->header);
    scan->made += segment->header.resultLength;
    return 1;
}

uint64_t SegmentResultNeeded(const DeltaSegment* segment)
{
    const DeltaSegmentHeader* header = &segment->header;
    return header->dictionaryInResult ? header->dictionaryOffset + header->dictionaryLength : 0;
}

DecodeResult DeltaScanResult(const DeltaScan* scan)
{
    return scan->result;
}

void EndDeltaScan(DeltaScan* scan)
{
    if (scan) free(scan->window);
    free(scan);
}

static void TakeLarger(uint32_t* need, uint32_t value)
{
    if (value > *need) *need = value;
}

DecodeResult ScanDeltaBody(const DeltaInput* body, uint64_t resultSize, uint32_t* segments, SegmentNeeds* needs)
{
    DeltaScan* scan = StartScanThrough(body, resultSize);
    if (!scan) return DECODE_NO_MEMORY;
    DeltaSegment segment;
    *segments = 0;
    memset(needs, 0, sizeof *needs);
    while (NextDeltaSegment(scan, &segment)) {
        SegmentNeeds its = NeedsOf(&segment.header);
        TakeLarger(&needs->result, its.result);
        TakeLarger(&needs->streams, its.streams);
        TakeLarger(&needs->frames, its.frames);
        (*segments)++;
    }
    DecodeResult result = DeltaScanResult(scan);
    EndDeltaScan(scan);
    return result;
}

// The body is scanned through first, so that a body that lies in its headers is refused
// before any segment is decoded, and the decoder gets the room its largest segment needs.
DecodeResult DecodeCountingDelta(const DeltaInput* body, const DeltaInput* base, const DeltaInput* result,
                                 uint64_t resultSize, const DeltaSink* sink, DeltaCounts* counts)
{
    uint32_t segments;
    SegmentNeeds needs;
    DecodeResult decoded = ScanDeltaBody(body, resultSize, &segments, &needs);
    if (decoded != DECODE_DONE) return decoded;
    DeltaScan* scan = StartDeltaScan(body, resultSize);
    SegmentDecoder* decoder = scan ? StartSegmentDecoder(body, base, result, &needs) : NULL;
    if (!decoder) decoded = DECODE_NO_MEMORY;
    DeltaSegment segment;
    const unsigned char* bytes;
    while (decoded == DECODE_DONE && NextDeltaSegment(scan, &segment)) {
        decoded = DecodeDeltaSegment(decoder, &segment, &bytes);
        if (decoded != DECODE_DONE) break;
        if (sink->look) sink->look(sink->context, bytes, segment.header.resultLength);
        if (!sink->write(sink->context, bytes, segment.header.resultLength)) decoded = DECODE_SINK_STOPPED;
    }
    if (decoded == DECODE_DONE) decoded = DeltaScanResult(scan);
    if (decoder && counts) AddSegmentDecoderCounts(decoder, counts);
    EndSegmentDecoder(decoder);
    EndDeltaScan(scan);
    return decoded;
}

DecodeResult DecodeDeltaBody(const DeltaInput* body, const DeltaInput* base, const DeltaInput* result,
                             uint64_t resultSize, const DeltaSink* sink)
{
    return DecodeCountingDelta(body, base, result, resultSize, sink, NULL);
}
