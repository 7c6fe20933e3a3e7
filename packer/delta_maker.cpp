#include "delta_maker.h"

#include "file_io.h"
#include "source/delta_decoder.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

static const size_t HASH_CHUNK = 1 << 20;
// xdelta3's largest source window (-B).
static const uint64_t SOURCE_WINDOW_MAX = 1ull << 31;
// xdelta3 gives a window a source segment of up to the two windows together.
static_assert(NEAR_SOURCE_WINDOW + DELTA_TARGET_WINDOW <= VCDIFF_SEGMENT_READ,
              "the updater reads a near window's source segment whole");

enum { ARGUMENT_SIZE = 4096, MESSAGE_SIZE = 300 };

int HashFile(const char* path, uint64_t* size, unsigned char* hash, char* error)
{
    FILE* in = fopen(path, "rb");
    if (!in) return FailWithErrno(error, path, errno);
    unsigned char* chunk = (unsigned char*)malloc(HASH_CHUNK);
    XXH3_state_t* state = XXH3_createState();
    int ok = chunk && state;
    if (!ok) Fail(error, "%s: %s", path, strerror(ENOMEM));
    if (ok) XXH3_128bits_reset(state);
    *size = 0;
    for (size_t got; ok && (got = fread(chunk, 1, HASH_CHUNK, in)) > 0; *size += got)
        XXH3_128bits_update(state, chunk, got);
    if (ok && ferror(in)) ok = FailWithErrno(error, path, errno);
    if (ok) {
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
        memcpy(hash, canonical.digest, DELTA_HASH_SIZE);
    }
    XXH3_freeState(state);
    free(chunk);
    fclose(in);
    return ok;
}

// xdelta3 takes any argument that starts with '-' for an option, and knows no "--".
static const char* AsOperand(const char* path, char* buffer)
{
    if (path[0] != '-') return path;
    snprintf(buffer, ARGUMENT_SIZE, "./%s", path);
    return buffer;
}

// What xdelta3 wrote to its error stream, its lines joined, cut to fit `message`.
static void KeepMessage(char* message, const char* bytes, size_t count)
{
    size_t length = strlen(message);
    for (size_t i = 0; i < count && length + 1 < MESSAGE_SIZE; i++) {
        char c = bytes[i] == '\n' || bytes[i] == '\r' ? ' ' : bytes[i];
        if (c == ' ' && (length == 0 || message[length - 1] == ' ')) continue;
        message[length++] = c;
    }
    message[length] = 0;
}

static int FailRunning(char* error, const char* message, const char* outcome)
{
    size_t length = strlen(message);
    if (length == 0) return Fail(error, "xdelta3 %s: it gave no reason", outcome);
    int trimmed = message[length - 1] == ' ';
    return Fail(error, "xdelta3 %s: %.*s", outcome, (int)(length - trimmed), message);
}

const char deltaSizeRefusal[] = "the updater takes no delta of a file or base of 4 GiB or more";

#ifdef _WIN32
// CreateProcessA looks in updpack.exe's own folder first, then the current one, Windows'
// own folders and the PATH.
static const char xdelta3Missing[] =
    "--base needs xdelta3, and there is none beside updpack.exe or on the PATH (put there "
    "xdelta3.exe, a Windows build of xdelta3 3.x)";
#else
static const char xdelta3Missing[] =
    "--base needs xdelta3, and there is none on the PATH (Debian: apt-get install xdelta3)";
#endif

#ifdef _WIN32
// One argument as the C run-time's command line parser reads it back: in quotes, with
// backslashes doubled only where a quote follows them. The parser takes a double-byte
// character of the code page whole, so its trail byte (0x5C in ソ, 表, 十, 能) is no
// backslash: it is copied with its lead byte.
static void AppendQuoted(char* line, size_t size, const char* argument)
{
    size_t length = strlen(line);
    if (length + 1 < size) line[length++] = '"';
    for (const char* p = argument;; p++) {
        size_t backslashes = 0;
        while (*p == '\\') backslashes++, p++;
        if (*p == 0 || *p == '"') backslashes *= 2;
        for (; backslashes > 0 && length + 1 < size; backslashes--) line[length++] = '\\';
        if (*p == 0) break;
        if (*p == '"' && length + 1 < size) line[length++] = '\\';
        if (IsDBCSLeadByte((BYTE)*p) && p[1] != 0 && length + 1 < size) line[length++] = *p++;
        if (length + 1 < size) line[length++] = *p;
    }
    if (length + 2 < size) line[length++] = '"', line[length++] = ' ';
    line[length] = 0;
}

