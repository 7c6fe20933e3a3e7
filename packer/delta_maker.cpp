/*
 * Hashes files, writes a delta's body, and tries a finished delta entry by decoding it. For
 * making, both files are hashed first, because the sizes counted there go through the header to
 * the encoder. The check goes from cheap steps to dear ones: header, sizes, the base's size and
 * hash, and only then the decoding. A ResultCheck sits at both ends of the decoder: it takes the
 * decoded bytes, hashing and comparing them as they come, and gives earlier ones back when asked.
 * Damage is told before a difference from the release, so a delta that gives the wrong hash is
 * never compared in the verdict.
 */
#include "delta_maker.h"

#include "delta_encoder.h"
#include "file_io.h"
#include "source/delta_decoder.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>


// Also the size of ResultCheck's chunk, so TakeResult may read no more than this at once.
static const size_t HASH_CHUNK = 1 << 20;

// The size is the count of bytes hashed, not what the file system reports, so size and hash speak
// of the same bytes. An empty file gives size 0 and the hash of no bytes.
int HashFile(const char* path, uint64_t* size, unsigned char* hash, char* error)
{
    FILE* in = fopen(path, "rb");
    if (!in) return FailWithErrno(error, path, errno);
    unsigned char* chunk = (unsigned char*)malloc(HASH_CHUNK);
    XXH3_state_t* state = XXH3_createState();
    // From here on failures only clear `ok`, so that the one clean-up at the end is reached on
    // every path.
    int ok = chunk && state;
    if (!ok) Fail(error, "%s: %s", path, strerror(ENOMEM));
    if (ok) XXH3_128bits_reset(state);
    *size = 0;
    for (size_t got; ok && (got = fread(chunk, 1, HASH_CHUNK, in)) > 0; *size += got)
        XXH3_128bits_update(state, chunk, got);
    // fread returns 0 at the end of the file and on an error alike; without this a file read
    // halfway would get a hash.
    if (ok && ferror(in)) ok = FailWithErrno(error, path, errno);
    if (ok) {
        // The canonical form has one byte order on every machine, so hashes can be stored in a
        // header and compared with memcmp.
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
        memcpy(hash, canonical.digest, DELTA_HASH_SIZE);
    }
    XXH3_freeState(state);
    free(chunk);
    fclose(in);
    return ok;
}

const char deltaSizeRefusal[] = "the updater takes no delta of a file or base of 4 GiB or more";

static int WriteBody(void* context, const void* bytes, size_t count)
{
    return fwrite(bytes, 1, count, (FILE*)context) == count;
}

// A body of fewer bytes than this a segment is of long copies alone (a file that barely
// changed: each segment costs its few bytes of header and one entry): made again in
// segments of DELTA_SEGMENT_LIMIT, it costs a quarter of that. Its decoding is a few long
// reads, so the fewer threads the longer segments leave room for cost nothing.
enum { CHEAP_SEGMENT_BYTES = 64 };

// Opening with "wb" empties the file, so a second call for the same `bodyPath` leaves nothing of
// the first body. `base` and `file` stay open for the caller, who may pass them again with another
// segment length.
static int Encode(FILE* base, FILE* file, const DeltaHeader* header, const char* bodyPath, uint32_t segmentLength,
                  uint64_t* bodySize, char* error, const char* basePath, const char* filePath)
{
    FILE* body = fopen(bodyPath, "wb");
    if (!body) return FailWithErrno(error, bodyPath, errno);
    DeltaEncoderSettings settings;
    DeltaEncoderDefaults(&settings);
    settings.segmentLength = segmentLength;
    EncoderOutput output = {WriteBody, body};
    EncodeResult made = EncodeDeltaFiles(base, header->baseSize, file, header->resultSize, &settings, &output, bodySize);
    int ok = 1;
    // The encoder does not tell which of its two inputs failed, so the message names both.
    if (made == ENCODE_READ_FAILED) ok = Fail(error, "%s or %s: reading failed: %s", basePath, filePath, strerror(errno));
    if (made == ENCODE_WRITE_FAILED) ok = FailWithErrno(error, bodyPath, errno);
    if (made == ENCODE_NO_MEMORY)
        ok = Fail(error, "%s: %s for its delta against %s", filePath, strerror(ENOMEM), basePath);
    // stdio may hold the last bytes until the close, so a full disk can show only here. An earlier
    // failure keeps its own message.
    if (fclose(body) != 0 && ok) ok = FailWithErrno(error, bodyPath, errno);
    return ok;
}

