#include "archive_writer.h"

#include "delta_maker.h"
#include "source/archive_format.h"
#include "source/delta_format.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#ifndef _WIN32
#include <iconv.h>
#endif

const char partialSuffix[] = ".partial";

static const uint64_t ARCHIVE_SIZE_LIMIT = 0xFFFFFFFFull;  // 32-bit positions: under 4 GiB
static const size_t COPY_BUFFER_SIZE = 1 << 20;

static int IsTrailByte(unsigned char c)
{
    return c >= 0x40 && c <= 0xFC && c != 0x7F;
}

// Every byte a one-byte character (ASCII, half-width katakana) or a lead and trail pair.
static int IsCodePage932(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (IsCodePage932LeadByte(*p)) {
            if (!IsTrailByte(p[1])) return 0;
            p++;
        } else if (*p >= 0x80 && !(*p >= 0xA1 && *p <= 0xDF)) {
            return 0;
        }
    }
    return 1;
}

static const char* GetBaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; p++) {
#ifdef _WIN32
        // Paths are in code page 932 here: a trail byte 0x5C is no separator.
        if (IsCodePage932LeadByte((unsigned char)*p) && p[1]) p++;
        else if (*p == '/' || *p == '\\') base = p + 1;
#else
        if (*p == '/') base = p + 1;
#endif
    }
    return base;
}

#ifndef _WIN32
// Well-formed UTF-8 with at least one character past ASCII.
static int IsNonAsciiUtf8(const char* text)
{
    int wide = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p;) {
        int follow = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2
                     : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (follow < 0 || (*p >= 0x80 && *p < 0xC2)) return 0;
        wide |= follow > 0;
        for (p++; follow > 0; follow--, p++)
            if ((*p & 0xC0) != 0x80) return 0;
    }
    return wide;
}

// `text` from one character set to another, into `out`; 0 when a character has no form
// in the other.
static int ConvertText(const char* from, const char* to, const char* text, char* out, size_t outSize)
{
    iconv_t converter = iconv_open(to, from);
    if (converter == (iconv_t)-1) return 0;
    char* in = (char*)text;
    size_t inLeft = strlen(text), outLeft = outSize - 1;
    char* next = out;
    int ok = iconv(converter, &in, &inLeft, &next, &outLeft) != (size_t)-1 && inLeft == 0;
    iconv_close(converter);
    *next = 0;
    return ok;
}
#endif

int GetEntryName(const char* path, char* name, char* error)
{
    const char* base = GetBaseName(path);
    size_t length = strlen(base);
    if (length == 0) return Fail(error, "%s: no file name", path);
    if (length >= ENTRY_NAME_SIZE)
        return Fail(error, "%s: name has %u bytes, at most %u fit", path, (unsigned)length,
                    ARCHIVE_WIDE_NAME - 1);
    memcpy(name, base, length + 1);
#ifndef _WIN32
    // Linux names are UTF-8, the text the publisher sees: the updater asks for that text
    // in code page 932, so that is what the archive holds.
    if (IsNonAsciiUtf8(base) && !ConvertText("UTF-8", "CP932", base, name, ENTRY_NAME_SIZE))
        return Fail(error, "%s: the name has a character that code page 932 lacks; the updater "
                    "could never look it up", path);
#endif
    if (!IsCodePage932(name))
        return Fail(error, "%s: the name is not code page 932 text; the updater could never "
                    "look it up", path);
    length = strlen(name);
    if (length >= ARCHIVE_WIDE_NAME)
        return Fail(error, "%s: name has %u bytes in code page 932, at most %u fit", path,
                    (unsigned)length, ARCHIVE_WIDE_NAME - 1);
    if (strchr(name, '\\'))
        return Fail(error, "%s: name holds the byte 0x5C, which the updater cuts names at", path);
    return 1;
}

struct PackInput {
    const char* path;
    FileFacts facts;
    char name[ENTRY_NAME_SIZE];
    uint64_t entrySize;  // the file's size, or its delta's: header and body
    char* bodyPath;      // a delta entry's body, a temporary file; null for a whole file
    DeltaHeader delta;
};

