#include "vcdiff.h"

#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

enum {
    HEADER_DECOMPRESS = 0x01,
    HEADER_CODETABLE = 0x02,
    HEADER_APPHEADER = 0x04,  // xdelta3's application header
    WINDOW_SOURCE = 0x01,
    WINDOW_TARGET = 0x02,
    WINDOW_ADLER32 = 0x04,  // xdelta3's window checksum
    NEAR_SLOTS = 4,
    SAME_SLOTS = 3 * 256,
    MODE_SELF = 0,
    MODE_HERE = 1,
    MODE_FIRST_NEAR = 2,
    MODE_FIRST_SAME = MODE_FIRST_NEAR + NEAR_SLOTS,
    MODE_COUNT = MODE_FIRST_SAME + SAME_SLOTS / 256,
    HEADER_BUFFER = 256,
    SECTION_BUFFER = 32 * 1024,
    LONGEST_INTEGER = 10,  // 7 bits a byte: enough for 64 bits
    CODE_LONGEST = 1 + 2 * LONGEST_INTEGER,  // a code and the sizes of its two instructions
    // A real delta copies from the base in hundreds of thousands of short pieces spread over
    // all of it, and a read costs a system call (2 to 3 µs under Wine): the copies are put
    // off, up to this many, and then read in the base's order, those near each other by
    // one read of at most GATHERED_READ bytes, a gap of at most GATHER_GAP bytes read
    // across. The gap was chosen by measure under Wine, on LibreOffice's rebuilt library:
    // 32 KiB took 79 to 83 ms on six threads, 8 and 16 KiB 99, 64 KiB 96 (reading 18 times
    // the base, against 5.6 times at 8 KiB, but in 32 000 reads against 81 000; where a
    // call costs less, as natively on Linux, 8 KiB is faster). A copy of DIRECT_COPY bytes
    // or more is read at once, into its place.
    PENDING_COPIES = 12288,
    GATHERED_READ = 256 * 1024,
    GATHER_GAP = 32 * 1024,
    DIRECT_COPY = 64 * 1024,
    SORT_DIGIT_BITS = 11,
    SORT_DIGITS = 1 << SORT_DIGIT_BITS,
    MEMORY_PAGE = 4096  // the smallest page of the systems it runs on
};

enum InstructionType { INST_NOOP, INST_ADD, INST_RUN, INST_COPY };

struct Instruction {
    unsigned char type, size, mode;  // size 0: the size follows in the instructions
};

struct CodeEntry {
    Instruction first, second;
};

// memcpy of two regions apart, for the few bytes most instructions move: a call to the C
// library's costs more than the copy. Up to 32 bytes are two moves of a fixed size that
// overlap in the middle (the compiler makes each a load and a store), never a loop.
static inline void CopyFew(unsigned char* to, const unsigned char* from, uint32_t count)
{
    if (count > 32) {
        memcpy(to, from, count);
    } else if (count >= 16) {
        memcpy(to, from, 16);
        memcpy(to + count - 16, from + count - 16, 16);
    } else if (count >= 8) {
        memcpy(to, from, 8);
        memcpy(to + count - 8, from + count - 8, 8);
    } else if (count >= 4) {
        memcpy(to, from, 4);
        memcpy(to + count - 4, from + count - 4, 4);
    } else {
        while (count--) *to++ = *from++;
    }
}

// A copy made in the window's order, from memory that has WILD_SLACK bytes to spare after
// what it holds, into the window (which has as many after its end): as many bytes are moved
// whatever the count, up to that many, so that the processor need not guess the count's
// size (most instructions move a few bytes, and their counts follow no pattern). The bytes
// moved past the count are made again by the instructions after it.
enum { WILD_SLACK = 32 };
static inline void CopyInOrder(unsigned char* to, const unsigned char* from, uint32_t count)
{
    if (count <= WILD_SLACK) memcpy(to, from, WILD_SLACK);
    else memcpy(to, from, count);
}

// A buffered reader of the input's bytes up to `end`. The offset of the next byte delivered
// is `start + next` (Position), so that a byte read moves one index only.
struct Cursor {
    const VcdiffInput* input;
    uint64_t start;  // offset in the input of buffer[0]
    uint64_t end;
    unsigned char* buffer;
    uint32_t capacity;
    uint32_t next, filled;  // buffer[next..filled) are the bytes not yet delivered
    VcdiffResult* fault;    // set on each failure
};

// One target window's address caches, reset at each window's start. Its addresses are in
// the window's joint space (source segment, then target), held in 32 bits where that
// space fits them: on a 32-bit processor each 64-bit sum or comparison is two, and
// LibreOffice's library decoded about a tenth faster under Wine in 32 bits.
template <typename Address> struct AddressCache {
    Address nearAddresses[NEAR_SLOTS];
    Address sameAddresses[SAME_SLOTS];
    unsigned nextNear;
};

// A copy from the base, put off: `size` bytes from `from` in the base to `to` in the window.
struct SourceCopy {
    uint64_t from;
    uint32_t to, size;
};

// A copy within the window, put off until the source copies before it are made.
struct TargetCopy {
    uint32_t from, to, size;
};

