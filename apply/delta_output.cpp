#include "delta_output.h"

#include <string.h>

#include "handoff.h"
#include "window_threads.h"

int ReadStreamDeltaHeader(SourceStream* stream, DeltaHeader* header)
{
    unsigned char bytes[DELTA_HEADER_SIZE];
    return GetSourceStreamSize(stream) > DELTA_HEADER_SIZE &&
           ReadSourceStreamAt(stream, 0, bytes, DELTA_HEADER_SIZE) &&
           ReadDeltaHeader(bytes, DELTA_HEADER_SIZE, header) &&
           IsDeltaSizeTaken(header->baseSize, header->resultSize);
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

// The check of a large installed file reads it on a thread of its own, a piece ahead of its
// hash, so that it takes about as long as the read alone; a file of fewer than
// READ_AHEAD_FROM pieces is read and hashed in turn, since a thread costs more to start
// (about 2 ms under Wine) than its hash takes (XXH3 hashes a piece in some 25 µs, a tenth
// of its read from the cache). A piece changes hands by a flag each way (handoff.h): a
// piece read from the cache comes within the hash's yields; one read from the disk takes
// milliseconds, which the hash sleeps through instead of spinning.
enum { READ_AHEAD_PIECES = 2, READ_AHEAD_FROM = 64 };

struct ReadAhead {
    SourceStream* stream;
    const volatile LONG* stop;
    volatile LONG64* hashed;  // bytes hashed so far, for the progress
    unsigned char* pieces[READ_AHEAD_PIECES];
    DWORD counts[READ_AHEAD_PIECES];
    volatile LONG full[READ_AHEAD_PIECES];  // 1: read, and not yet hashed
    volatile LONG ended;                    // the reader is done: all read, a failed read, a stop
    Waker hash;                             // wakes the hash for a piece, or the reader's end
};

static DWORD WINAPI ReadPiecesAhead(LPVOID parameter)
{
    ReadAhead* ahead = (ReadAhead*)parameter;
    SourceStream* stream = ahead->stream;
    for (DWORD left = GetSourceStreamSize(stream), i = 0; left > 0; i = (i + 1) % READ_AHEAD_PIECES) {
        while (IsFlagSet(&ahead->full[i]) && !*ahead->stop) SwitchToThread();
        if (*ahead->stop || !ReadSourceStream(stream, ahead->pieces[i], COPY_BUFFER_SIZE) ||
            !IsLastReadComplete(stream))
            break;
        ahead->counts[i] = stream->transferred;
        left -= stream->transferred;
        SetFlag(&ahead->hash, &ahead->full[i]);
    }
    SetFlag(&ahead->hash, &ahead->ended);
    return 0;
}

// 1 once piece i is read, 0 when it never will be: the reader marks its last piece before
// it ends.
static int WaitForPiece(ReadAhead* ahead, DWORD i)
{
    WaitForFlag(&ahead->hash, &ahead->full[i], &ahead->ended);
    return IsFlagSet(&ahead->full[i]);
}

// Hashes the pieces in turn as the reader hands them over. 0 when one never comes.
static int HashPiecesRead(ReadAhead* ahead, ReleaseHash* hash)
{
    for (DWORD left = GetSourceStreamSize(ahead->stream), i = 0; left > 0; i = (i + 1) % READ_AHEAD_PIECES) {
        if (!WaitForPiece(ahead, i)) return 0;
        AddReleaseBytes(hash, ahead->pieces[i], ahead->counts[i]);
        InterlockedExchangeAdd64(ahead->hashed, ahead->counts[i]);
        left -= ahead->counts[i];
        ClearFlag(&ahead->full[i]);
    }
    return 1;
}

static int HashPiecesInTurn(SourceStream* stream, ReleaseHash* hash, const volatile LONG* stop,
                            volatile LONG64* hashed)
{
    unsigned char* piece = (unsigned char*)GlobalAlloc(GMEM_FIXED, COPY_BUFFER_SIZE);
    int ok = piece != NULL;
    for (DWORD left = GetSourceStreamSize(stream); ok && left > 0; left -= stream->transferred) {
        ok = !*stop && ReadSourceStream(stream, piece, COPY_BUFFER_SIZE) && IsLastReadComplete(stream);
        if (ok) AddReleaseBytes(hash, piece, stream->transferred);
        if (ok) InterlockedExchangeAdd64(hashed, stream->transferred);
    }
    if (piece) GlobalFree(piece);
    return ok;
}

// Hashes all of `stream` into `hash`, counting the bytes into `hashed`. 0 on a failed read
// or a stop.
static int HashStream(SourceStream* stream, ReleaseHash* hash, const volatile LONG* stop,
                      volatile LONG64* hashed)
{
    if (GetSourceStreamSize(stream) / COPY_BUFFER_SIZE < READ_AHEAD_FROM)
        return HashPiecesInTurn(stream, hash, stop, hashed);
    ReadAhead ahead = {stream, stop, hashed, {}, {}, {}, 0, {}};
    unsigned char* pieces = (unsigned char*)GlobalAlloc(GMEM_FIXED, READ_AHEAD_PIECES * COPY_BUFFER_SIZE);
    HANDLE reader = NULL;
    if (pieces && StartWaker(&ahead.hash)) {
        for (int i = 0; i < READ_AHEAD_PIECES; i++) ahead.pieces[i] = pieces + i * COPY_BUFFER_SIZE;
        reader = CreateThread(NULL, 0, ReadPiecesAhead, &ahead, 0, NULL);
    }
    int ok = reader && HashPiecesRead(&ahead, hash);
    if (reader) {
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
    }
    EndWaker(&ahead.hash);
    if (pieces) GlobalFree(pieces);
    return ok && !*stop;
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

VcdiffInput DeltaBodyInput(SourceStream* delta)
{
    VcdiffInput input = {ReadDeltaBody, delta, GetSourceStreamSize(delta) - DELTA_HEADER_SIZE};
    return input;
}

VcdiffInput BaseInput(BaseFile* base)
{
    VcdiffInput input = {ReadBase, base, GetSourceStreamSize(base->stream)};
    return input;
}

struct ResultSink {
    PieceOutput* output;
    const volatile LONG* stop;
    int writeFailed;
};

// One decoded window, written a piece at a time straight from the decoder's memory by the
// piece output, which writes, hashes and counts it.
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
// for it (its own file position), or the caller's own when one thread decodes alone.
struct ThreadStreams {
    SourceStream* delta[WINDOW_THREADS_MAX];
    BaseFile base[WINDOW_THREADS_MAX];
    WindowThreadInputs inputs[WINDOW_THREADS_MAX];
    int count;
};

static int OpenThreadStreams(ThreadStreams* streams, SourceStream* delta, SourceStream* base, int threads)
{
    memset(streams, 0, sizeof *streams);
    for (; streams->count < threads; streams->count++) {
        int k = streams->count;
        streams->delta[k] = threads == 1 ? delta : ReopenSourceStream(delta);
        streams->base[k].stream = threads == 1 ? base : ReopenSourceStream(base);
        if (!streams->delta[k] || !streams->base[k].stream) return 0;
        streams->inputs[k].delta = DeltaBodyInput(streams->delta[k]);
        streams->inputs[k].base = BaseInput(&streams->base[k]);
    }
    return 1;
}

// 1 when a read of the game file failed on any thread.
static int CloseThreadStreams(ThreadStreams* streams, SourceStream* delta, SourceStream* base)
{
    int baseFailed = 0;
    for (int k = 0; k <= streams->count && k < WINDOW_THREADS_MAX; k++) {
        baseFailed |= streams->base[k].readFailed;
        if (streams->delta[k] && streams->delta[k] != delta) CloseSourceStream(streams->delta[k]);
        if (streams->base[k].stream && streams->base[k].stream != base) CloseSourceStream(streams->base[k].stream);
    }
    return baseFailed;
}

VcdiffResult DecodeDelta(SourceStream* delta, uint64_t resultSize, SourceStream* base, const VcdiffSink* sink,
                         int* baseReadFailed)
{
    VcdiffInput deltaInput = DeltaBodyInput(delta);
    uint32_t largestWindow = 0;
    int threads = CountWindowThreads(&deltaInput, GetSourceStreamSize(base), resultSize, &largestWindow);
    ThreadStreams streams;
    VcdiffResult decoded = VCDIFF_NO_MEMORY;
    if (OpenThreadStreams(&streams, delta, base, threads < 1 ? 1 : threads))
        decoded = DecodeWindowsOnThreads(&deltaInput, resultSize, sink, streams.inputs, streams.count,
                                         largestWindow);
    *baseReadFailed = CloseThreadStreams(&streams, delta, base);
    return decoded;
}

CopyResult WriteDeltaResult(PieceOutput* output, HANDLE file, SourceStream* delta,
                            const DeltaHeader* header, const char* basePath,
                            const ReleasePin* pin, const volatile LONG* stop)
{
    SourceStream* base = OpenFileStream(basePath);
    if (!base) return COPY_BASE_FAILED;
    ReleasePin resultPin = ResultPin(header);
    if (pin) BeginPieceFile(output, file, pin);
    else BeginPieceFileForXxh3(output, file, &resultPin);
    ResultSink sinkState = {output, stop, 0};
    VcdiffSink sink = {WriteResultBytes, &sinkState};
    int baseReadFailed = 0;
    VcdiffResult decoded = DecodeDelta(delta, header->resultSize, base, &sink, &baseReadFailed);
    CloseSourceStream(base);
    if (decoded == VCDIFF_DONE) return EndPieceFile(output) ? COPY_DONE : COPY_SOURCE_DAMAGED;
    if (decoded == VCDIFF_SINK_STOPPED) return sinkState.writeFailed ? COPY_WRITE_FAILED : COPY_STOPPED;
    if (decoded == VCDIFF_READ_FAILED && baseReadFailed) return COPY_BASE_FAILED;
    return decoded == VCDIFF_NO_MEMORY ? COPY_WRITE_FAILED : COPY_SOURCE_DAMAGED;
}
