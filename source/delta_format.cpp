#include "delta_format.h"

#include <string.h>

const char deltaSuffix[] = ".delta";

static const unsigned char deltaSignature[8] = {'L', 'V', 'D', 'E', 'L', 'T', 'A', 2};

enum {
    BASE_SIZE_OFFSET = 8,
    BASE_HASH_OFFSET = 16,
    RESULT_SIZE_OFFSET = 32,
    RESULT_HASH_OFFSET = 40
};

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

int ReadDeltaSegmentHeader(const unsigned char* bytes, DeltaSegmentHeader* segment)
{
    segment->resultLength = (uint32_t)ReadLittleEndian(bytes, 4);
    for (int i = 0; i < DELTA_STREAMS; i++) {
        segment->length[i] = (uint32_t)ReadLittleEndian(bytes + 4 + 8 * i, 4);
        segment->size[i] = (uint32_t)ReadLittleEndian(bytes + 8 + 8 * i, 4);
        if ((segment->length[i] == 0) != (segment->size[i] == 0)) return 0;
    }
    segment->dictionaryOffset = ReadLittleEndian(bytes + 36, 8);
    segment->dictionaryLength = (uint32_t)ReadLittleEndian(bytes + 44, 4);
    uint64_t result = segment->resultLength;
    if (segment->dictionaryLength == 0 ? segment->dictionaryOffset != 0
                                       : segment->dictionaryLength > DELTA_DICTIONARY_SEGMENTS * result ||
                                             segment->length[DELTA_EXTRA] == 0)
        return 0;
    uint64_t streams = (uint64_t)segment->length[DELTA_CONTROL] + segment->length[DELTA_RUNS] +
                       segment->length[DELTA_DIFF];
    return result >= 1 && result <= DELTA_SEGMENT_LIMIT && segment->length[DELTA_EXTRA] <= result &&
           segment->length[DELTA_DIFF] <= result && streams <= 2 * result + DELTA_STREAM_SLACK &&
           DeltaSegmentFrameBytes(segment) <= result + DELTA_STREAM_SLACK;
}

void WriteDeltaSegmentHeader(const DeltaSegmentHeader* segment, unsigned char* bytes)
{
    WriteLittleEndian(bytes, segment->resultLength, 4);
    for (int i = 0; i < DELTA_STREAMS; i++) {
        WriteLittleEndian(bytes + 4 + 8 * i, segment->length[i], 4);
        WriteLittleEndian(bytes + 8 + 8 * i, segment->size[i], 4);
    }
    WriteLittleEndian(bytes + 36, segment->dictionaryOffset, 8);
    WriteLittleEndian(bytes + 44, segment->dictionaryLength, 4);
}

uint64_t DeltaSegmentFrameBytes(const DeltaSegmentHeader* segment)
{
    uint64_t bytes = 0;
    for (int i = 0; i < DELTA_STREAMS; i++) bytes += segment->size[i];
    return bytes;
}