// The copies put off in the current window, since it began or the last were made. Their
// memory is one block, which holds instead a window's whole source segment when it fits.
struct PutOffCopies {
    unsigned char* memory;
    SourceCopy* sources;
    SourceCopy* sorted;  // room for the sources in the base's order
    TargetCopy* targets;
    uint32_t* digitCounts;
    unsigned char* gathered;  // one read of near copies
    uint32_t sourceCount, targetCount;
    uint64_t highestFrom;
};

static const uint32_t PUT_OFF_MEMORY = 2 * PENDING_COPIES * sizeof(SourceCopy) +
                                       PENDING_COPIES * sizeof(TargetCopy) + SORT_DIGITS * sizeof(uint32_t) +
                                       GATHERED_READ;

struct VcdiffDecoder {
    const VcdiffInput* base;
    CodeEntry codeTable[256];
    Cursor data, instructions, addresses;
    PutOffCopies putOff;
    // The window's source segment, read whole into the put-off copies' memory, from which
    // each copy from the base is then made at once; null when it did not fit.
    const unsigned char* segment;
    VcdiffCounts counts;  // the instructions of the windows before
    // The current window's, in 32 bits: each 64-bit sum is two adds on a 32-bit processor,
    // and counting in them took about 7 % of LibreOffice's decoding under Wine.
    struct {
        uint32_t copies, copyBytes, adds, addBytes, runs, runBytes;
    } windowCounts;
    unsigned char* sections;  // the three cursors' buffers
    unsigned char* window;
    uint32_t windowCapacity;
    VcdiffResult fault;
};

static Instruction MakeInstruction(int type, int size, int mode)
{
    Instruction instruction = {(unsigned char)type, (unsigned char)size, (unsigned char)mode};
    return instruction;
}

// RFC 3284's default code table, in its order.
static void BuildDefaultCodeTable(CodeEntry* table)
{
    const Instruction none = MakeInstruction(INST_NOOP, 0, 0);
    int i = 0;
    table[i].first = MakeInstruction(INST_RUN, 0, 0), table[i++].second = none;
    for (int size = 0; size <= 17; size++)
        table[i].first = MakeInstruction(INST_ADD, size, 0), table[i++].second = none;
    for (int mode = 0; mode < MODE_COUNT; mode++)
        for (int size = 0; size <= 18; size = size ? size + 1 : 4)
            table[i].first = MakeInstruction(INST_COPY, size, mode), table[i++].second = none;
    for (int mode = 0; mode < MODE_COUNT; mode++) {
        int largestCopy = mode < MODE_FIRST_SAME ? 6 : 4;
        for (int addSize = 1; addSize <= 4; addSize++)
            for (int copySize = 4; copySize <= largestCopy; copySize++) {
                table[i].first = MakeInstruction(INST_ADD, addSize, 0);
                table[i++].second = MakeInstruction(INST_COPY, copySize, mode);
            }
    }
    for (int mode = 0; mode < MODE_COUNT; mode++) {
        table[i].first = MakeInstruction(INST_COPY, 4, mode);
        table[i++].second = MakeInstruction(INST_ADD, 1, 0);
    }
}

static void StartCursor(Cursor* cursor, uint64_t position, uint64_t end)
{
    cursor->start = position;
    cursor->end = end;
    cursor->next = cursor->filled = 0;
}

static inline uint64_t Position(const Cursor* cursor)
{
    return cursor->start + cursor->next;
}

static int Refuse(Cursor* cursor)
{
    *cursor->fault = VCDIFF_MALFORMED;
    return 0;
}

static int ReadInput(Cursor* cursor, uint64_t offset, void* buffer, uint32_t count)
{
    if (cursor->input->read(cursor->input->context, offset, buffer, count)) return 1;
    *cursor->fault = VCDIFF_READ_FAILED;
    return 0;
}

// Makes the buffer hold at least `count` unread bytes (at most its capacity), or all that
// the section has left: those unread move to its front, and more are read after them.
__attribute__((noinline)) static int HoldBytes(Cursor* cursor, uint32_t count)
{
    const uint32_t held = cursor->filled - cursor->next;
    const uint64_t position = Position(cursor);
    const uint64_t left = cursor->end - position;
    if (held >= count || held == left) return 1;
    memmove(cursor->buffer, cursor->buffer + cursor->next, held);
    const uint32_t room = cursor->capacity - held;
    const uint32_t more = left - held < room ? (uint32_t)(left - held) : room;
    if (!ReadInput(cursor, position + held, cursor->buffer + held, more)) return 0;
    cursor->start = position;
    cursor->next = 0;
    cursor->filled = held + more;
    return 1;
}

// Reads the section's next bytes into the emptied buffer; refused at the section's end.
static int Refill(Cursor* cursor)
{
    return HoldBytes(cursor, 1) && (cursor->next < cursor->filled || Refuse(cursor));
}

static inline int ReadByte(Cursor* cursor, unsigned char* byte)
{
    if (cursor->next == cursor->filled && !Refill(cursor)) return 0;
    *byte = cursor->buffer[cursor->next++];
    return 1;
}