// xdelta3 running: its process and the read end of its output and error stream.
struct Xdelta3Run {
    HANDLE process, output;
};

static int StartXdelta3(const char* const* arguments, Xdelta3Run* run, char* error)
{
    static char line[8 * ARGUMENT_SIZE];
    line[0] = 0;
    for (const char* const* argument = arguments; *argument; argument++)
        AppendQuoted(line, sizeof line, *argument);
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    HANDLE writeEnd;
    if (!CreatePipe(&run->output, &writeEnd, &inherited, 0))
        return Fail(error, "xdelta3: cannot make a pipe (error %lu)", GetLastError());
    SetHandleInformation(run->output, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, NULL);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process;
    SetEnvironmentVariableA("XDELTA", NULL);  // it would add options of its own
    BOOL started = CreateProcessA(NULL, line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL,
                                  &startup, &process);
    DWORD startError = GetLastError();
    CloseHandle(writeEnd);
    if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
    if (!started) CloseHandle(run->output);
    if (!started && (startError == ERROR_FILE_NOT_FOUND || startError == ERROR_PATH_NOT_FOUND))
        return Fail(error, "%s", xdelta3Missing);
    if (!started) return Fail(error, "xdelta3: cannot start it (error %lu)", startError);
    CloseHandle(process.hThread);
    run->process = process.hProcess;
    return 1;
}

// Waits for `run` to end. 1 when it succeeded; else 0 with what it said in `error`.
static int FinishXdelta3(Xdelta3Run* run, char* error)
{
    char message[MESSAGE_SIZE] = "", chunk[512];
    DWORD got, status = 1;
    while (ReadFile(run->output, chunk, sizeof chunk, &got, NULL) && got > 0)
        KeepMessage(message, chunk, got);
    CloseHandle(run->output);
    WaitForSingleObject(run->process, INFINITE);
    GetExitCodeProcess(run->process, &status);
    CloseHandle(run->process);
    char outcome[64];
    snprintf(outcome, sizeof outcome, "failed (exit status %lu)", status);
    return status == 0 ? 1 : FailRunning(error, message, outcome);
}
#else
// The environment without XDELTA, which would add options of its own.
static char** CopyEnvironment(void)
{
    size_t count = 0;
    while (environ[count]) count++;
    char** copy = (char**)calloc(count + 1, sizeof *copy);
    if (!copy) return NULL;
    size_t kept = 0;
    for (size_t i = 0; i < count; i++)
        if (strncmp(environ[i], "XDELTA=", 7) != 0) copy[kept++] = environ[i];
    return copy;
}

// xdelta3 running: its process and the read end of its output and error stream.
struct Xdelta3Run {
    pid_t process;
    int output;
};

static int StartXdelta3(const char* const* arguments, Xdelta3Run* run, char* error)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return FailWithErrno(error, "xdelta3", errno);
    char** environment = CopyEnvironment();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    int spawned = environment ? posix_spawnp(&run->process, arguments[0], &actions, NULL,
                                             (char* const*)arguments, environment)
                              : ENOMEM;
    posix_spawn_file_actions_destroy(&actions);
    free(environment);
    close(pipeEnds[1]);
    run->output = pipeEnds[0];
    if (spawned != 0) close(run->output);
    if (spawned == ENOENT) return Fail(error, "%s", xdelta3Missing);
    if (spawned != 0) return FailWithErrno(error, "xdelta3", spawned);
    return 1;
}