// Every check of one input that needs no writing: its name, its kind, and that it is not
// one of the inputs before it.
static int CheckInput(PackInput* inputs, int i, char* error)
{
    PackInput* input = &inputs[i];
    if (!GetEntryName(input->path, input->name, error)) return 0;
    if (!GetFileFacts(input->path, &input->facts) || input->facts.kind != PATH_FILE)
        return FailToRead(error, input->path, &input->facts, errno);
    for (int j = 0; j < i; j++) {
        if (strcmp(input->path, inputs[j].path) == 0) return Fail(error, "%s: given twice", input->path);
        if (IsSameFile(&input->facts, &inputs[j].facts))
            return Fail(error, "%s: given twice, also as %s", input->path, inputs[j].path);
        if (CompareEntryNames(input->name, inputs[j].name) == 0)
            return Fail(error, "%s: same name as %s, ignoring case", input->path, inputs[j].path);
    }
    input->entrySize = input->facts.size;
    return 1;
}

// The index of the first input whose data would start at offset 2^31 or later, or -1.
static int FindInputPastOffsetLimit(const PackInput* inputs, int count, uint64_t* offset)
{
    *offset = 0;
    for (int i = 0; i < count; *offset += inputs[i].entrySize, i++)
        if (*offset >= ARCHIVE_OFFSET_LIMIT) return i;
    return -1;
}

// The entries' order: as given, unless a file would start at 2^31 or later. The updater
// looks entries up by name, so the order is free: the largest file then goes last, which
// leaves the most room below 2^31 (the last one starts after all the others).
static int OrderInputs(PackInput* inputs, int count, char* error)
{
    uint64_t offset;
    if (FindInputPastOffsetLimit(inputs, count, &offset) < 0) return 1;
    int largest = 0;
    for (int i = 1; i < count; i++)
        if (inputs[i].entrySize > inputs[largest].entrySize) largest = i;
    PackInput moved = inputs[largest];
    memmove(inputs + largest, inputs + largest + 1, (count - 1 - largest) * sizeof *inputs);
    inputs[count - 1] = moved;
    int past = FindInputPastOffsetLimit(inputs, count, &offset);
    if (past < 0) return 1;
    return Fail(error, "%s: would start at offset %llu even with the largest file, %s, packed "
                "last; offsets must stay below 2^31: pack fewer files", inputs[past].path,
                (unsigned long long)offset, moved.path);
}

static int CheckInputs(PackInput* inputs, int count, char* error)
{
    for (int i = 0; i < count; i++)
        if (!CheckInput(inputs, i, error)) return 0;
    return 1;
}

// The entries as they will be stored (a file, or its delta): sizes, order and the
// format's limits.
static int CheckLayout(PackInput* inputs, int count, char* error)
{
    for (int i = 0; i < count; i++)
        if (inputs[i].entrySize == 0)
            return Fail(error, "%s: empty file; the updater cannot find an entry of 0 bytes",
                        inputs[i].path);
    if (!OrderInputs(inputs, count, error)) return 0;
    const uint64_t directorySize = (uint64_t)count * (ARCHIVE_WIDE_NAME + ARCHIVE_LOCATION_SIZE);
    uint64_t end = ARCHIVE_HEADER_SIZE + directorySize;
    for (int i = 0; i < count; i++) {
        end += inputs[i].entrySize;
        if (end > ARCHIVE_SIZE_LIMIT) return Fail(error, "%s: the archive would reach 4 GiB", inputs[i].path);
    }
    return 1;
}

struct LoadedDirectory {
    ArchiveLayout layout;
    unsigned char* bytes;  // the whole directory, or null
    uint64_t fileSize;
};

// A name field as an archive maker leaves it: some text, ended by a zero or by the field.
static int IsNameField(const unsigned char* field, uint32_t width)
{
    if (field[0] == 0) return 0;
    for (uint32_t i = 0; i < width && field[i]; i++)
        if (field[i] < 0x20) return 0;
    return 1;
}