__attribute__((noinline)) static int ReadBytes(Cursor* cursor, unsigned char* bytes, uint32_t count)
{
    if (count > cursor->end - Position(cursor)) return Refuse(cursor);
    if (count <= cursor->filled - cursor->next) {
        CopyFew(bytes, cursor->buffer + cursor->next, count);
        cursor->next += count;
        return 1;
    }
    // A long run goes straight to its place, past the buffer.
    if (cursor->next == cursor->filled && count >= cursor->capacity) {
        const uint64_t position = Position(cursor);
        if (!ReadInput(cursor, position, bytes, count)) return 0;
        StartCursor(cursor, position + count, cursor->end);
        return 1;
    }
    while (count > 0) {
        if (cursor->next == cursor->filled && !Refill(cursor)) return 0;
        uint32_t piece = cursor->filled - cursor->next;
        if (piece > count) piece = count;
        CopyFew(bytes, cursor->buffer + cursor->next, piece);
        cursor->next += piece;
        bytes += piece;
        count -= piece;
    }
    return 1;
}

// The bytes a cursor holds unread, as the instruction loop reads them: in locals, since the
// compiler must take each store into the window to alias any byte in memory, and would
// load a cursor's place again after every copy.
struct Span {
    const unsigned char* next;
    const unsigned char* end;
};

static inline Span TakeSpan(const Cursor* cursor)
{
    Span span = {cursor->buffer + cursor->next, cursor->buffer + cursor->filled};
    return span;
}

static inline void GiveSpan(Cursor* cursor, Span span)
{
    cursor->next = (uint32_t)(span.next - cursor->buffer);
}

// HoldBytes for the cursor whose unread bytes `span` holds; at once when it holds them.
static inline int Hold(Cursor* cursor, Span* span, uint32_t count)
{
    if ((uint32_t)(span->end - span->next) >= count) return 1;
    GiveSpan(cursor, *span);
    int held = HoldBytes(cursor, count);
    *span = TakeSpan(cursor);
    return held;
}

// An integer of 7 bits a byte, most significant first, from the span; 0 when it is
// above `limit` or longer than the span.
template <typename Integer> static inline int TakeInteger(Span* span, Integer limit, Integer* value)
{
    // Most sizes and addresses are one byte.
    if (span->next < span->end && *span->next < 0x80) {
        if (*span->next > limit) return 0;
        *value = *span->next++;
        return 1;
    }
    Integer result = 0;
    for (int i = 0; i < LONGEST_INTEGER && span->next < span->end; i++) {
        unsigned char byte = *span->next++;
        result = (result << 7) | (byte & 0x7F);
        if (result > limit) return 0;
        if (!(byte & 0x80)) {
            *value = result;
            return 1;
        }
        // The next shift must not lose bits: the limit would no longer hold them back.
        if (result > (limit >> 7)) return 0;
    }
    return 0;
}

// An integer as TakeInteger reads it, from the cursor; refused above `limit`.
static int ReadInteger(Cursor* cursor, uint64_t limit, uint64_t* value)
{
    Span span = TakeSpan(cursor);
    if (!Hold(cursor, &span, LONGEST_INTEGER)) return 0;
    int taken = TakeInteger(&span, limit, value);
    GiveSpan(cursor, span);
    return taken || Refuse(cursor);
}

static int ReadBigEndian32(Cursor* cursor, uint32_t* value)
{
    unsigned char bytes[4];
    if (!ReadBytes(cursor, bytes, 4)) return 0;
    *value = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    return 1;
}

static const uint32_t ADLER_MODULUS = 65521;
static const uint32_t ADLER_LONGEST_RUN = 5552;  // the sums stay below 2^32 for this many bytes

#ifdef __SSE2__
// One run's sums sixteen bytes at a time: for bytes x0..x15 after a run whose byte sum is
// a, b grows by 16 a + 16 x0 + 15 x1 + ... + x15 and a by their sum; the lanes keep the
// parts apart until the run ends. The same sums as byte by byte.
static void AddAdlerChunks(const unsigned char* bytes, uint32_t chunks, uint32_t* a, uint32_t* b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i firstWeights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i lastWeights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero, earlierSums = zero, weighted = zero;
    for (uint32_t i = 0; i < chunks; i++, bytes += 16) {
        __m128i chunk = _mm_loadu_si128((const __m128i*)bytes);
        earlierSums = _mm_add_epi32(earlierSums, sums);
        sums = _mm_add_epi32(sums, _mm_sad_epu8(chunk, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(chunk, zero), firstWeights));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(chunk, zero), lastWeights));
    }
    uint32_t lanes[3][4];
    _mm_storeu_si128((__m128i*)lanes[0], sums);
    _mm_storeu_si128((__m128i*)lanes[1], earlierSums);
    _mm_storeu_si128((__m128i*)lanes[2], weighted);
    uint64_t sum = (uint64_t)lanes[0][0] + lanes[0][2];
    uint64_t earlier = (uint64_t)lanes[1][0] + lanes[1][2];
    uint64_t weights = (uint64_t)lanes[2][0] + lanes[2][1] + lanes[2][2] + lanes[2][3];
    *b = (uint32_t)((*b + 16ull * chunks * *a + 16 * earlier + weights) % ADLER_MODULUS);
    *a = (uint32_t)((*a + sum) % ADLER_MODULUS);
}
#endif