int MakeDelta(const char* basePath, const char* filePath, const char* bodyPath, DeltaHeader* header,
              uint64_t* bodySize, char* error)
{
    // Encode takes both sizes from the header, so the hashing has to come first.
    if (!HashFile(basePath, &header->baseSize, header->baseHash, error) ||
        !HashFile(filePath, &header->resultSize, header->resultHash, error))
        return 0;
    FILE* base = fopen(basePath, "rb");
    // The second file is opened only after the first, so `file` alone tells whether both are open,
    // and errno belongs to the one that failed.
    FILE* file = base ? fopen(filePath, "rb") : NULL;
    int ok = file != NULL;
    if (!ok) FailWithErrno(error, !base ? basePath : filePath, errno);
    // Rounded up: with segments of 262,144 bytes a result of 600,000 bytes has 3. Its body is then
    // made again when it is under 3 * 64 = 192 bytes; one of exactly 192 stays.
    const uint64_t segments = (header->resultSize + DELTA_SEGMENT_LENGTH - 1) / DELTA_SEGMENT_LENGTH;
    ok = ok && Encode(base, file, header, bodyPath, DELTA_SEGMENT_LENGTH, bodySize, error, basePath, filePath);
    // `ok` is tested first because a failed Encode may have left no size in `bodySize`. A result
    // of one segment has nothing to join, so it is not made again.
    if (ok && segments > 1 && *bodySize < segments * CHEAP_SEGMENT_BYTES)
        ok = Encode(base, file, header, bodyPath, DELTA_SEGMENT_LIMIT, bodySize, error, basePath, filePath);
    if (file) fclose(file);
    if (base) fclose(base);
    return ok;
}

void FormatHash(const unsigned char* hash, char* text)
{
    // The 3 is two digits and the terminating zero; the next byte's digits overwrite that zero,
    // and the last one ends the text. A byte of 10 at index 1 puts "0a" at text + 2.
    for (int i = 0; i < DELTA_HASH_SIZE; i++) snprintf(text + 2 * i, 3, "%02x", hash[i]);
}

// A part of a file as the decoder sees it: its offsets count from 0, and `start` is where that 0
// lies in the file.
struct InputAt {
    FILE* file;
    uint64_t start;
};

// Seeks before every read, so the decoder may ask in any order. A short read counts as a failure.
static int ReadInputAt(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    InputAt* input = (InputAt*)context;
    return SeekFile(input->file, input->start + offset) && fread(buffer, 1, count, input->file) == count;
}

// The decoded result: hashed, and compared with the release's file as it comes; kept, for
// the segments whose dictionaries lie in it.
struct ResultCheck {
    XXH3_state_t* state;
    FILE* release;  // null: compared with nothing
    unsigned char* chunk;
    // `differs`, once set, stops all further reading of the release. A failed read sets both, so
    // `releaseUnread` has to be looked at first.
    int differs, releaseUnread;
    std::vector<unsigned char> made;
};

// Gives back only what TakeResult has already received. The offset is checked first so that the
// subtraction cannot wrap: of 1000 bytes made, 100 at offset 900 are given and 101 are refused.
static int ReadMade(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    const std::vector<unsigned char>& made = ((ResultCheck*)context)->made;
    if (offset > made.size() || count > made.size() - offset) return 0;
    memcpy(buffer, made.data() + offset, count);
    return 1;
}

// Returns 1 even when the release differs: the decoding must run to its end for the hash to cover
// the whole result. The release is read on from where the last call stopped, so the bytes must
// come in order.
static int TakeResult(void* context, const unsigned char* bytes, uint32_t count)
{
    ResultCheck* check = (ResultCheck*)context;
    XXH3_128bits_update(check->state, bytes, count);
    check->made.insert(check->made.end(), bytes, bytes + count);
    for (uint32_t done = 0; check->release && !check->differs && done < count;) {
        // A count larger than the chunk is compared in pieces: 2.5 MiB as 1, 1 and 0.5 MiB.
        uint32_t want = count - done < HASH_CHUNK ? count - done : (uint32_t)HASH_CHUNK;
        if (fread(check->chunk, 1, want, check->release) != want)
            check->releaseUnread = 1;
        // After a failed read memcmp is skipped, since the chunk then does not hold the release's
        // bytes.
        check->differs = check->releaseUnread || memcmp(check->chunk, bytes + done, want) != 0;
        done += want;
    }
    return 1;
}