static int FailNotArchive(char* error, const char* path, const char* why)
{
    return Fail(error, "%s: not an update archive (%s)", path, why);
}

// Reads the header and the whole directory. 0 with the reason when the file cannot be read
// or is not an update archive: too short for its header and directory, or a name field
// that holds no name.
static int LoadDirectory(const char* path, LoadedDirectory* loaded, char* error)
{
    FileFacts facts;
    loaded->bytes = NULL;
    if (!GetFileFacts(path, &facts) || facts.kind != PATH_FILE)
        return FailToRead(error, path, &facts, errno);
    loaded->fileSize = facts.size;
    FILE* in = fopen(path, "rb");
    if (!in) return FailWithErrno(error, path, errno);
    unsigned char header[ARCHIVE_HEADER_SIZE];
    ArchiveLayout* layout = &loaded->layout;
    int ok = fread(header, 1, sizeof header, in) == sizeof header;
    if (!ok) FailNotArchive(error, path, "shorter than the 16-byte header");
    // Another file's bytes mostly read as a huge entry count: whether its directory would
    // pass 4 GiB or only the file's end, the file does not hold it.
    if (ok && !(ok = ReadArchiveLayout(header, layout) &&
                     ARCHIVE_HEADER_SIZE + (uint64_t)layout->directorySize <= facts.size))
        FailNotArchive(error, path, "its header lists more entries than the file holds");
    if (ok && !(ok = (loaded->bytes = (unsigned char*)malloc(layout->directorySize + 1)) != NULL))
        Fail(error, "%s: %s", path, strerror(ENOMEM));
    if (ok && !(ok = fread(loaded->bytes, 1, layout->directorySize, in) == layout->directorySize))
        FailWithErrno(error, path, errno);
    for (uint32_t i = 0; ok && i < layout->count; i++)
        if (!(ok = IsNameField(loaded->bytes + (size_t)i * layout->nameWidth, layout->nameWidth)))
            FailNotArchive(error, path, "a name field holds no name");
    fclose(in);
    if (!ok) free(loaded->bytes);
    return ok;
}

// The archive's place takes a new archive: nothing there, or an update archive that is not
// one of the inputs; and the temporary file is no input either.
static int CheckArchivePlace(const char* archivePath, const char* temporary,
                             const PackInput* inputs, int count, char* error)
{
    const char* paths[] = {archivePath, temporary};
    int archiveThere = 0;
    for (const char* path : paths) {
        FileFacts facts;
        if (!GetFileFacts(path, &facts)) {
            if (errno == ENOENT) continue;
            return FailWithErrno(error, path, errno);
        }
        if (facts.kind != PATH_FILE) return FailToRead(error, path, &facts, 0);
        for (int i = 0; i < count; i++)
            if (IsSameFile(&facts, &inputs[i].facts))
                return Fail(error, "%s: is one of the files to pack (%s)", path, inputs[i].path);
        archiveThere |= path == archivePath;
    }
    LoadedDirectory loaded;
    char reason[ARCHIVE_ERROR_SIZE];
    if (archiveThere && !LoadDirectory(archivePath, &loaded, reason))
        return Fail(error, "%s; updpack replaces only an update archive", reason);
    if (archiveThere) free(loaded.bytes);
    return 1;
}

static void BuildDirectory(const PackInput* inputs, int count, unsigned char* header,
                           unsigned char* directory)
{
    memset(header, 0, ARCHIVE_HEADER_SIZE);
    memcpy(header, "LUMIVANE101", 11);  // free bytes: a signature for people
    header[ARCHIVE_MARK_OFFSET] = ARCHIVE_MARK_WIDE;
    WriteLittleEndian32(header + ARCHIVE_COUNT_OFFSET, (uint32_t)count);
    unsigned char* locations = directory + (size_t)count * ARCHIVE_WIDE_NAME;
    uint32_t offset = 0;
    for (int i = 0; i < count; i++) {
        uint32_t size = (uint32_t)inputs[i].entrySize;
        memcpy(directory + (size_t)i * ARCHIVE_WIDE_NAME, inputs[i].name, strlen(inputs[i].name));
        WriteLittleEndian32(locations + (size_t)i * ARCHIVE_LOCATION_SIZE, offset);
        WriteLittleEndian32(locations + (size_t)i * ARCHIVE_LOCATION_SIZE + 4, size);
        offset += size;
    }
}