// Adler-32 as zlib defines it.
static uint32_t Adler32(const unsigned char* bytes, uint32_t count)
{
    uint32_t a = 1, b = 0;
    while (count > 0) {
        uint32_t run = count < ADLER_LONGEST_RUN ? count : ADLER_LONGEST_RUN;
        count -= run;
#ifdef __SSE2__
        AddAdlerChunks(bytes, run / 16, &a, &b);
        bytes += run / 16 * 16;
        run %= 16;
#endif
        for (; run > 0; run--, bytes++) {
            a += *bytes;
            b += a;
        }
        a %= ADLER_MODULUS;
        b %= ADLER_MODULUS;
    }
    return b << 16 | a;
}

static inline uint32_t SameSlot(uint32_t address)
{
    return address % SAME_SLOTS;
}

// A 64-bit remainder is a library call on a 32-bit processor: only an address past 4 GiB
// takes it.
static inline uint32_t SameSlot(uint64_t address)
{
    return address >> 32 ? (uint32_t)(address % SAME_SLOTS) : (uint32_t)address % SAME_SLOTS;
}

template <typename Address> static void RememberAddress(AddressCache<Address>* cache, Address address)
{
    cache->nearAddresses[cache->nextNear] = address;
    cache->nextNear = (cache->nextNear + 1) % NEAR_SLOTS;
    cache->sameAddresses[SameSlot(address)] = address;
}

// A COPY's address in the window's joint space (source segment, then target), below `here`,
// the joint position of the copy's first byte, from the span of the address section (which
// holds a whole integer, or all the section has left). 0 when the delta lies.
template <typename Address>
static inline int TakeAddress(AddressCache<Address>* cache, Span* addresses, unsigned mode, Address here,
                              Address* address)
{
    Address value;
    if (here == 0) return 0;
    if (mode == MODE_SELF) {
        if (!TakeInteger(addresses, here - 1, &value)) return 0;
        *address = value;
    } else if (mode == MODE_HERE) {
        if (!TakeInteger(addresses, here, &value) || value == 0) return 0;
        *address = here - value;
    } else if (mode < MODE_FIRST_SAME) {
        Address nearAddress = cache->nearAddresses[mode - MODE_FIRST_NEAR];
        if (nearAddress >= here || !TakeInteger(addresses, here - 1 - nearAddress, &value)) return 0;
        *address = nearAddress + value;
    } else {
        if (addresses->next == addresses->end) return 0;
        *address = cache->sameAddresses[(mode - MODE_FIRST_SAME) * 256 + *addresses->next++];
        if (*address >= here) return 0;
    }
    RememberAddress(cache, *address);
    return 1;
}

// Repeats the target's bytes from `from` at `to`, as if one byte at a time: a copy that
// overlaps its own output repeats its start. Exact: a copy put off may land before bytes
// already made.
static void CopyWithinTarget(unsigned char* target, uint32_t from, uint32_t to, uint32_t count)
{
    const uint32_t distance = to - from;
    while (count > 0) {
        uint32_t piece = count < distance ? count : distance;
        CopyFew(target + to, target + from, piece);
        from += piece;
        to += piece;
        count -= piece;
    }
}

static int ReadBase(VcdiffDecoder* decoder, uint64_t from, unsigned char* to, uint32_t count)
{
    if (decoder->base->read(decoder->base->context, from, to, count)) return 1;
    decoder->fault = VCDIFF_READ_FAILED;
    return 0;
}

// Sorts the put-off source copies by where they come from in the base, a digit of the
// offset at a time (least significant first, each pass keeping the order of the last).
// Returns the sorted array: `sources` or `sorted`.
static SourceCopy* SortSourceCopies(PutOffCopies* putOff)
{
    SourceCopy* from = putOff->sources;
    SourceCopy* to = putOff->sorted;
    uint32_t* counts = putOff->digitCounts;
    for (unsigned shift = 0; shift < 64 && (putOff->highestFrom >> shift) != 0; shift += SORT_DIGIT_BITS) {
        memset(counts, 0, SORT_DIGITS * sizeof *counts);
        for (uint32_t i = 0; i < putOff->sourceCount; i++) counts[(from[i].from >> shift) & (SORT_DIGITS - 1)]++;
        uint32_t place = 0;
        for (uint32_t digit = 0; digit < SORT_DIGITS; digit++) {
            uint32_t count = counts[digit];
            counts[digit] = place;
            place += count;
        }
        for (uint32_t i = 0; i < putOff->sourceCount; i++) to[counts[(from[i].from >> shift) & (SORT_DIGITS - 1)]++] = from[i];
        SourceCopy* swap = from;
        from = to;
        to = swap;
    }
    return from;
}