// Hands `verdict` back, so that a caller can set the text and return in one statement. Text that
// does not fit is cut at `textSize`.
static DeltaVerdict Verdict(DeltaVerdict verdict, char* text, size_t textSize, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(text, textSize, format, args);
    va_end(args);
    return verdict;
}

// Decodes the body against the open base into `check`, then tells what came out.
static DeltaVerdict DecodeEntry(FILE* archive, uint64_t start, uint64_t size, FILE* base,
                                const DeltaHeader* header, ResultCheck* check, char* text,
                                size_t textSize)
{
    InputAt deltaAt = {archive, start + DELTA_HEADER_SIZE}, baseAt = {base, 0};
    // The subtraction cannot wrap: CheckDeltaEntry gets here only after ReadDeltaEntryHeader found
    // room for the header.
    DeltaInput body = {ReadInputAt, &deltaAt, size - DELTA_HEADER_SIZE};
    DeltaInput source = {ReadInputAt, &baseAt, header->baseSize};
    DeltaInput made = {ReadMade, check, header->resultSize};
    DeltaSink sink = {TakeResult, check, NULL};
    check->made.reserve((size_t)header->resultSize);  // the result whole, not twice it while it grows
    XXH3_128bits_reset(check->state);
    switch (DecodeDeltaBody(&body, &source, &made, header->resultSize, &sink)) {
    case DECODE_DONE: break;
    // Only a refused body is blamed on the delta; want of memory or a failed read says nothing
    // about it and gives DELTA_UNREAD.
    case DECODE_MALFORMED:
        return Verdict(DELTA_DAMAGED, text, textSize, "DAMAGED DELTA: the updater's decoder refuses it");
    case DECODE_NO_MEMORY: return Verdict(DELTA_UNREAD, text, textSize, "%s", strerror(ENOMEM));
    default: return Verdict(DELTA_UNREAD, text, textSize, "reading failed: %s", strerror(errno));
    }
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(check->state));
    // A body can decode without complaint and still give wrong bytes; only the hash shows that.
    if (memcmp(canonical.digest, header->resultHash, DELTA_HASH_SIZE) != 0)
        return Verdict(DELTA_DAMAGED, text, textSize,
                       "DAMAGED DELTA: it gives other bytes than its header names");
    // The one return that leaves `text` unset; TellResult fills it.
    return DELTA_GIVES_RESULT;
}

// What a delta that gives its header's result gave, against the release's file when asked.
static DeltaVerdict TellResult(const ResultCheck* check, const char* basePath,
                               const char* releasePath, int sameSize, const DeltaHeader* header,
                               uint64_t releaseSize, char* text, size_t textSize)
{
    if (!releasePath)
        return Verdict(DELTA_GIVES_RESULT, text, textSize,
                       "a delta: applies to %s, gives the bytes its header names", basePath);
    if (check->releaseUnread)
        return Verdict(DELTA_UNREAD, text, textSize, "NOT COMPARED: reading %s failed", releasePath);
    // With unequal sizes the release was never opened and `differs` is still 0, so `sameSize` has
    // to be asked as well.
    if (!sameSize || check->differs)
        return Verdict(DELTA_NOT_RELEASE, text, textSize, "a delta: applies to %s, but gives %llu "
                       "bytes that are NOT THE RELEASE'S (%llu bytes)", basePath,
                       (unsigned long long)header->resultSize, (unsigned long long)releaseSize);
    return Verdict(DELTA_GIVES_RESULT, text, textSize,
                   "a delta: applies to %s, gives the release's bytes", basePath);
}