// The first write failure's reason, kept from the moment it happened.
static int FailWriting(char* error, const char* archivePath, const char* temporary)
{
    return Fail(error, "%s: writing %s failed: %s", archivePath, temporary, GetOutputFailure());
}

// Copies the `size` bytes of the file at `path` into the archive.
static int CopyFileInto(OutputFile* out, const char* path, uint64_t size, unsigned char* buffer,
                        const char* archivePath, const char* temporary, char* error)
{
    FILE* in = fopen(path, "rb");
    if (!in) return FailWithErrno(error, path, errno);
    uint64_t copied = 0;
    size_t got;
    int ok = 1;
    while (ok && (got = fread(buffer, 1, COPY_BUFFER_SIZE, in)) > 0) {
        if (!WriteOutputFile(out, buffer, got)) ok = FailWriting(error, archivePath, temporary);
        copied += got;
    }
    if (ok && ferror(in)) ok = FailWithErrno(error, path, errno);
    fclose(in);
    if (ok && copied != size) ok = Fail(error, "%s: the file changed while it was packed", path);
    return ok;
}

static int CopyEntryInto(OutputFile* out, const PackInput* input, unsigned char* buffer,
                         const char* archivePath, const char* temporary, char* error)
{
    if (!input->bodyPath)
        return CopyFileInto(out, input->path, input->facts.size, buffer, archivePath, temporary,
                            error);
    unsigned char header[DELTA_HEADER_SIZE];
    WriteDeltaHeader(&input->delta, header);
    if (!WriteOutputFile(out, header, sizeof header))
        return FailWriting(error, archivePath, temporary);
    return CopyFileInto(out, input->bodyPath, input->entrySize - DELTA_HEADER_SIZE, buffer,
                        archivePath, temporary, error);
}

static int WriteArchiveFile(OutputFile* out, const PackInput* inputs, int count,
                            const char* archivePath, const char* temporary, char* error)
{
    size_t directorySize = (size_t)count * (ARCHIVE_WIDE_NAME + ARCHIVE_LOCATION_SIZE);
    unsigned char header[ARCHIVE_HEADER_SIZE];
    unsigned char* directory = (unsigned char*)calloc(directorySize, 1);
    unsigned char* buffer = (unsigned char*)malloc(COPY_BUFFER_SIZE);
    int ok = directory && buffer;
    if (!ok) Fail(error, "%s: %s", archivePath, strerror(ENOMEM));
    if (ok) {
        BuildDirectory(inputs, count, header, directory);
        ok = WriteOutputFile(out, header, sizeof header) &&
             WriteOutputFile(out, directory, directorySize);
        if (!ok) FailWriting(error, archivePath, temporary);
    }
    for (int i = 0; ok && i < count; i++)
        ok = CopyEntryInto(out, &inputs[i], buffer, archivePath, temporary, error);
    free(buffer);
    free(directory);
    return ok;
}

static char* JoinPaths(const char* folder, const char* tail, const char* separator)
{
    char* path = (char*)malloc(strlen(folder) + strlen(separator) + strlen(tail) + 1);
    if (path) sprintf(path, "%s%s%s", folder, separator, tail);
    return path;
}

// The file of the same name as `input` in `baseFolder`: its path (to free), or null with
// `base->kind` PATH_MISSING when there is none.
static char* FindBase(const char* baseFolder, const PackInput* input, FileFacts* base)
{
    // Ends in a separator when nothing follows its last one (on Windows a trail byte 0x5C is
    // none).
    int separated = *baseFolder && !*GetBaseName(baseFolder);
    char* path = JoinPaths(baseFolder, GetBaseName(input->path), separated ? "" : "/");
    if (path && GetFileFacts(path, base)) return path;
    base->kind = PATH_MISSING;
    free(path);
    return NULL;
}