// Makes the put-off source copies, in the base's order, near ones by one read.
static int MakeSourceCopies(VcdiffDecoder* decoder)
{
    PutOffCopies* putOff = &decoder->putOff;
    const SourceCopy* copies = SortSourceCopies(putOff);
    for (uint32_t first = 0, next; first < putOff->sourceCount; first = next) {
        uint64_t start = copies[first].from, end = start + copies[first].size;
        for (next = first + 1; next < putOff->sourceCount; next++) {
            uint64_t nextEnd = copies[next].from + copies[next].size;
            if (nextEnd < end) nextEnd = end;
            if (copies[next].from > end + GATHER_GAP || nextEnd - start > GATHERED_READ) break;
            end = nextEnd;
        }
        if (!ReadBase(decoder, start, putOff->gathered, (uint32_t)(end - start))) return 0;
        for (uint32_t i = first; i < next; i++)
            CopyFew(decoder->window + copies[i].to, putOff->gathered + (copies[i].from - start), copies[i].size);
    }
    return 1;
}

static void EmptyPutOffCopies(PutOffCopies* putOff)
{
    putOff->sourceCount = putOff->targetCount = 0;
    putOff->highestFrom = 0;
}

// Makes every put-off copy: those from the base first, then those within the window in
// their order, each of which may read bytes that one before it made.
static int MakePutOffCopies(VcdiffDecoder* decoder)
{
    PutOffCopies* putOff = &decoder->putOff;
    if (!MakeSourceCopies(decoder)) return 0;
    for (uint32_t i = 0; i < putOff->targetCount; i++)
        CopyWithinTarget(decoder->window, putOff->targets[i].from, putOff->targets[i].to, putOff->targets[i].size);
    EmptyPutOffCopies(putOff);
    return 1;
}

static int CopyFromSource(VcdiffDecoder* decoder, uint64_t from, uint32_t to, uint32_t size)
{
    PutOffCopies* putOff = &decoder->putOff;
    if (size >= DIRECT_COPY) return ReadBase(decoder, from, decoder->window + to, size);
    if (putOff->sourceCount == PENDING_COPIES && !MakePutOffCopies(decoder)) return 0;
    SourceCopy copy = {from, to, size};
    putOff->sources[putOff->sourceCount++] = copy;
    if (from > putOff->highestFrom) putOff->highestFrom = from;
    return 1;
}

// Made at once while no source copy waits: then no copy waits, and every byte it may read
// is made (copies within the window are put off only behind one from the base).
static int CopyFromTarget(VcdiffDecoder* decoder, uint32_t from, uint32_t to, uint32_t size)
{
    PutOffCopies* putOff = &decoder->putOff;
    if (putOff->targetCount == PENDING_COPIES && !MakePutOffCopies(decoder)) return 0;
    if (putOff->sourceCount == 0) {
        // Apart by more than either moves: then it cannot read what it writes.
        const uint32_t distance = to - from;
        if (distance >= WILD_SLACK && distance >= size) CopyInOrder(decoder->window + to, decoder->window + from, size);
        else CopyWithinTarget(decoder->window, from, to, size);
        return 1;
    }
    TargetCopy copy = {from, to, size};
    putOff->targets[putOff->targetCount++] = copy;
    return 1;
}

// A window being made, as the instruction loop holds it: in its locals (see Span), its
// joint addresses in `Address` (AddressCache).
template <typename Address> struct WindowWork {
    Span data, instructions, addresses;
    unsigned char* target;
    uint32_t done, length;  // target bytes made so far, of `length`
    Address sourceLength;   // the part of the base it copies from
    uint64_t sourcePosition;
    const unsigned char* segment;  // that part, read whole; or null
    AddressCache<Address> cache;
};

template <typename Address>
static int Copy(VcdiffDecoder* decoder, WindowWork<Address>* work, unsigned mode, uint32_t size)
{
    Cursor* cursor = &decoder->addresses;
    Address address;
    if (!Hold(cursor, &work->addresses, LONGEST_INTEGER)) return 0;
    if (!TakeAddress(&work->cache, &work->addresses, mode, (Address)(work->sourceLength + work->done), &address))
        return Refuse(cursor);
    decoder->windowCounts.copies++;
    decoder->windowCounts.copyBytes += size;
    uint32_t fromSource = 0;
    if (address < work->sourceLength) {
        Address inSource = work->sourceLength - address;
        fromSource = inSource < size ? (uint32_t)inSource : size;
        if (work->segment)
            CopyInOrder(work->target + work->done, work->segment + (uint32_t)address, fromSource);
        else if (!CopyFromSource(decoder, work->sourcePosition + address, work->done, fromSource))
            return 0;
        address = work->sourceLength;
    }
    return fromSource == size ||
           CopyFromTarget(decoder, (uint32_t)(address - work->sourceLength), work->done + fromSource,
                          size - fromSource);
}

// The next `count` bytes of the data section into the window at `to`.
static inline int TakeData(VcdiffDecoder* decoder, Span* data, unsigned char* to, uint32_t count)
{
    if ((uint32_t)(data->end - data->next) >= count) {
        CopyInOrder(to, data->next, count);
        data->next += count;
        return 1;
    }
    GiveSpan(&decoder->data, *data);
    int read = ReadBytes(&decoder->data, to, count);
    *data = TakeSpan(&decoder->data);
    return read;
}

