#include "delta_output.h"

#include <string.h>

#include "segment_threads.h"

int ReadStreamDeltaHeader(SourceStream* stream, DeltaHeader* header)
{
    unsigned char bytes[DELTA_HEADER_SIZE];
    return GetSourceStreamSize(stream) >= DELTA_HEADER_SIZE &&
           ReadSourceStreamAt(stream, 0, bytes, DELTA_HEADER_SIZE) &&
           ReadDeltaHeader(bytes, DELTA_HEADER_SIZE, header) &&
           IsDeltaSizeTaken(header->baseSize, header->resultSize) &&
           (GetSourceStreamSize(stream) > DELTA_HEADER_SIZE || header->resultSize == 0);
}

int IsDeltaForPin(const DeltaHeader* header, const ReleasePin* pin)
{
    return !pin || (pin->size == header->resultSize &&
                    memcmp(pin->xxh3, header->resultHash, DELTA_HASH_SIZE) == 0);
}

// The pin a header makes of the result: the bytes the new file must be.
static ReleasePin ResultPin(const DeltaHeader* header)
{
    ReleasePin pin = {"", (DWORD)header->resultSize, {}, {}};
    memcpy(pin.xxh3, header->resultHash, DELTA_HASH_SIZE);
    return pin;
}

// The check reads the installed file a piece at a time and hashes each piece as it comes,
// while it is in the cache. A thread that read a piece ahead of the hash was tried: XXH3
// (with AVX2) hashes a piece in a fifth of the time its read from the cache takes, so it
// saved little, and handing each piece to another processor's cache cost more (the check
// of the bench's 1536 MiB base, 3 runs each: 102 to 283 ms warm with the thread, 113 to
// 177 ms in turn; 363 to 894 against 282 to 775 ms with the page cache dropped). Its
// pieces are of 256 KiB, read from the cache as fast as 1 MiB ones: the check may run
// beside the decoding threads, whose memory takes most of what a delta may use.
enum { CHECK_PIECE = 256 << 10 };

// Reads the stream whole, in order, a piece at a time, and gives each piece to `take`. 0 when
// a read fails, there is no memory for the piece, or `stop` was set.
static int ReadInPieces(SourceStream* stream, const volatile LONG* stop,
                        void (*take)(void* context, const unsigned char* bytes, DWORD count), void* context)
{
    unsigned char* piece = (unsigned char*)GlobalAlloc(GMEM_FIXED, CHECK_PIECE);
    int ok = piece != NULL;
    const DWORD size = GetSourceStreamSize(stream);
    for (DWORD offset = 0; ok && offset < size; offset += CHECK_PIECE) {
        DWORD count = size - offset < (DWORD)CHECK_PIECE ? size - offset : (DWORD)CHECK_PIECE;
        ok = !*stop && ReadSourceStreamAt(stream, offset, piece, count);
        if (ok) take(context, piece, count);
    }
    if (piece) GlobalFree(piece);
    return ok;
}

struct HashedPieces {
    ReleaseHash* hash;
    volatile LONG64* hashed;
};

static void HashPiece(void* context, const unsigned char* bytes, DWORD count)
{
    HashedPieces* pieces = (HashedPieces*)context;
    AddReleaseBytes(pieces->hash, bytes, count);
    InterlockedExchangeAdd64(pieces->hashed, count);
}

static int HashStream(SourceStream* stream, ReleaseHash* hash, const volatile LONG* stop,
                      volatile LONG64* hashed)
{
    HashedPieces pieces = {hash, hashed};
    return ReadInPieces(stream, stop, HashPiece, &pieces);
}

InstalledFile CheckInstalledFile(const char* path, const DeltaHeader* header,
                                 const volatile LONG* stop, volatile LONG64* hashed)
{
    SourceStream* file = OpenFileStream(path);
    if (!file) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? INSTALLED_OTHER
                                                                               : INSTALLED_UNREADABLE;
    }
    DWORD size = GetSourceStreamSize(file);
    int mayBeBase = size == header->baseSize, mayBeResult = size == header->resultSize;
    InstalledFile found = INSTALLED_OTHER;
    if (IsSourceStreamWhole(file) && (mayBeBase || mayBeResult)) {
        ReleasePin pin = ResultPin(header);
        ReleaseHash* hash = StartReleaseHash(&pin);
        if (!HashStream(file, hash, stop, hashed)) found = *stop ? INSTALLED_STOPPED : INSTALLED_UNREADABLE;
        else if (mayBeBase && HasHash(hash, header->baseHash)) found = INSTALLED_BASE;
        else if (mayBeResult && HasHash(hash, header->resultHash)) found = INSTALLED_RESULT;
    }
    CloseSourceStream(file);
    return found;
}