// A temporary file that is one of the files being read would be overwritten.
static int FailIfPacked(const char* temporary, const PackInput* inputs, int count,
                        const FileFacts* base, char* error)
{
    FileFacts facts;
    if (!GetFileFacts(temporary, &facts)) return 1;
    for (int i = 0; i < count; i++)
        if (IsSameFile(&facts, &inputs[i].facts))
            return Fail(error, "%s: is one of the files to pack (%s)", temporary, inputs[i].path);
    if (IsSameFile(&facts, base)) return Fail(error, "%s: is a base file", temporary);
    return 1;
}

// Stores `input` as a delta against its namesake in `baseFolder` when that makes a smaller
// entry (or the file is empty, which no whole entry can hold), and says what it chose in
// `report`. The body is written beside the archive being made, at `bodyPath`, which
// input->bodyPath then owns.
static int ChooseDelta(PackInput* inputs, int count, int i, const char* baseFolder,
                       char* bodyPath, FILE* report, char* error)
{
    PackInput* input = &inputs[i];
    FileFacts baseFacts;
    char* basePath = FindBase(baseFolder, input, &baseFacts);
    const char* whole = NULL;
    if (!basePath) whole = "no namesake in the base folder";
    else if (baseFacts.kind != PATH_FILE) whole = "its namesake in the base folder is no file";
    else if (strlen(input->name) + strlen(deltaSuffix) >= ARCHIVE_WIDE_NAME)
        whole = "the delta's entry name would not fit";
    else if (!IsDeltaSizeTaken(baseFacts.size, input->facts.size))
        whole = deltaSizeRefusal;
    uint64_t bodySize = 0;
    int ok = 1;
    if (!whole) {
        ok = FailIfPacked(bodyPath, inputs, count, &baseFacts, error);
        ok = ok && MakeDelta(basePath, input->path, bodyPath, &input->delta, &bodySize, error);
        if (ok && input->delta.resultSize != input->facts.size)
            ok = Fail(error, "%s: the file changed while it was packed", input->path);
        if (ok && DELTA_HEADER_SIZE + bodySize >= input->facts.size && input->facts.size > 0)
            whole = "its delta would not be smaller";
    }
    if (ok && !whole) {
        input->bodyPath = bodyPath;
        input->entrySize = DELTA_HEADER_SIZE + bodySize;
        strcat(input->name, deltaSuffix);
        if (report)
            fprintf(report, "%s: delta against %s, %llu bytes for %llu\n", input->path, basePath,
                    (unsigned long long)input->entrySize, (unsigned long long)input->facts.size);
    } else {
        remove(bodyPath);
        free(bodyPath);
        if (ok && report) fprintf(report, "%s: whole, %s\n", input->path, whole);
    }
    free(basePath);
    return ok;
}

// A delta's entry name against every other entry's.
static int IsSameName(const PackInput* inputs, int count, int i, char* error)
{
    for (int j = 0; j < count; j++)
        if (j != i && CompareEntryNames(inputs[i].name, inputs[j].name) == 0)
            return !Fail(error, "%s: same name as %s, ignoring case", inputs[i].path,
                         inputs[j].path);
    return 0;
}

static int ChooseDeltas(PackInput* inputs, int count, const char* baseFolder,
                        const char* temporary, FILE* report, char* error)
{
    // File i's body is TEMPORARY.i.
    for (int i = 0; i < count; i++) {
        char index[16];
        snprintf(index, sizeof index, ".%d", i);
        char* path = JoinPaths(temporary, index, "");
        int ok = path != NULL;
        if (!ok) Fail(error, "%s: %s", temporary, strerror(ENOMEM));
        if (ok) ok = ChooseDelta(inputs, count, i, baseFolder, path, report, error);
        if (!ok || (inputs[i].bodyPath && IsSameName(inputs, count, i, error))) return 0;
    }
    return 1;
}

// A pack of the archive removes the delta bodies an earlier one left when it was killed
// (TEMPORARY.N, N any number: that pack may have had more files), but never a file to pack.
struct LeftoverBodies {
    const char* folder;  // the archive's, ending in its separator, or ""
    const char* prefix;  // the temporary file's base name and "."
    const PackInput* inputs;
    int count;
};