template <typename Address>
static int RunInstruction(VcdiffDecoder* decoder, WindowWork<Address>* work, Instruction instruction)
{
    if (instruction.type == INST_NOOP) return 1;
    uint32_t size = instruction.size;
    const uint32_t room = work->length - work->done;
    if ((size == 0 && !TakeInteger(&work->instructions, room, &size)) || size > room)
        return Refuse(&decoder->instructions);
    unsigned char* to = work->target + work->done;
    int ok;
    if (instruction.type == INST_ADD) {
        decoder->windowCounts.adds++;
        decoder->windowCounts.addBytes += size;
        ok = TakeData(decoder, &work->data, to, size);
    } else if (instruction.type == INST_RUN) {
        decoder->windowCounts.runs++;
        decoder->windowCounts.runBytes += size;
        ok = Hold(&decoder->data, &work->data, 1) && (work->data.next < work->data.end || Refuse(&decoder->data));
        if (ok) memset(to, *work->data.next++, size);
    } else {
        ok = Copy(decoder, work, instruction.mode, size);
    }
    work->done += size;
    return ok;
}

static int IsCursorAtEnd(const Cursor* cursor)
{
    return Position(cursor) == cursor->end;
}

// Makes the window's target bytes from its three sections, which it must use up exactly.
// A window starts with nothing put off: one refused before may have left copies behind.
// All it calls is made part of it (flatten), but for reads: most instructions move a few
// bytes, and the calls cost more than that (LibreOffice's library decoded a fifth faster
// under Wine).
template <typename Address>
__attribute__((flatten)) static int BuildTarget(VcdiffDecoder* decoder, const VcdiffWindow* window)
{
    EmptyPutOffCopies(&decoder->putOff);
    Cursor* instructions = &decoder->instructions;
    WindowWork<Address> work = {TakeSpan(&decoder->data), TakeSpan(instructions), TakeSpan(&decoder->addresses),
                                decoder->window, 0, window->targetLength, (Address)window->sourceLength,
                                window->sourcePosition, decoder->segment, {}};
    for (;;) {
        if (!Hold(instructions, &work.instructions, CODE_LONGEST)) return 0;
        if (work.instructions.next == work.instructions.end) break;
        const CodeEntry* entry = &decoder->codeTable[*work.instructions.next++];
        if (!RunInstruction(decoder, &work, entry->first) || !RunInstruction(decoder, &work, entry->second))
            return 0;
    }
    GiveSpan(&decoder->data, work.data);
    GiveSpan(&decoder->addresses, work.addresses);
    GiveSpan(instructions, work.instructions);
    if (work.done != work.length || !IsCursorAtEnd(&decoder->data) || !IsCursorAtEnd(&decoder->addresses))
        return Refuse(instructions);
    return MakePutOffCopies(decoder);
}

// A window's joint space in 32 bits where its addresses fit them.
static int BuildWindow(VcdiffDecoder* decoder, const VcdiffWindow* window)
{
    if (window->sourceLength + window->targetLength <= UINT32_MAX) return BuildTarget<uint32_t>(decoder, window);
    return BuildTarget<uint64_t>(decoder, window);
}

static int MakeRoom(VcdiffDecoder* decoder, uint32_t size)
{
    if (size == 0) size = 1;  // a window of 0 bytes still gets a place to point at
    if (size <= decoder->windowCapacity) return 1;
    free(decoder->window);
    decoder->window = (unsigned char*)malloc(size + WILD_SLACK);
    decoder->windowCapacity = decoder->window ? size : 0;
    if (!decoder->window) decoder->fault = VCDIFF_NO_MEMORY;
    return decoder->window != NULL;
}

struct VcdiffScan {
    Cursor header;
    uint64_t baseSize;
    uint64_t resultLeft;  // result bytes the windows read so far leave owed
    VcdiffCounts counts;  // the windows and their sections
    VcdiffResult fault;
    unsigned char buffer[HEADER_BUFFER];
};

// Reads one window's header and places its three sections.
static int ReadWindowHeader(VcdiffScan* scan, VcdiffWindow* window)
{
    Cursor* header = &scan->header;
    unsigned char indicator, deltaIndicator;
    uint64_t encodingLength, targetLength;
    memset(window, 0, sizeof *window);
    if (!ReadByte(header, &indicator)) return 0;
    if (indicator & ~(WINDOW_SOURCE | WINDOW_ADLER32)) return Refuse(header);
    if (indicator & WINDOW_SOURCE) {
        if (!ReadInteger(header, scan->baseSize, &window->sourceLength) ||
            !ReadInteger(header, scan->baseSize - window->sourceLength, &window->sourcePosition))
            return 0;
    }
    if (!ReadInteger(header, header->end - Position(header), &encodingLength)) return 0;
    if (encodingLength > header->end - Position(header)) return Refuse(header);
    const uint64_t encodingEnd = Position(header) + encodingLength;
    if (!ReadInteger(header, VCDIFF_WINDOW_LIMIT, &targetLength) ||
        !ReadByte(header, &deltaIndicator))
        return 0;
    if (targetLength > scan->resultLeft || deltaIndicator != 0) return Refuse(header);
    window->targetLength = (uint32_t)targetLength;
    if (!ReadInteger(header, encodingEnd, &window->dataLength) ||
        !ReadInteger(header, encodingEnd, &window->instructionLength) ||
        !ReadInteger(header, encodingEnd, &window->addressLength))
        return 0;
    window->checked = (indicator & WINDOW_ADLER32) != 0;
    if (window->checked && !ReadBigEndian32(header, &window->checksum)) return 0;
    window->sections = Position(header);
    if (window->sections > encodingEnd ||
        window->dataLength + window->instructionLength + window->addressLength != encodingEnd - window->sections)
        return Refuse(header);
    scan->resultLeft -= targetLength;
    scan->counts.windows++;
    scan->counts.dataBytes += window->dataLength;
    scan->counts.instructionBytes += window->instructionLength;
    scan->counts.addressBytes += window->addressLength;
    StartCursor(header, encodingEnd, header->end);
    return 1;
}