// CheckInstalledFile on a thread of its own, while the delta's result is made from the same
// file: the check reads it in order, the decoder where it copies from it. The delta entry is
// read in order by the scan of its segment headers (source/delta_decoder.h), on the caller's
// thread, beside it: a thread that read the entry whole before the check, as one first did,
// kept the base out of the cache meanwhile, where the decoders read it too (Chromium's 78
// MB entry took about 40 ms before the check began).
struct InstalledFileCheck {
    const char* path;
    const DeltaHeader* header;
    volatile LONG64* hashed;
    volatile LONG stop;  // set: the check ends early, as INSTALLED_STOPPED
    InstalledFile found;
    HANDLE thread;
};

enum { CHECK_THREAD_STACK = 256 << 10, CHECK_STOP_POLL = 50 };

static DWORD WINAPI CheckOnItsThread(LPVOID parameter)
{
    InstalledFileCheck* check = (InstalledFileCheck*)parameter;
    check->found = CheckInstalledFile(check->path, check->header, &check->stop, check->hashed);
    return 0;
}

// 0 when the thread cannot start.
static int StartInstalledFileCheck(InstalledFileCheck* check, const char* path, const DeltaHeader* header,
                                   volatile LONG64* hashed)
{
    check->path = path;
    check->header = header;
    check->hashed = hashed;
    check->stop = 0;
    check->found = INSTALLED_STOPPED;
    check->thread = CreateThread(NULL, CHECK_THREAD_STACK, CheckOnItsThread, check,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    return check->thread != NULL;
}

// The check's verdict, once it ends: at once when `stopNow`, else when it is done or `stop`
// is set.
static InstalledFile EndInstalledFileCheck(InstalledFileCheck* check, int stopNow, const volatile LONG* stop)
{
    if (stopNow) InterlockedExchange(&check->stop, 1);
    while (WaitForSingleObject(check->thread, CHECK_STOP_POLL) == WAIT_TIMEOUT)
        if (*stop) InterlockedExchange(&check->stop, 1);
    CloseHandle(check->thread);
    return check->found;
}

static int ReadDeltaBody(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    return ReadSourceStreamAt((SourceStream*)context, (DWORD)(DELTA_HEADER_SIZE + offset), buffer,
                              count);
}

static int ReadBase(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    BaseFile* base = (BaseFile*)context;
    if (ReadSourceStreamAt(base->stream, (DWORD)offset, buffer, count)) return 1;
    base->readFailed = 1;
    return 0;
}

DeltaInput DeltaBodyInput(SourceStream* delta)
{
    DeltaInput input = {ReadDeltaBody, delta, GetSourceStreamSize(delta) - DELTA_HEADER_SIZE};
    return input;
}

DeltaInput BaseInput(BaseFile* base)
{
    DeltaInput input = {ReadBase, base, GetSourceStreamSize(base->stream)};
    return input;
}

// A read of the temporary file the result is being written to, through a handle of its
// own: the bytes its segments' dictionaries name, which the sink wrote before.
static int ReadWrittenResult(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    HANDLE file = (HANDLE)context;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    DWORD read = 0;
    return SetFilePointerEx(file, at, NULL, FILE_BEGIN) && ReadFile(file, buffer, count, &read, NULL) &&
           read == count;
}

DeltaInput WrittenResultInput(HANDLE reading, uint64_t resultSize)
{
    DeltaInput input = {ReadWrittenResult, reading, resultSize};
    return input;
}

struct ResultSink {
    PieceOutput* output;
    const volatile LONG* stop;
    int writeFailed;
};

// One decoded segment, checked by the piece output before it is written.
static void CheckResultBytes(void* context, const unsigned char* bytes, uint32_t count)
{
    CheckHeldBytes(((ResultSink*)context)->output, bytes, count);
}

// One decoded segment, checked, written a piece at a time straight from the decoder's memory
// by the piece output, which writes and counts it.
static int WriteResultBytes(void* context, const unsigned char* bytes, uint32_t count)
{
    ResultSink* sink = (ResultSink*)context;
    while (count > 0) {
        if (*sink->stop) return 0;
        DWORD piece = count < COPY_BUFFER_SIZE ? count : COPY_BUFFER_SIZE;
        if (!WriteHeldPiece(sink->output, bytes, piece)) {
            sink->writeFailed = 1;
            return 0;
        }
        bytes += piece;
        count -= piece;
    }
    return 1;
}

// What each decoding thread reads through: the delta entry and the game file, opened again
// for it (its own file position), or the caller's own when one thread decodes alone; and
// the result written so far, through a reading handle of its own.
struct ThreadStreams {
    SourceStream* delta[SEGMENT_THREADS_MAX];
    BaseFile base[SEGMENT_THREADS_MAX];
    HANDLE result[SEGMENT_THREADS_MAX];
    SegmentThreadInputs inputs[SEGMENT_THREADS_MAX];
    int count;
};

static int OpenThreadStreams(ThreadStreams* streams, SourceStream* delta, SourceStream* base, HANDLE result,
                             uint64_t resultSize, int threads)
{
    memset(streams, 0, sizeof *streams);
    for (; streams->count < threads; streams->count++) {
        int k = streams->count;
        streams->delta[k] = threads == 1 ? delta : ReopenSourceStream(delta);
        streams->base[k].stream = threads == 1 ? base : ReopenSourceStream(base);
        streams->result[k] = ReOpenFile(result, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
        if (!streams->delta[k] || !streams->base[k].stream || streams->result[k] == INVALID_HANDLE_VALUE) return 0;
        streams->inputs[k].body = DeltaBodyInput(streams->delta[k]);
        streams->inputs[k].base = BaseInput(&streams->base[k]);
        streams->inputs[k].result = WrittenResultInput(streams->result[k], resultSize);
    }
    return 1;
}

// 1 when a read of the game file failed on any thread.
static int CloseThreadStreams(ThreadStreams* streams, SourceStream* delta, SourceStream* base)
{
    int baseFailed = 0;
    for (int k = 0; k <= streams->count && k < SEGMENT_THREADS_MAX; k++) {
        baseFailed |= streams->base[k].readFailed;
        if (streams->delta[k] && streams->delta[k] != delta) CloseSourceStream(streams->delta[k]);
        if (streams->base[k].stream && streams->base[k].stream != base) CloseSourceStream(streams->base[k].stream);
        if (streams->result[k] && streams->result[k] != INVALID_HANDLE_VALUE) CloseHandle(streams->result[k]);
    }
    return baseFailed;
}

DecodeResult DecodeDelta(SegmentThreads* pool, SourceStream* delta, uint64_t resultSize, SourceStream* base,
                         HANDLE result, const DeltaSink* sink, int* baseReadFailed)
{
    DeltaInput deltaInput = DeltaBodyInput(delta);
    SegmentNeeds needs = {0, 0, 0};
    int threads = CountSegmentThreads(&deltaInput, resultSize, &needs);
    ThreadStreams streams;
    DecodeResult decoded = DECODE_NO_MEMORY;
    if (OpenThreadStreams(&streams, delta, base, result, resultSize, threads < 1 ? 1 : threads))
        decoded = DecodeSegmentsOnThreads(pool, &deltaInput, resultSize, sink, streams.inputs, streams.count,
                                          &needs);
    *baseReadFailed = CloseThreadStreams(&streams, delta, base);
    return decoded;
}

// What the check made while the result was written found, as the result's outcome: its
// stop, asked because the decoding stopped (a stop or a failed write), leaves that outcome.
static CopyResult CheckedBase(InstalledFile found, int stoppedByDecoding, CopyResult decoded)
{
    if (found == INSTALLED_BASE || (found == INSTALLED_STOPPED && stoppedByDecoding)) return decoded;
    if (found == INSTALLED_STOPPED) return COPY_STOPPED;
    return found == INSTALLED_UNREADABLE ? COPY_BASE_FAILED : COPY_BASE_DIFFERS;
}

static CopyResult DecodedResult(DecodeResult decoded, const ResultSink* sink, int baseReadFailed)
{
    if (decoded == DECODE_DONE) return COPY_DONE;
    if (decoded == DECODE_SINK_STOPPED) return sink->writeFailed ? COPY_WRITE_FAILED : COPY_STOPPED;
    if (decoded == DECODE_READ_FAILED && baseReadFailed) return COPY_BASE_FAILED;
    return decoded == DECODE_NO_MEMORY ? COPY_WRITE_FAILED : COPY_SOURCE_DAMAGED;
}

CopyResult WriteDeltaResult(PieceOutput* output, SegmentThreads* threads, HANDLE file, SourceStream* delta,
                            const DeltaHeader* header, const char* basePath,
                            const ReleasePin* pin, volatile LONG64* checked, const volatile LONG* stop)
{
    SourceStream* base = OpenFileStream(basePath);
    if (!base) return COPY_BASE_FAILED;
    InstalledFileCheck check;
    if (checked && !StartInstalledFileCheck(&check, basePath, header, checked)) {
        CloseSourceStream(base);
        return COPY_WRITE_FAILED;  // no thread: the system is out of resources
    }
    ReleasePin resultPin = ResultPin(header);
    if (pin) BeginPieceFile(output, file, pin);
    else BeginPieceFileForXxh3(output, file, &resultPin);
    ResultSink sinkState = {output, stop, 0};
    DeltaSink sink = {WriteResultBytes, &sinkState, CheckResultBytes};
    int baseReadFailed = 0;
    DecodeResult decoded = DecodeDelta(threads, delta, header->resultSize, base, file, &sink, &baseReadFailed);
    CloseSourceStream(base);
    CopyResult result = DecodedResult(decoded, &sinkState, baseReadFailed);
    if (checked) {
        int stoppedByDecoding = decoded == DECODE_SINK_STOPPED;
        result = CheckedBase(EndInstalledFileCheck(&check, stoppedByDecoding, stop), stoppedByDecoding, result);
    }
    if (result != COPY_DONE) return result;
    return EndPieceFile(output) ? COPY_DONE : COPY_SOURCE_DAMAGED;
}