static void RemoveIfLeftoverBody(const char* name, void* context)
{
    const LeftoverBodies* leftovers = (const LeftoverBodies*)context;
    size_t length = strlen(leftovers->prefix);
    if (strncmp(name, leftovers->prefix, length) != 0 || name[length] == 0 ||
        strspn(name + length, "0123456789") != strlen(name + length))
        return;
    char* path = JoinPaths(leftovers->folder, name, "");
    FileFacts facts;
    int isInput = 0;
    if (path && GetFileFacts(path, &facts) && facts.kind == PATH_FILE) {
        for (int i = 0; i < leftovers->count; i++) isInput |= IsSameFile(&facts, &leftovers->inputs[i].facts);
        if (!isInput) remove(path);
    }
    free(path);
}

static void RemoveLeftoverBodies(const char* temporary, const PackInput* inputs, int count)
{
    const char* base = GetBaseName(temporary);
    char* folder = (char*)malloc(base - temporary + 1);
    char* prefix = JoinPaths(base, ".", "");
    if (folder && prefix) {
        memcpy(folder, temporary, base - temporary);
        folder[base - temporary] = 0;
        LeftoverBodies leftovers = {folder, prefix, inputs, count};
        ForEachInFolder(folder, RemoveIfLeftoverBody, &leftovers);
    }
    free(prefix);
    free(folder);
}

static void RemoveDeltaBodies(PackInput* inputs, int count)
{
    for (int i = 0; i < count; i++) {
        if (inputs[i].bodyPath) remove(inputs[i].bodyPath);
        free(inputs[i].bodyPath);
    }
}

int WriteArchive(const char* archivePath, const char* const* paths, int count, char* error)
{
    return WriteArchiveWithBase(archivePath, paths, count, NULL, NULL, error);
}

int WriteArchiveWithBase(const char* archivePath, const char* const* paths, int count,
                         const char* baseFolder, FILE* report, char* error)
{
    if (count <= 0) return Fail(error, "%s: no files to pack", archivePath);
    PackInput* inputs = (PackInput*)calloc(count, sizeof(PackInput));
    char* temporary = (char*)malloc(strlen(archivePath) + sizeof partialSuffix);
    int ok = inputs && temporary;
    if (!ok) Fail(error, "%s: %s", archivePath, strerror(ENOMEM));
    for (int i = 0; ok && i < count; i++) inputs[i].path = paths[i];
    PathKind baseKind = baseFolder ? GetFolderKind(baseFolder) : PATH_FOLDER;
    if (ok && baseKind != PATH_FOLDER)
        ok = FailWithErrno(error, baseFolder, baseKind == PATH_MISSING ? ENOENT : ENOTDIR);
    if (ok) {
        strcpy(temporary, archivePath);
        strcat(temporary, partialSuffix);
        ok = CheckInputs(inputs, count, error) &&
             CheckArchivePlace(archivePath, temporary, inputs, count, error);
        if (ok) RemoveLeftoverBodies(temporary, inputs, count);
        ok = ok && (!baseFolder || ChooseDeltas(inputs, count, baseFolder, temporary, report, error)) &&
             CheckLayout(inputs, count, error);
    }
    if (ok) {
        OutputFile* out = CreateOutputFile(temporary);
        if (!out) {
            ok = FailWriting(error, archivePath, temporary);
        } else {
            ok = WriteArchiveFile(out, inputs, count, archivePath, temporary, error);
            if (!CloseOutputFile(out, ok) && ok) ok = FailWriting(error, archivePath, temporary);
            ok = ok && ReplaceFileWith(archivePath, temporary, error);
            if (!ok) remove(temporary);
        }
    }
    if (inputs) RemoveDeltaBodies(inputs, count);
    free(temporary);
    free(inputs);
    return ok;
}

static const char* CountEntries(uint32_t count)
{
    return count == 1 ? "entry" : "entries";
}

