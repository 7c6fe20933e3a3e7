// updpack: makes and inspects the update archive "UpdateData.dat", and tells what the
// updater will do with a shipping folder. The usage text below is its manual.
#include "archive_writer.h"
#include "folder_check.h"

#include <stdio.h>
#include <string.h>

enum { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_USAGE = 2 };

static const char usageText[] =
    "usage: updpack pack ARCHIVE FILE...\n"
    "           pack the files into ARCHIVE; each entry is named by its file's base name\n"
    "           (Linux: UTF-8 names are stored in code page 932). ARCHIVE is written beside\n"
    "           itself as ARCHIVE.partial and replaces the old one only when whole; an\n"
    "           existing ARCHIVE must be an update archive, and no FILE.\n"
    "       updpack list ARCHIVE\n"
    "           list the entries and whether each lies inside the file\n"
    "       updpack check FOLDER [--release DIR]\n"
    "           for each file the updater replaces: taken loose, from UpdateData.dat, or\n"
    "           missing, and whether it is whole; with --release, whether its bytes are\n"
    "           those of the release's files in DIR\n"
    "       updpack --help\n"
    "exit status: 0 done (check: every file would be installed), 1 refused or failed\n"
    "(the reason is printed), 2 usage error\n";

static int Usage(FILE* out, int status)
{
    fputs(usageText, out);
    return status;
}

static int Pack(const char* archive, const char* const* files, int count)
{
    char error[ARCHIVE_ERROR_SIZE] = "";
    FileFacts facts;
    if (!WriteArchive(archive, files, count, error) || !GetFileFacts(archive, &facts)) {
        fprintf(stderr, "updpack: %s\n", error);
        return EXIT_REFUSED;
    }
    printf("%s: %d entries, %llu bytes\n", archive, count, (unsigned long long)facts.size);
    return EXIT_DONE;
}

static int List(const char* archive)
{
    char error[ARCHIVE_ERROR_SIZE] = "";
    if (ListArchive(archive, stdout, error)) return EXIT_DONE;
    fprintf(stderr, "updpack: %s\n", error);
    return EXIT_REFUSED;
}

int main(int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "";
    if (argc == 2 && (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0))
        return Usage(stdout, EXIT_DONE);
    if (strcmp(command, "pack") == 0 && argc >= 4)
        return Pack(argv[2], (const char* const*)argv + 3, argc - 3);
    if (strcmp(command, "list") == 0 && argc == 3) return List(argv[2]);
    if (strcmp(command, "check") == 0 && argc == 3)
        return CheckShippingFolder(argv[2], NULL, stdout) ? EXIT_DONE : EXIT_REFUSED;
    if (strcmp(command, "check") == 0 && argc == 5 && strcmp(argv[3], "--release") == 0)
        return CheckShippingFolder(argv[2], argv[4], stdout) ? EXIT_DONE : EXIT_REFUSED;
    return Usage(stderr, EXIT_USAGE);
}