// The file header: magic, version 0, and the indicator's extras this decoder takes.
static int ReadFileHeader(Cursor* header)
{
    static const unsigned char magic[4] = {0xD6, 0xC3, 0xC4, 0x00};
    unsigned char bytes[4], indicator;
    if (!ReadBytes(header, bytes, 4) || !ReadByte(header, &indicator)) return 0;
    if (memcmp(bytes, magic, 4) != 0 || (indicator & ~HEADER_APPHEADER)) return Refuse(header);
    if (indicator & HEADER_APPHEADER) {
        uint64_t length;
        if (!ReadInteger(header, header->end - Position(header), &length)) return 0;
        if (length > header->end - Position(header)) return Refuse(header);
        StartCursor(header, Position(header) + length, header->end);
    }
    return 1;
}

static void PlaceCursor(Cursor* cursor, const VcdiffInput* delta, unsigned char* buffer,
                        uint32_t capacity, VcdiffResult* fault)
{
    cursor->input = delta;
    cursor->buffer = buffer;
    cursor->capacity = capacity;
    cursor->fault = fault;
    StartCursor(cursor, 0, delta->size);
}

VcdiffScan* StartVcdiffScan(const VcdiffInput* delta, uint64_t baseSize, uint64_t resultSize)
{
    VcdiffScan* scan = (VcdiffScan*)calloc(1, sizeof(VcdiffScan));
    if (!scan) return NULL;
    scan->baseSize = baseSize;
    scan->resultLeft = resultSize;
    scan->fault = VCDIFF_DONE;
    PlaceCursor(&scan->header, delta, scan->buffer, HEADER_BUFFER, &scan->fault);
    ReadFileHeader(&scan->header);
    return scan;
}

int NextVcdiffWindow(VcdiffScan* scan, VcdiffWindow* window)
{
    if (scan->fault != VCDIFF_DONE) return 0;
    if (IsCursorAtEnd(&scan->header)) {
        if (scan->resultLeft != 0) scan->fault = VCDIFF_MALFORMED;
        return 0;
    }
    return ReadWindowHeader(scan, window);
}

VcdiffResult VcdiffScanResult(const VcdiffScan* scan)
{
    return scan->fault;
}

void EndVcdiffScan(VcdiffScan* scan)
{
    free(scan);
}

static_assert(sizeof(VcdiffDecoder) + 3 * SECTION_BUFFER + PUT_OFF_MEMORY + 2 * WILD_SLACK <= VCDIFF_DECODER_MEMORY,
              "a window decoder's memory is what vcdiff.h says");
static_assert(PUT_OFF_MEMORY >= VCDIFF_SEGMENT_READ + WILD_SLACK,
              "a segment read whole fits the put-off copies' memory, with bytes to spare after it");

// The put-off copies' memory: fixed, whatever the delta.
static int StartPutOffCopies(PutOffCopies* putOff)
{
    unsigned char* memory = (unsigned char*)malloc(PUT_OFF_MEMORY);
    if (!memory) return 0;
    putOff->memory = memory;
    putOff->sources = (SourceCopy*)memory;
    putOff->sorted = putOff->sources + PENDING_COPIES;
    putOff->targets = (TargetCopy*)(putOff->sorted + PENDING_COPIES);
    putOff->digitCounts = (uint32_t*)(putOff->targets + PENDING_COPIES);
    putOff->gathered = (unsigned char*)(putOff->digitCounts + SORT_DIGITS);
    return 1;
}

// A window whose source segment fits is read whole, at once: a near window (as the packer
// makes them) copies from most of it, and no copy then waits for a read.
static int ReadSegment(VcdiffDecoder* decoder, const VcdiffWindow* window)
{
    decoder->segment = NULL;
    if (window->sourceLength == 0 || window->sourceLength > VCDIFF_SEGMENT_READ) return 1;
    if (!ReadBase(decoder, window->sourcePosition, decoder->putOff.memory, (uint32_t)window->sourceLength))
        return 0;
    decoder->segment = decoder->putOff.memory;
    return 1;
}