// An entry name as the publisher reads it (on Linux in UTF-8), padded to `width` columns:
// a code page 932 character takes as many columns as it has bytes.
static void PrintEntryName(FILE* out, const char* name, int width)
{
    const char* shown = name;
#ifndef _WIN32
    char text[ARCHIVE_WIDE_NAME * 3 + 1];
    if (ConvertText("CP932", "UTF-8", name, text, sizeof text)) shown = text;
#endif
    int length = (int)strlen(name);
    fprintf(out, "%s%*s", shown, length < width ? width - length : 0, "");
}

static int IsDeltaName(const char* name)
{
    size_t length = strlen(name), suffix = strlen(deltaSuffix);
    return length > suffix && CompareEntryNames(name + length - suffix, deltaSuffix) == 0;
}

// A delta entry's second line: the base it applies to and the result it gives.
static void PrintDelta(FILE* out, FILE* archive, int inside, uint32_t start, uint32_t size)
{
    unsigned char bytes[DELTA_HEADER_SIZE];
    DeltaHeader header;
    if (!inside || !SeekFile(archive, start) ||
        fread(bytes, 1, sizeof bytes, archive) != (size < sizeof bytes ? size : sizeof bytes) ||
        !ReadDeltaHeader(bytes, size, &header)) {
        fprintf(out, "    delta, but NO DELTA HEADER: the updater cannot apply it\n");
        return;
    }
    char base[2 * DELTA_HASH_SIZE + 1], result[2 * DELTA_HASH_SIZE + 1];
    FormatHash(header.baseHash, base);
    FormatHash(header.resultHash, result);
    fprintf(out, "    delta: base %llu bytes XXH3-128 %s\n           gives %llu bytes XXH3-128 %s\n",
            (unsigned long long)header.baseSize, base, (unsigned long long)header.resultSize, result);
}

// Prints entry i; returns whether its data lies inside the file.
static int PrintEntry(FILE* out, const LoadedDirectory* loaded, FILE* archive, uint32_t i)
{
    const ArchiveLayout* layout = &loaded->layout;
    char name[ARCHIVE_WIDE_NAME + 1];
    memcpy(name, loaded->bytes + (size_t)i * layout->nameWidth, layout->nameWidth);
    name[layout->nameWidth] = 0;
    const unsigned char* location = loaded->bytes + (size_t)layout->count * layout->nameWidth +
                                    (size_t)i * ARCHIVE_LOCATION_SIZE;
    uint32_t offset = ReadLittleEndian32(location), size = ReadLittleEndian32(location + 4);
    uint32_t start;
    int inside = size > 0 && GetEntryStart(layout, offset, &start) &&
                 IsSourceWhole(1, start, size, loaded->fileSize);
    PrintEntryName(out, name, 32);
    fprintf(out, " offset %10u  size %10u  %s\n", offset, size, inside ? "inside" : "NOT INSIDE");
    if (IsDeltaName(name)) PrintDelta(out, archive, inside, start, size);
    return inside;
}

int ListArchive(const char* archivePath, FILE* out, char* error)
{
    LoadedDirectory loaded;
    if (!LoadDirectory(archivePath, &loaded, error)) return 0;
    FILE* archive = fopen(archivePath, "rb");
    if (!archive) {
        free(loaded.bytes);
        return FailWithErrno(error, archivePath, errno);
    }
    uint32_t count = loaded.layout.count, outside = 0;
    fprintf(out, "%s: %u %s, %u-byte names, %llu bytes\n", archivePath, count, CountEntries(count),
            loaded.layout.nameWidth, (unsigned long long)loaded.fileSize);
    for (uint32_t i = 0; i < count; i++) outside += !PrintEntry(out, &loaded, archive, i);
    fclose(archive);
    free(loaded.bytes);
    fprintf(out, "%s: %u of %u %s inside\n", archivePath, count - outside, count, CountEntries(count));
    if (outside)
        return Fail(error, "%s: %u of %u %s NOT INSIDE the file: it is cut short or damaged",
                    archivePath, outside, count, CountEntries(count));
    return 1;
}