// Waits for `run` to end. 1 when it succeeded; else 0 with what it said in `error`.
static int FinishXdelta3(Xdelta3Run* run, char* error)
{
    char message[MESSAGE_SIZE] = "", chunk[512];
    ssize_t got;
    while ((got = read(run->output, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) KeepMessage(message, chunk, (size_t)got);
    close(run->output);
    int status;
    while (waitpid(run->process, &status, 0) < 0)
        if (errno != EINTR) return FailWithErrno(error, "xdelta3", errno);
    char outcome[64];
    if (WIFSIGNALED(status)) snprintf(outcome, sizeof outcome, "ended by signal %d", WTERMSIG(status));
    else snprintf(outcome, sizeof outcome, "failed (exit status %d)", WEXITSTATUS(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : FailRunning(error, message, outcome);
}
#endif

// One xdelta3 command line: a source window of `window` bytes, the body to `bodyPath`.
struct Xdelta3Command {
    char sourceWindow[24], targetWindow[24];
    char base[ARGUMENT_SIZE], file[ARGUMENT_SIZE], body[ARGUMENT_SIZE];
    const char* arguments[17];
};

static void SetXdelta3Command(Xdelta3Command* command, const char* basePath, const char* filePath,
                              const char* bodyPath, uint64_t window)
{
    snprintf(command->sourceWindow, sizeof command->sourceWindow, "%llu", (unsigned long long)window);
    snprintf(command->targetWindow, sizeof command->targetWindow, "%d", DELTA_TARGET_WINDOW);
    // -D: the files' bytes as they are, even when they look compressed; -S none, -A: a
    // body with no secondary compression and no application header, as the updater reads.
    // -n: no Adler-32 of each window, which the updater would have to check before writing
    // it; the header's hash of the whole result, checked before the rename, covers it.
    const char* arguments[] = {"xdelta3", "-e", "-f", "-D", "-S", "none", "-A", "-n",
                               "-B", command->sourceWindow, "-W", command->targetWindow,
                               "-s", AsOperand(basePath, command->base), AsOperand(filePath, command->file),
                               AsOperand(bodyPath, command->body), NULL};
    memcpy(command->arguments, arguments, sizeof arguments);
}

// The source windows to try for a base of `baseSize` bytes, smallest first: the near one,
// the middle one where the base is larger, and one of the base's whole size.
static int ListSourceWindows(uint64_t baseSize, uint64_t* windows)
{
    uint64_t whole = baseSize > SOURCE_WINDOW_MAX ? SOURCE_WINDOW_MAX : baseSize;
    int count = 0;
    windows[count++] = NEAR_SOURCE_WINDOW;
    if (whole > MIDDLE_SOURCE_WINDOW) windows[count++] = MIDDLE_SOURCE_WINDOW;
    if (whole > NEAR_SOURCE_WINDOW) windows[count++] = whole;
    return count;
}

// Keeps at paths[0] the body of the smallest source window that is no larger than the
// smallest body by more than 1/DELTA_SIZE_SLACK of it.
static int KeepBestBody(const char* const* paths, int count, uint64_t* bodySize, char* error)
{
    uint64_t sizes[DELTA_CANDIDATES], least = ~0ull;
    for (int k = 0; k < count; k++) {
        FileFacts facts;
        if (!GetFileFacts(paths[k], &facts)) return FailWithErrno(error, paths[k], errno);
        sizes[k] = facts.size;
        if (sizes[k] < least) least = sizes[k];
    }
    int kept = 0;
    while (sizes[kept] > least + least / DELTA_SIZE_SLACK) kept++;
    *bodySize = sizes[kept];
    return kept == 0 || ReplaceFileWith(paths[0], paths[kept], error);
}

int MakeDelta(const char* basePath, const char* filePath, const char* bodyPath,
              const char* const* otherPaths, DeltaHeader* header, uint64_t* bodySize, char* error)
{
    if (!HashFile(basePath, &header->baseSize, header->baseHash, error) ||
        !HashFile(filePath, &header->resultSize, header->resultHash, error))
        return 0;
    uint64_t windows[DELTA_CANDIDATES];
    int count = ListSourceWindows(header->baseSize, windows);
    const char* paths[DELTA_CANDIDATES] = {bodyPath, otherPaths[0], otherPaths[1]};
    // All at once: where the processors allow, about as long as the slowest alone.
    static Xdelta3Command commands[DELTA_CANDIDATES];
    Xdelta3Run runs[DELTA_CANDIDATES];
    int made[DELTA_CANDIDATES];
    char errors[DELTA_CANDIDATES][ARCHIVE_ERROR_SIZE];
    for (int k = 0; k < count; k++) {
        SetXdelta3Command(&commands[k], basePath, filePath, paths[k], windows[k]);
        made[k] = StartXdelta3(commands[k].arguments, &runs[k], errors[k]);
    }
    for (int k = 0; k < count; k++)
        if (made[k]) made[k] = FinishXdelta3(&runs[k], errors[k]);
    int ok = 1;
    for (int k = 0; ok && k < count; k++)
        if (!made[k]) ok = Fail(error, "%s", errors[k]);
    if (ok) ok = KeepBestBody(paths, count, bodySize, error);
    for (int k = 1; k < count; k++) remove(paths[k]);
    return ok;
}

void FormatHash(const unsigned char* hash, char* text)
{
    for (int i = 0; i < DELTA_HASH_SIZE; i++) snprintf(text + 2 * i, 3, "%02x", hash[i]);
}

struct InputAt {
    FILE* file;
    uint64_t start;
};

static int ReadInputAt(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    InputAt* input = (InputAt*)context;
    return SeekFile(input->file, input->start + offset) && fread(buffer, 1, count, input->file) == count;
}

// The decoded result: hashed, and compared with the release's file as it comes.
struct ResultCheck {
    XXH3_state_t* state;
    FILE* release;  // null: compared with nothing
    unsigned char* chunk;
    int differs, releaseUnread;
};

static int TakeResult(void* context, const unsigned char* bytes, uint32_t count)
{
    ResultCheck* check = (ResultCheck*)context;
    XXH3_128bits_update(check->state, bytes, count);
    for (uint32_t done = 0; check->release && !check->differs && done < count;) {
        uint32_t want = count - done < HASH_CHUNK ? count - done : (uint32_t)HASH_CHUNK;
        if (fread(check->chunk, 1, want, check->release) != want)
            check->releaseUnread = 1;
        check->differs = check->releaseUnread || memcmp(check->chunk, bytes + done, want) != 0;
        done += want;
    }
    return 1;
}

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
    DeltaInput body = {ReadInputAt, &deltaAt, size - DELTA_HEADER_SIZE};
    DeltaInput source = {ReadInputAt, &baseAt, header->baseSize};
    DeltaSink sink = {TakeResult, check, NULL};
    XXH3_128bits_reset(check->state);
    switch (DecodeDeltaBody(&body, &source, header->resultSize, &sink)) {
    case DECODE_DONE: break;
    case DECODE_MALFORMED:
        return Verdict(DELTA_DAMAGED, text, textSize, "DAMAGED DELTA: the updater's decoder refuses it");
    case DECODE_NO_MEMORY: return Verdict(DELTA_UNREAD, text, textSize, "%s", strerror(ENOMEM));
    default: return Verdict(DELTA_UNREAD, text, textSize, "reading failed: %s", strerror(errno));
    }
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(check->state));
    if (memcmp(canonical.digest, header->resultHash, DELTA_HASH_SIZE) != 0)
        return Verdict(DELTA_DAMAGED, text, textSize,
                       "DAMAGED DELTA: it gives other bytes than its header names");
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
    if (releasePath && (!GetFileFacts(releasePath, &releaseFacts) || releaseFacts.kind != PATH_FILE)) {
        FailToRead(error, releasePath, &releaseFacts, errno);
        return Verdict(DELTA_UNREAD, text, textSize, "NOT COMPARED: the release folder's %s", error);
    }
    int sameSize = releasePath && releaseFacts.size == header.resultSize;
    FILE* base = fopen(basePath, "rb");
    ResultCheck check = {XXH3_createState(), sameSize ? fopen(releasePath, "rb") : NULL,
                         (unsigned char*)malloc(HASH_CHUNK), 0, 0};
    DeltaVerdict verdict;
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
