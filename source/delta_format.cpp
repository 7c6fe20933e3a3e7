/*
 * Turns delta headers, segment headers and their variable-length numbers into bytes and back. The
 * entry header has fixed offsets, while a segment header is a run of numbers that must be read and
 * written in one order, so the two segment functions mirror each other. Reading is where bounds
 * are enforced: a segment header passes only once its lengths, sizes and dictionary agree. The
 * writers check nothing and rely on the caller for valid fields and enough room. No state is kept
 * between calls.
 */
#include "delta_format.h"

#include <string.h>

const char deltaSuffix[] = ".delta";

// The format byte is compared with the rest, so an entry of another format is refused just as one
// that is no delta.
static const unsigned char deltaSignature[8] = {'L', 'V', 'D', 'E', 'L', 'T', 'A', 3};

enum {
    BASE_SIZE_OFFSET = 8,
    BASE_HASH_OFFSET = 16,
    RESULT_SIZE_OFFSET = 32,
    RESULT_HASH_OFFSET = 40
};

// Goes from the last byte down, so the first ends up lowest whatever the machine's byte order or
// the alignment of `bytes`.
static uint64_t ReadLittleEndian(const unsigned char* bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--) value = (value << 8) | bytes[i];
    return value;
}

static void WriteLittleEndian(unsigned char* bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; i++) bytes[i] = (unsigned char)(value >> (8 * i));
}

int IsDeltaSizeTaken(uint64_t baseSize, uint64_t resultSize)
{
    return baseSize <= 0xFFFFFFFFu && resultSize <= 0xFFFFFFFFu;
}

int ReadDeltaHeader(const unsigned char* bytes, uint64_t count, DeltaHeader* header)
{
    if (count < DELTA_HEADER_SIZE || memcmp(bytes, deltaSignature, sizeof deltaSignature) != 0)
        return 0;
    header->baseSize = ReadLittleEndian(bytes + BASE_SIZE_OFFSET, 8);
    memcpy(header->baseHash, bytes + BASE_HASH_OFFSET, DELTA_HASH_SIZE);
    header->resultSize = ReadLittleEndian(bytes + RESULT_SIZE_OFFSET, 8);
    memcpy(header->resultHash, bytes + RESULT_HASH_OFFSET, DELTA_HASH_SIZE);
    return 1;
}

void WriteDeltaHeader(const DeltaHeader* header, unsigned char* bytes)
{
    memcpy(bytes, deltaSignature, sizeof deltaSignature);
    WriteLittleEndian(bytes + BASE_SIZE_OFFSET, header->baseSize, 8);
    memcpy(bytes + BASE_HASH_OFFSET, header->baseHash, DELTA_HASH_SIZE);
    WriteLittleEndian(bytes + RESULT_SIZE_OFFSET, header->resultSize, 8);
    memcpy(bytes + RESULT_HASH_OFFSET, header->resultHash, DELTA_HASH_SIZE);
}

// Seven bits a byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. `*at` moves on even when
// this fails, but `*value` is then left alone.
int ReadDeltaNumber(const unsigned char** at, const unsigned char* end, uint64_t* value)
{
    uint64_t number = 0;
    // Ten bytes at most keep the shift at 63 or less, within the 64-bit type.
    for (int i = 0; i < 10 && *at < end; i++) {
        unsigned byte = *(*at)++;
        number |= (uint64_t)(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            *value = number;
            return 1;
        }
    }
    return 0;
}

uint32_t WriteDeltaNumber(uint64_t value, unsigned char* bytes)
{
    uint32_t count = 0;
    // The body runs once even for 0, which must still take one byte.
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        bytes[count++] = (unsigned char)(byte | (value ? 0x80 : 0));
    } while (value);
    return count;
}

// A number of the header that must fit 32 bits.
static int ReadField(const unsigned char** at, const unsigned char* end, uint32_t* field)
{
    uint64_t value;
    if (!ReadDeltaNumber(at, end, &value) || value > 0xFFFFFFFFu) return 0;
    *field = (uint32_t)value;
    return 1;
}

int IsStreamStored(const DeltaSegmentHeader* segment, int i)
{
    // An empty stream, 0 and 0, counts as stored too.
    return segment->size[i] == segment->length[i];
}

int ReadDeltaSegmentHeader(const unsigned char* bytes, uint32_t count, DeltaSegmentHeader* segment,
                           uint32_t* headerSize)
{
    const unsigned char *at = bytes, *end = bytes + count;
    if (!ReadField(&at, end, &segment->resultLength)) return 0;
    for (int i = 0; i < DELTA_STREAMS; i++) {
        if (!ReadField(&at, end, &segment->length[i])) return 0;
        // The flag must come off before the length is compared with the size: a raw 1 is an empty
        // carried diff, whose size has to be 0.
        if (i == DELTA_DIFF) {
            segment->carried = (int)(segment->length[i] & 1);
            segment->length[i] >>= 1;
        }
        if (!ReadField(&at, end, &segment->size[i]) || (segment->length[i] == 0) != (segment->size[i] == 0)) return 0;
    }
    uint64_t dictionary;
    if (!ReadDeltaNumber(&at, end, &dictionary) || !ReadField(&at, end, &segment->dictionaryLength)) return 0;
    segment->dictionaryOffset = dictionary >> 1;
    segment->dictionaryInResult = (int)(dictionary & 1);
    *headerSize = (uint32_t)(at - bytes);
    uint64_t result = segment->resultLength;
    // Without a dictionary the raw number must be 0, its low flag bit included.
    if (segment->dictionaryLength == 0 ? dictionary != 0
                                       : segment->dictionaryLength > DELTA_DICTIONARY_LIMIT ||
                                             segment->length[DELTA_EXTRA] == 0 || IsStreamStored(segment, DELTA_EXTRA))
        return 0;
    // Summed in 64 bits, since three 32-bit lengths could wrap and slip under the bound.
    uint64_t streams = (uint64_t)segment->length[DELTA_CONTROL] + segment->length[DELTA_RUNS] +
                       segment->length[DELTA_DIFF];
    return result >= 1 && result <= DELTA_SEGMENT_LIMIT && segment->length[DELTA_EXTRA] <= result &&
           segment->length[DELTA_DIFF] <= result && streams <= 2 * result + DELTA_STREAM_SLACK &&
           DeltaSegmentFrameBytes(segment) <= result + DELTA_STREAM_SLACK;
}

uint32_t WriteDeltaSegmentHeader(const DeltaSegmentHeader* segment, unsigned char* bytes)
{
    uint32_t size = WriteDeltaNumber(segment->resultLength, bytes);
    for (int i = 0; i < DELTA_STREAMS; i++) {
        uint64_t length = segment->length[i];
        // `length` is 64 bits wide so that doubling loses no top bit.
        if (i == DELTA_DIFF) length = length << 1 | (segment->carried ? 1u : 0u);
        size += WriteDeltaNumber(length, bytes + size);
        size += WriteDeltaNumber(segment->size[i], bytes + size);
    }
    size += WriteDeltaNumber(segment->dictionaryOffset << 1 | (segment->dictionaryInResult ? 1u : 0u), bytes + size);
    return size + WriteDeltaNumber(segment->dictionaryLength, bytes + size);
}

uint64_t DeltaSegmentFrameBytes(const DeltaSegmentHeader* segment)
{
    uint64_t bytes = 0;
    for (int i = 0; i < DELTA_STREAMS; i++) bytes += segment->size[i];
    return bytes;
}
