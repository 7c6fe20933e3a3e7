#include "delta_format.h"

#include <string.h>

const char deltaSuffix[] = ".delta";

static const unsigned char deltaSignature[8] = {'L', 'V', 'D', 'E', 'L', 'T', 'A', 1};

enum {
    BASE_SIZE_OFFSET = 8,
    BASE_HASH_OFFSET = 16,
    RESULT_SIZE_OFFSET = 32,
    RESULT_HASH_OFFSET = 40
};

static uint64_t ReadLittleEndian64(const unsigned char* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
    return value;
}

static void WriteLittleEndian64(unsigned char* bytes, uint64_t value)
{
    for (int i = 0; i < 8; i++) bytes[i] = (unsigned char)(value >> (8 * i));
}

int IsDeltaSizeTaken(uint64_t baseSize, uint64_t resultSize)
{
    return baseSize <= 0xFFFFFFFFu && resultSize <= 0xFFFFFFFFu;
}

int ReadDeltaHeader(const unsigned char* bytes, uint64_t count, DeltaHeader* header)
{
    if (count < DELTA_HEADER_SIZE || memcmp(bytes, deltaSignature, sizeof deltaSignature) != 0)
        return 0;
    header->baseSize = ReadLittleEndian64(bytes + BASE_SIZE_OFFSET);
    memcpy(header->baseHash, bytes + BASE_HASH_OFFSET, DELTA_HASH_SIZE);
    header->resultSize = ReadLittleEndian64(bytes + RESULT_SIZE_OFFSET);
    memcpy(header->resultHash, bytes + RESULT_HASH_OFFSET, DELTA_HASH_SIZE);
    return 1;
}

void WriteDeltaHeader(const DeltaHeader* header, unsigned char* bytes)
{
    memcpy(bytes, deltaSignature, sizeof deltaSignature);
    WriteLittleEndian64(bytes + BASE_SIZE_OFFSET, header->baseSize);
    memcpy(bytes + BASE_HASH_OFFSET, header->baseHash, DELTA_HASH_SIZE);
    WriteLittleEndian64(bytes + RESULT_SIZE_OFFSET, header->resultSize);
    memcpy(bytes + RESULT_HASH_OFFSET, header->resultHash, DELTA_HASH_SIZE);
}