int ReadDeltaEntryHeader(FILE* archive, uint64_t start, uint64_t size, DeltaHeader* header)
{
    unsigned char bytes[DELTA_HEADER_SIZE];
    // The size is tested before reading, so that bytes after a short entry are not taken for its
    // header.
    return size >= DELTA_HEADER_SIZE && SeekFile(archive, start) &&
           fread(bytes, 1, sizeof bytes, archive) == sizeof bytes && ReadDeltaHeader(bytes, size, header);
}

int IsDeltaSizeRefused(const DeltaHeader* header, char* text, size_t textSize)
{
    if (IsDeltaSizeTaken(header->baseSize, header->resultSize)) return 0;
    Verdict(DELTA_DAMAGED, text, textSize, "REFUSED BY THE UPDATER: a delta of %llu bytes to %llu; %s",
            (unsigned long long)header->baseSize, (unsigned long long)header->resultSize, deltaSizeRefusal);
    return 1;
}

DeltaVerdict CheckDeltaEntry(FILE* archive, uint64_t start, uint64_t size, const char* basePath,
                             const char* releasePath, char* text, size_t textSize)
{
    DeltaHeader header;
    if (!ReadDeltaEntryHeader(archive, start, size, &header))
        return Verdict(DELTA_DAMAGED, text, textSize, "DAMAGED DELTA: no delta header");
    if (IsDeltaSizeRefused(&header, text, textSize)) return DELTA_DAMAGED;
    char error[ARCHIVE_ERROR_SIZE];
    FileFacts baseFacts;
    unsigned char baseHash[DELTA_HASH_SIZE];
    if (!GetFileFacts(basePath, &baseFacts) || baseFacts.kind != PATH_FILE) {
        FailToRead(error, basePath, &baseFacts, errno);
        return Verdict(DELTA_NOT_FOR_BASE, text, textSize, "NO BASE to apply the delta to: %s", error);
    }
    // Replaces the size from GetFileFacts with the count of bytes hashed, which is what the next
    // test needs.
    if (!HashFile(basePath, &baseFacts.size, baseHash, error))
        return Verdict(DELTA_UNREAD, text, textSize, "%s", error);
    if (baseFacts.size != header.baseSize || memcmp(baseHash, header.baseHash, DELTA_HASH_SIZE) != 0) {
        char wanted[2 * DELTA_HASH_SIZE + 1], found[2 * DELTA_HASH_SIZE + 1];
        FormatHash(header.baseHash, wanted);
        FormatHash(baseHash, found);
        return Verdict(DELTA_NOT_FOR_BASE, text, textSize,
                       "NOT FOR THE BASE: the delta applies to %llu bytes XXH3-128 %s, %s has "
                       "%llu bytes XXH3-128 %s", (unsigned long long)header.baseSize, wanted,
                       basePath, (unsigned long long)baseFacts.size, found);
    }
    FileFacts releaseFacts;
    // Looked at before the decoding, so that a missing release file is told without that work.
    if (releasePath && (!GetFileFacts(releasePath, &releaseFacts) || releaseFacts.kind != PATH_FILE)) {
        FailToRead(error, releasePath, &releaseFacts, errno);
        return Verdict(DELTA_UNREAD, text, textSize, "NOT COMPARED: the release folder's %s", error);
    }
    // A release file of another size cannot match, so it is not opened; the delta is still
    // decoded, to tell a damaged one from one that gives another file.
    int sameSize = releasePath && releaseFacts.size == header.resultSize;
    FILE* base = fopen(basePath, "rb");
    ResultCheck check = {XXH3_createState(), sameSize ? fopen(releasePath, "rb") : NULL,
                         (unsigned char*)malloc(HASH_CHUNK), 0, 0, {}};
    DeltaVerdict verdict;
    // A null release is a failure only when one was to be opened.
    if (!base || !check.state || !check.chunk || (sameSize && !check.release))
        verdict = Verdict(DELTA_UNREAD, text, textSize, "%s", strerror(errno));
    else
        verdict = DecodeEntry(archive, start, size, base, &header, &check, text, textSize);
    if (verdict == DELTA_GIVES_RESULT)
        verdict = TellResult(&check, basePath, releasePath, sameSize, &header, releaseFacts.size,
                             text, textSize);
    if (check.release) fclose(check.release);
    if (base) fclose(base);
    free(check.chunk);
    XXH3_freeState(check.state);
    return verdict;
}
