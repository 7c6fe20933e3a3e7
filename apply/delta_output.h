// A file that the update data holds as a delta entry (source/delta_format.h): the check of
// the installed game file against the delta's base (read and hashed a piece at a time, in
// one piece's memory; before the result is written, or on a thread of its own while it
// is), and the new bytes decoded from the installed file and the entry (source/delta_decoder.h)
// and written through the piece output, as a copied file's are: counted, flushed, hashed,
// and stoppable at each piece, each piece written straight from a decoder's segment.
// Memory stays fixed: the decoding threads' decoders (segment_threads.h) and
// the check's piece besides the piece buffer.
#pragma once
#include <windows.h>

#include "piece_output.h"
#include "segment_threads.h"
#include "source/delta_format.h"
#include "source/source_stream.h"
#include "source/delta_decoder.h"

// Reads the header of the delta entry `stream`. 1 when it holds one whose sizes an updater
// of files under 4 GiB can take, with a body after it (none for a result of no bytes).
int ReadStreamDeltaHeader(SourceStream* stream, DeltaHeader* header);
// 1 when the delta's result may be installed by a build with this pin: no pin, or the
// result's size and hash are the pin's.
int IsDeltaForPin(const DeltaHeader* header, const ReleasePin* pin);

enum InstalledFile { INSTALLED_BASE, INSTALLED_RESULT, INSTALLED_OTHER, INSTALLED_UNREADABLE,
                     INSTALLED_STOPPED };
// Which version the game file at `path` is: the delta's base, already its result (an
// earlier run was killed after replacing it), or another (also: missing). Reads it whole
// when its size is one of theirs, adding each piece to `hashed` once it is hashed (the
// update's progress); `stop` set nonzero ends the read early.
InstalledFile CheckInstalledFile(const char* path, const DeltaHeader* header,
                                 const volatile LONG* stop, volatile LONG64* hashed);

// The game file the result is made from: a read of it that fails is the player's disk or
// another program's hold, never the update data's fault.
struct BaseFile {
    SourceStream* stream;
    int readFailed;
};

// The body of the delta entry `delta` (its header read) and the base file `base`, as the
// decoder reads them.
DeltaInput DeltaBodyInput(SourceStream* delta);
DeltaInput BaseInput(BaseFile* base);
// The result of `resultSize` bytes as it is written to a file, read through `reading`, a
// handle of that file's own.
DeltaInput WrittenResultInput(HANDLE reading, uint64_t resultSize);

// Decodes the body of the delta entry `delta` (its header read) against the game file
// `base` into `sink`, which writes to the file `result` (it shares reading and writing), its
// segments on several threads of `threads` (segment_threads.h), each reading through streams
// and a handle of `result` of its own. `baseReadFailed` is set when a read of `base` failed.
DecodeResult DecodeDelta(SegmentThreads* threads, SourceStream* delta, uint64_t resultSize, SourceStream* base,
                         HANDLE result, const DeltaSink* sink, int* baseReadFailed);

// Decodes the delta entry `delta` (header read into `header`) against the game file at
// `basePath` into `file`, written through `output`, on `threads` (DecodeDelta).
// COPY_SOURCE_DAMAGED when the delta is damaged or its result is not the header's (or the
// pin's, when given); COPY_BASE_FAILED when the game file cannot be opened or read;
// COPY_STOPPED when `stop` was set.
// With `checked`, the game file is checked against the delta's base meanwhile, on a thread
// of its own, counting into `checked` (CheckInstalledFile): COPY_BASE_DIFFERS when it is
// not the base, and the result's last piece counts only once both are found right.
CopyResult WriteDeltaResult(PieceOutput* output, SegmentThreads* threads, HANDLE file, SourceStream* delta,
                            const DeltaHeader* header, const char* basePath,
                            const ReleasePin* pin, volatile LONG64* checked, const volatile LONG* stop);
