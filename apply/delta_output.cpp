#include "delta_output.h"

#include <string.h>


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

// The check of an installed file reads it on a thread of its own, a piece ahead of its
// hash, so that it takes about as long as the read alone. A piece changes hands by a flag
// each way, looked at between yields: under Wine an event's wake is a round trip to its
// server, which costs about as much as hashing a piece. A piece read from the cache comes
// within the yields; one read from the disk takes milliseconds, which the hash sleeps
// through on an event instead of spinning.
enum { READ_AHEAD_PIECES = 2, READ_AHEAD_YIELDS = 1000 };

struct ReadAhead {
    SourceStream* stream;
    const volatile LONG* stop;
    volatile LONG64* hashed;  // bytes hashed so far, for the progress
    unsigned char* pieces[READ_AHEAD_PIECES];
    DWORD counts[READ_AHEAD_PIECES];
    volatile LONG full[READ_AHEAD_PIECES];  // 1: read, and not yet hashed
    volatile LONG ended;                    // the reader is done: all read, a failed read, a stop
    volatile LONG sleeping;                 // 1: the hash waits on `arrived`, or is about to
    HANDLE arrived;                         // auto-reset: a piece, or the reader's end
};

static int IsSet(const volatile LONG* flag)
{
    return InterlockedCompareExchange((volatile LONG*)flag, 0, 0) != 0;
}

// Set after the flag the hash waits for: either it sees that flag when it looks once more
// before it sleeps, or the reader sees it sleeping and wakes it.
static void SetForHash(ReadAhead* ahead, volatile LONG* flag)
{
    InterlockedExchange(flag, 1);
    if (IsSet(&ahead->sleeping)) SetEvent(ahead->arrived);
}

static DWORD WINAPI ReadPiecesAhead(LPVOID parameter)
{
    ReadAhead* ahead = (ReadAhead*)parameter;
    SourceStream* stream = ahead->stream;
    for (DWORD left = GetSourceStreamSize(stream), i = 0; left > 0; i = (i + 1) % READ_AHEAD_PIECES) {
        while (IsSet(&ahead->full[i]) && !*ahead->stop) SwitchToThread();
        if (*ahead->stop || !ReadSourceStream(stream, ahead->pieces[i], COPY_BUFFER_SIZE) ||
            !IsLastReadComplete(stream))
            break;
        ahead->counts[i] = stream->transferred;
        left -= stream->transferred;
        SetForHash(ahead, &ahead->full[i]);
    }
    SetForHash(ahead, &ahead->ended);
    return 0;
}

// 1 once piece i is read, 0 when it never will be: the reader marks its last piece before
// it ends.
static int WaitForPiece(ReadAhead* ahead, DWORD i)
{
    for (int yields = 0; !IsSet(&ahead->full[i]); yields++) {
        if (IsSet(&ahead->ended)) return IsSet(&ahead->full[i]);
        if (yields < READ_AHEAD_YIELDS) {
            SwitchToThread();
            continue;
        }
        InterlockedExchange(&ahead->sleeping, 1);
        if (!IsSet(&ahead->full[i]) && !IsSet(&ahead->ended)) WaitForSingleObject(ahead->arrived, INFINITE);
        InterlockedExchange(&ahead->sleeping, 0);
    }
    return 1;
}

// Hashes the pieces in turn as the reader hands them over. 0 when one never comes.
static int HashPiecesRead(ReadAhead* ahead, ReleaseHash* hash)
{
    for (DWORD left = GetSourceStreamSize(ahead->stream), i = 0; left > 0; i = (i + 1) % READ_AHEAD_PIECES) {
        if (!WaitForPiece(ahead, i)) return 0;
        AddReleaseBytes(hash, ahead->pieces[i], ahead->counts[i]);
        InterlockedExchangeAdd64(ahead->hashed, ahead->counts[i]);
        left -= ahead->counts[i];
        InterlockedExchange(&ahead->full[i], 0);
    }
    return 1;
}

// Hashes all of `stream` into `hash`, counting the bytes into `hashed`. 0 on a failed read
// or a stop.
static int HashStream(SourceStream* stream, ReleaseHash* hash, const volatile LONG* stop,
                      volatile LONG64* hashed)
{
    ReadAhead ahead = {stream, stop, hashed, {}, {}, {}, 0, 0, CreateEventA(NULL, FALSE, FALSE, NULL)};
    unsigned char* pieces = (unsigned char*)GlobalAlloc(GMEM_FIXED, READ_AHEAD_PIECES * COPY_BUFFER_SIZE);
    HANDLE reader = NULL;
    if (pieces && ahead.arrived) {
        for (int i = 0; i < READ_AHEAD_PIECES; i++) ahead.pieces[i] = pieces + i * COPY_BUFFER_SIZE;
        reader = CreateThread(NULL, 0, ReadPiecesAhead, &ahead, 0, NULL);
    }
    int ok = reader && HashPiecesRead(&ahead, hash);
    if (reader) {
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
    }
    if (ahead.arrived) CloseHandle(ahead.arrived);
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

CopyResult WriteDeltaResult(PieceOutput* output, HANDLE file, SourceStream* delta,
                            const DeltaHeader* header, const char* basePath,
                            const ReleasePin* pin, const volatile LONG* stop)
{
    BaseFile base = {OpenFileStream(basePath), 0};
    if (!base.stream) return COPY_BASE_FAILED;
    ReleasePin resultPin = ResultPin(header);
    if (pin) BeginPieceFile(output, file, pin);
    else BeginPieceFileForXxh3(output, file, &resultPin);
    VcdiffInput deltaInput = DeltaBodyInput(delta);
    VcdiffInput baseInput = BaseInput(&base);
    ResultSink sinkState = {output, stop, 0};
    VcdiffSink sink = {WriteResultBytes, &sinkState};
    VcdiffResult decoded = DecodeVcdiff(&deltaInput, &baseInput, header->resultSize, &sink);
    CloseSourceStream(base.stream);
    if (decoded == VCDIFF_DONE) return EndPieceFile(output) ? COPY_DONE : COPY_SOURCE_DAMAGED;
    if (decoded == VCDIFF_SINK_STOPPED) return sinkState.writeFailed ? COPY_WRITE_FAILED : COPY_STOPPED;
    if (decoded == VCDIFF_READ_FAILED && base.readFailed) return COPY_BASE_FAILED;
    return decoded == VCDIFF_NO_MEMORY ? COPY_WRITE_FAILED : COPY_SOURCE_DAMAGED;
}