VcdiffDecoder* StartVcdiffDecoder(const VcdiffInput* delta, const VcdiffInput* base, uint32_t windowCapacity)
{
    VcdiffDecoder* decoder = (VcdiffDecoder*)calloc(1, sizeof(VcdiffDecoder));
    if (!decoder) return NULL;
    decoder->base = base;
    decoder->fault = VCDIFF_DONE;
    BuildDefaultCodeTable(decoder->codeTable);
    decoder->sections = (unsigned char*)malloc(3 * SECTION_BUFFER + WILD_SLACK);
    if (!decoder->sections || !StartPutOffCopies(&decoder->putOff) || !MakeRoom(decoder, windowCapacity)) {
        EndVcdiffDecoder(decoder);
        return NULL;
    }
    PlaceCursor(&decoder->data, delta, decoder->sections, SECTION_BUFFER, &decoder->fault);
    PlaceCursor(&decoder->instructions, delta, decoder->sections + SECTION_BUFFER, SECTION_BUFFER,
                &decoder->fault);
    PlaceCursor(&decoder->addresses, delta, decoder->sections + 2 * SECTION_BUFFER, SECTION_BUFFER,
                &decoder->fault);
    return decoder;
}

static void WriteEachPage(unsigned char* memory, uint32_t size)
{
    for (uint32_t at = 0; at < size; at += MEMORY_PAGE) memory[at] = 0;
}

void PrefaultVcdiffDecoder(VcdiffDecoder* decoder)
{
    WriteEachPage(decoder->window, decoder->windowCapacity);
    WriteEachPage(decoder->putOff.memory, PUT_OFF_MEMORY);
    WriteEachPage(decoder->sections, 3 * SECTION_BUFFER);
}

// Adds the instructions counted in `from` (a window's, or a decoder's) to `counts`.
template <typename Counts> static void AddInstructionCounts(const Counts* from, VcdiffCounts* counts)
{
    counts->copies += from->copies;
    counts->copyBytes += from->copyBytes;
    counts->adds += from->adds;
    counts->addBytes += from->addBytes;
    counts->runs += from->runs;
    counts->runBytes += from->runBytes;
}

VcdiffResult DecodeVcdiffWindow(VcdiffDecoder* decoder, const VcdiffWindow* window, const unsigned char** target)
{
    const uint64_t instructions = window->sections + window->dataLength;
    const uint64_t addresses = instructions + window->instructionLength;
    decoder->fault = VCDIFF_DONE;
    StartCursor(&decoder->data, window->sections, instructions);
    StartCursor(&decoder->instructions, instructions, addresses);
    StartCursor(&decoder->addresses, addresses, addresses + window->addressLength);
    memset(&decoder->windowCounts, 0, sizeof decoder->windowCounts);
    int built = MakeRoom(decoder, window->targetLength) && ReadSegment(decoder, window) && BuildWindow(decoder, window);
    AddInstructionCounts(&decoder->windowCounts, &decoder->counts);  // as far as it was decoded
    if (!built) return decoder->fault;
    if (window->checked && Adler32(decoder->window, window->targetLength) != window->checksum)
        return VCDIFF_MALFORMED;
    *target = decoder->window;
    return VCDIFF_DONE;
}

void AddVcdiffDecoderCounts(const VcdiffDecoder* decoder, VcdiffCounts* counts)
{
    AddInstructionCounts(&decoder->counts, counts);
}

void EndVcdiffDecoder(VcdiffDecoder* decoder)
{
    if (!decoder) return;
    free(decoder->putOff.memory);
    free(decoder->sections);
    free(decoder->window);
    free(decoder);
}

VcdiffResult DecodeCountingVcdiff(const VcdiffInput* delta, const VcdiffInput* base, uint64_t resultSize,
                                  const VcdiffSink* sink, VcdiffCounts* counts)
{
    VcdiffScan* scan = StartVcdiffScan(delta, base->size, resultSize);
    VcdiffDecoder* decoder = StartVcdiffDecoder(delta, base, 0);
    VcdiffResult result = VCDIFF_NO_MEMORY;
    if (scan && decoder) {
        VcdiffWindow window;
        const unsigned char* target;
        result = VCDIFF_DONE;
        while (result == VCDIFF_DONE && NextVcdiffWindow(scan, &window)) {
            result = DecodeVcdiffWindow(decoder, &window, &target);
            if (result != VCDIFF_DONE || window.targetLength == 0) continue;
            if (sink->look) sink->look(sink->context, target, window.targetLength);
            if (!sink->write(sink->context, target, window.targetLength)) result = VCDIFF_SINK_STOPPED;
        }
        if (result == VCDIFF_DONE) result = VcdiffScanResult(scan);
        if (counts) {
            *counts = scan->counts;
            AddVcdiffDecoderCounts(decoder, counts);
        }
    }
    EndVcdiffDecoder(decoder);
    if (scan) EndVcdiffScan(scan);
    return result;
}

VcdiffResult DecodeVcdiff(const VcdiffInput* delta, const VcdiffInput* base, uint64_t resultSize,
                          const VcdiffSink* sink)
{
    return DecodeCountingVcdiff(delta, base, resultSize, sink, NULL);
}
