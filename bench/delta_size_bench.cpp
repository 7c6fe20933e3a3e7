// The delta encoder's size on real pairs, beside the general patch tools: for each OLD NEW
// pair, our entry (header and body), the time and the peak memory it took, then bsdiff,
// zstd -19 and --ultra -22 with --long=31 --patch-from, and xdelta3 -9 -S lzma on the same
// files, each with our size's ratio to it. --ours leaves the tools out; --level, --segment
// (KiB) and --chunk (MiB) set the encoder's settings.
//   delta_size_bench [--ours] [--level N] [--segment KIB] [--chunk MIB] OLD NEW [OLD NEW]...
#include "packer/delta_encoder.h"
#include "source/delta_format.h"

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

static int CountBytes(void* context, const void*, size_t count)
{
    *(uint64_t*)context += count;
    return 1;
}

static uint64_t SizeOf(const std::string& path)
{
    struct stat facts;
    return stat(path.c_str(), &facts) == 0 ? (uint64_t)facts.st_size : 0;
}

// The size of what `command` (OLD, NEW and the patch's path put in for %1, %2, %3) wrote.
static uint64_t ToolSize(const char* command, const char* old, const char* now)
{
    std::string patch = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/delta_size_bench.patch";
    std::string line;
    for (const char* c = command; *c; c++) {
        if (c[0] == '%' && c[1] >= '1' && c[1] <= '3') {
            line += std::string("'") + (c[1] == '1' ? old : c[1] == '2' ? now : patch.c_str()) + "'";
            c++;
        } else {
            line += *c;
        }
    }
    remove(patch.c_str());
    uint64_t size = system((line + " >/dev/null 2>&1").c_str()) == 0 ? SizeOf(patch) : 0;
    remove(patch.c_str());
    return size;
}

static const char* const tools[][2] = {
    {"bsdiff", "bsdiff %1 %2 %3"},
    {"zstd -19 --long=31", "zstd -q -f -19 --long=31 --patch-from=%1 %2 -o %3"},
    {"zstd --ultra -22 --long=31", "zstd -q -f --ultra -22 --long=31 --patch-from=%1 %2 -o %3"},
    {"xdelta3 -9 -S lzma", "xdelta3 -f -e -9 -S lzma -s %1 %2 %3"},
};

static int MeasurePair(const char* old, const char* now, const DeltaEncoderSettings* settings, int withTools)
{
    FILE* base = fopen(old, "rb");
    FILE* result = fopen(now, "rb");
    if (!base || !result) {
        fprintf(stderr, "delta_size_bench: cannot open %s\n", !base ? old : now);
        return 0;
    }
    uint64_t body = 0, bodySize = 0;
    EncoderOutput output = {CountBytes, &body};
    auto start = std::chrono::steady_clock::now();
    EncodeResult outcome = EncodeDeltaFiles(base, SizeOf(old), result, SizeOf(now), settings, &output, &bodySize);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fclose(base);
    fclose(result);
    if (outcome != ENCODE_DONE) {
        fprintf(stderr, "delta_size_bench: %s: encoding failed (%d)\n", now, (int)outcome);
        return 0;
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    uint64_t ours = DELTA_HEADER_SIZE + bodySize;
    printf("%s (%llu bytes, from %llu)\n  ours %12llu  %.1f s, peak memory %.0f MiB (so far)\n", now,
           (unsigned long long)SizeOf(now), (unsigned long long)SizeOf(old), (unsigned long long)ours,
           seconds, usage.ru_maxrss / 1024.0);
    for (int t = 0; withTools && t < (int)(sizeof tools / sizeof *tools); t++) {
        uint64_t size = ToolSize(tools[t][1], old, now);
        if (size == 0) printf("  %-28s failed or missing\n", tools[t][0]);
        else printf("  %-28s %12llu  ours / it: %.3f\n", tools[t][0], (unsigned long long)size, (double)ours / size);
    }
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv)
{
    DeltaEncoderSettings settings;
    DeltaEncoderDefaults(&settings);
    int withTools = 1, i = 1, ok = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--ours") == 0) withTools = 0;
        else if (strcmp(argv[i], "--level") == 0 && i + 1 < argc) settings.level = atoi(argv[++i]);
        else if (strcmp(argv[i], "--segment") == 0 && i + 1 < argc) settings.segmentLength = (uint32_t)atoi(argv[++i]) << 10;
        else if (strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) settings.baseChunk = (uint64_t)atoll(argv[++i]) << 20;
        else break;
    }
    if (i >= argc || (argc - i) % 2 != 0 || settings.segmentLength == 0 || settings.segmentLength > DELTA_SEGMENT_LIMIT) {
        fprintf(stderr, "usage: delta_size_bench [--ours] [--level N] [--segment KIB] [--chunk MIB] OLD NEW [OLD NEW]...\n");
        return 2;
    }
    printf("level %d, segments of %u KiB, base chunks of %llu MiB, %d threads\n", settings.level,
           settings.segmentLength >> 10, (unsigned long long)(settings.baseChunk >> 20), settings.threads);
    for (; i + 1 < argc; i += 2) ok = MeasurePair(argv[i], argv[i + 1], &settings, withTools) && ok;
    return ok ? 0 : 1;
}
