// updpack: makes and inspects the update archive "UpdateData.dat", and tells what the
// updater will do with a shipping folder. The usage texts below are its manual; the
// command line reads as git's and tar's do: options anywhere before "--", "COMMAND
// --help", and a usage error told in one line.
#include "shared/release.h"
#include "shared/update_files.h"
#include "archive_writer.h"
#include "arguments.h"
#include "folder_check.h"
#include "pin_record.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns a command line into one call of a subcommand and an exit status. main gathers the
// arguments, RunCommand picks a row of the `commands` table, ParseCommand fills a ParsedCommand by
// that row's rules, and the row's `run` function checks names and folders before it hands over the
// real work. A ParsedCommand borrows its arrays from RunCommand, so it is good only while `run` is
// running. A name that could not be carried arrives with a fault text, which has to be looked at
// before the name is used. Results go to stdout, errors and warnings to stderr.
enum { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_USAGE = 2 };

static const char versionText[] =
    "updpack " RELEASE_VERSION_TEXT " (update archives of Lumivane " RELEASE_VERSION_TEXT ")\n";

// Ends both the manual and each command's usage, so a change to the exit statuses has to be made
// here too.
static const char exitText[] =
    "exit status: 0 done (check: every file would be installed), 1 refused or failed\n"
    "(the reason is printed), 2 usage error or a folder that is not there\n";

// Options that take a value, each a slot in ParsedCommand's `values`.
enum Option { OPTION_RELEASE, OPTION_BASE, OPTION_CHECK, OPTION_COUNT };

struct OptionName {
    const char* name;
    const char* value;  // what the value is, for the message when it is missing
};

// Rows stand in the order of enum Option: FindOption returns the row's index, which then picks the
// slot in `values` and `valueFaults`.
static const OptionName optionNames[OPTION_COUNT] = {
    {"--release", "DIR"},
    {"--base", "DIR"},
    {"--check", "DIR"},
};

// Declared ahead because the two structs refer to each other: ParsedCommand points to its Command,
// and a Command's `run` takes a ParsedCommand.
struct Command;

struct ParsedCommand {
    const Command* command;
    // Null where the option was not given; ParseCommand also tells a repeated option by a slot
    // that is already filled.
    const char* values[OPTION_COUNT];
    const char* const* operands;        // the arguments that are no option
    const char* const* operandFaults;   // per operand: why it cannot serve as a name, or null
    // Set together with the value of the same slot, so it says something only where that value is
    // not null.
    const char* valueFaults[OPTION_COUNT];
    int operandCount;
};

struct Command {
    const char* name;
    const char* usage;            // its lines of the manual, after "usage: "
    // "check" takes --release and --base, bits 0 and 1, which makes 3; an option whose bit is
    // missing is unknown to that command.
    unsigned options;             // a bit per Option it takes
    const char* operandNames[2];  // the first, and the rest (null: no more)
    // ParseCommand enforces these before `run` is called, which is why the commands read
    // operands[0] without a test.
    int least, most;              // how many operands; most -1: any number
    // Returns the exit status, and is called only after parsing succeeded.
    int (*run)(const ParsedCommand* parsed);
};

static int Pack(const ParsedCommand* parsed);
static int List(const ParsedCommand* parsed);
static int Check(const ParsedCommand* parsed);
static int Pins(const ParsedCommand* parsed);

// The manual lists the commands in this order. Each usage text starts without "usage: ", which the
// printer adds, and ends in a newline, since more text follows it directly.
static const Command commands[] = {
    {"pack",
     "updpack pack ARCHIVE FILE... [--base DIR]\n"
     "           pack the files into ARCHIVE; each entry is named by its file's base name,\n"
     "           which must be one of the files the updater reads (below)\n"
     "           (Linux: UTF-8 names are stored in code page 932). ARCHIVE is written beside\n"
     "           itself as ARCHIVE.partial and replaces the old one only when whole; an\n"
     "           existing ARCHIVE must be an update archive, and no FILE. The entries keep\n"
     "           the order given unless a file would start past 2 GiB: the largest goes last.\n"
     "           --base DIR: DIR holds the version the players have; a FILE with a\n"
     "           namesake there is stored as a delta against it (entry FILE.delta, made by\n"
     "           xdelta3, which must be on the PATH) when that is smaller than FILE\n",
     1u << OPTION_BASE, {"ARCHIVE", "FILE"}, 2, -1, Pack},
    {"list",
     "updpack list ARCHIVE\n"
     "           list the entries, whether each lies inside the file, and how many do\n",
     0, {"ARCHIVE", NULL}, 1, 1, List},
    {"check",
     "updpack check [--release DIR] FOLDER [--base OLD]\n"
     "           for each file the updater replaces: taken loose, from UpdateData.dat, or\n"
     "           missing, and whether it would be installed; with --release, whether its\n"
     "           bytes are those of the release's files in DIR (without: not verified);\n"
     "           with --base, whether each delta applies to OLD's file, the version the\n"
     "           players have, and gives the bytes its header names (and DIR's); without\n"
     "           it a delta is not tried, and the check does not pass\n",
     1u << OPTION_RELEASE | 1u << OPTION_BASE, {"FOLDER", NULL}, 1, 1, Check},
    {"pins",
     "updpack pins EXE [--check DIR]\n"
     "           the release pins the updater EXE holds, read from the table it checks\n"
     "           against: each file's name, size and BLAKE3 digest (b3sum FILE prints the\n"
     "           same), the only bytes it installs. Refused (exit 1): an unpinned updater,\n"
     "           one damaged or cut short, anything else. --check DIR: whether each of\n"
     "           DIR's files has its pin's size and digest; exit 0 only when all do\n",
     1u << OPTION_CHECK, {"EXE", NULL}, 1, 1, Pins},
};

static const int commandCount = (int)(sizeof commands / sizeof commands[0]);

// "TESSARAX.exe, archive.ini, ...": the files the updater reads, in its order.
static void PrintUpdateFileNames(FILE* out)
{
    // The list ends at a null pointer; the comma goes before every name but the first, so none
    // trails.
    for (const char* const* name = updateFileNames; *name; name++)
        fprintf(out, "%s%s", name == updateFileNames ? "" : ", ", *name);
}

static void PrintManual(FILE* out)
{
    // Seven spaces are as wide as "usage: ", so the commands line up below each other.
    for (int i = 0; i < commandCount; i++) fprintf(out, "%s%s", i ? "       " : "usage: ", commands[i].usage);
    fputs("       updpack --help | --version | help [COMMAND]\n"
          "options may stand anywhere before \"--\", after which every argument is a name\n"
          "the updater reads ",
          out);
    // Printed from the updater's own list, so the manual follows it when a file is added.
    PrintUpdateFileNames(out);
    fputs(", each loose from its own folder or from\nthe archive " UPDATE_ARCHIVE_NAME
          " there, and no other name\n", out);
    fputs(exitText, out);
}

static void PrintCommandUsage(const Command* command, FILE* out)
{
    fprintf(out, "usage: %s%s", command->usage, exitText);
}

// A usage error: one line that says what was wrong, and where the manual is.
static int FailUsage(const Command* command, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // `command` is null when the fault lies before any command is known. The format needs no
    // newline of its own, as the closing line starts with one.
    fprintf(stderr, "updpack: ");
    if (command) fprintf(stderr, "%s: ", command->name);
    vfprintf(stderr, format, args);
    fputs("\nsee 'updpack --help'\n", stderr);
    va_end(args);
    return EXIT_USAGE;
}

// Null when there is none; the message is left to the callers, which word it differently.
static const Command* FindCommand(const char* name)
{
    for (int i = 0; i < commandCount; i++)
        if (strcmp(commands[i].name, name) == 0) return &commands[i];
    return NULL;
}

// Which option `argument` names ("--release" or "--release=DIR"), and where its value
// starts when it is given in the same argument. -1 for none.
static int FindOption(const Command* command, const char* argument, const char** inlineValue)
{
    *inlineValue = NULL;
    for (int i = 0; i < OPTION_COUNT; i++) {
        // Another command's option is passed over here, so "pack --release DIR" is told as an
        // unknown option.
        if (!(command->options & (1u << i))) continue;
        size_t length = strlen(optionNames[i].name);
        if (strncmp(argument, optionNames[i].name, length) != 0) continue;
        // For "--base=old" the length is 6, so the value starts at index 7. "--base=" gives an
        // empty value, not null, and so the next argument is not taken for it.
        if (argument[length] == '=') *inlineValue = argument + length + 1;
        // The name must end here: "--based" matches the six characters of "--base" but goes on
        // with a 'd', so the search continues.
        if (argument[length] == '=' || argument[length] == 0) return i;
    }
    return -1;
}

// The command's options and operands from `arguments` (those after the command's name).
// Returns -1 when parsed, else the exit status (help shown, or a usage error told).
static int ParseCommand(const Command* command, const Arguments* arguments, int first,
                        ParsedCommand* parsed, const char** operands, const char** faults)
{
    // The repeat test and the operand count both rely on starting from null and 0.
    memset(parsed, 0, sizeof *parsed);
    parsed->command = command;
    parsed->operands = operands;
    parsed->operandFaults = faults;
    int options = 1;
    for (int i = first; i < arguments->count; i++) {
        const char* argument = arguments->values[i];
        // Only the first "--" is dropped; a later one is an operand like any other name.
        if (options && strcmp(argument, "--") == 0) {
            options = 0;
            continue;
        }
        // A lone "-" and an empty argument count as operands too.
        if (!options || argument[0] != '-' || argument[1] == 0) {
            faults[parsed->operandCount] = arguments->faults[i];
            operands[parsed->operandCount++] = argument;
            continue;
        }
        // Answered at once, before operands are counted, so "pack --help" needs no ARCHIVE; a
        // mistake further left is still told first.
        if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
            PrintCommandUsage(command, stdout);
            return EXIT_DONE;
        }
        const char* value;
        int option = FindOption(command, argument, &value);
        if (option < 0) return FailUsage(command, "unknown option '%s'", argument);
        if (parsed->values[option])
            return FailUsage(command, "%s given twice", optionNames[option].name);
        // The next argument is taken whatever it looks like: in "--base --check" the folder is
        // "--check".
        if (!value) {
            if (i + 1 >= arguments->count)
                return FailUsage(command, "%s needs %s", optionNames[option].name, optionNames[option].value);
            value = arguments->values[++i];
        }
        // In both forms `i` now stands at the argument that held the value, so this is that
        // argument's fault.
        parsed->valueFaults[option] = arguments->faults[i];
        parsed->values[option] = value;
    }
    int count = parsed->operandCount;
    if (count < command->least) {
        // Names the first operand that is lacking: "pack" alone misses ARCHIVE, "pack a.dat"
        // misses FILE. A command with one operand name uses that one.
        const char* name = command->operandNames[count < 1 || !command->operandNames[1] ? 0 : 1];
        return FailUsage(command, "no %s given", name);
    }
    // With `most` 1, the first argument too many is operands[1].
    if (command->most >= 0 && count > command->most)
        return FailUsage(command, "unexpected argument '%s'", operands[command->most]);
    return -1;
}

// A name that the arguments could not carry (Windows: no form in the code page).
static int FailFault(const char* name, const char* fault, int status)
{
    // The caller chooses the status, so this serves both for an exit status and for the 0 of a
    // failed test.
    fprintf(stderr, "updpack: %s: %s\n", name, fault);
    return status;
}

// A folder the command reads: there, and a folder. `what` says which ("", "--release ").
static int IsFolderThere(const ParsedCommand* parsed, const char* what, const char* path,
                         const char* fault)
{
    // Comes before the lookup, as a name with a fault does not stand for the path that was typed.
    // The 0 means "not there", not EXIT_DONE.
    if (fault) return FailFault(path, fault, 0);
    PathKind kind = GetFolderKind(path);
    if (kind != PATH_FOLDER) {
        // GetFolderKind gives a kind, not an errno, so one is picked to get the system's wording.
        int number = kind == PATH_MISSING ? ENOENT : ENOTDIR;
        fprintf(stderr, "updpack: %s: %s%s: %s\n", parsed->command->name, what, path, strerror(number));
        return 0;
    }
    return 1;
}

// 1 when `path`'s entry name is one the updater reads; else says why not.
static int IsUpdateFile(const char* path)
{
    char name[ENTRY_NAME_SIZE], error[ARCHIVE_ERROR_SIZE];
    if (!GetEntryName(path, name, error)) {
        fprintf(stderr, "updpack: %s\n", error);
        return 0;
    }
    for (const char* const* known = updateFileNames; *known; known++)
        if (CompareEntryNames(name, *known) == 0) return 1;
    fprintf(stderr, "updpack: %s: the updater never reads a file of this name; it reads ", path);
    PrintUpdateFileNames(stderr);
    fputs("\n", stderr);
    return 0;
}

static int Pack(const ParsedCommand* parsed)
{
    // All names are checked before the archive is touched, so a bad last FILE leaves an existing
    // archive as it was.
    for (int i = 0; i < parsed->operandCount; i++)
        if (parsed->operandFaults[i]) return FailFault(parsed->operands[i], parsed->operandFaults[i], EXIT_REFUSED);
    // Starts at 1 because operand 0 is the archive, whose name is only warned about below.
    for (int i = 1; i < parsed->operandCount; i++)
        if (!IsUpdateFile(parsed->operands[i])) return EXIT_REFUSED;
    const char* archive = parsed->operands[0];
    char archiveName[ENTRY_NAME_SIZE], error[ARCHIVE_ERROR_SIZE] = "";
    if (GetEntryName(archive, archiveName, error) && CompareEntryNames(archiveName, updateArchiveName) != 0)
        fprintf(stderr, "updpack: warning: %s: the updater reads its archive only as " UPDATE_ARCHIVE_NAME
                "; rename it so before shipping\n", archive);
    const char* base = parsed->values[OPTION_BASE];
    if (base && !IsFolderThere(parsed, "--base ", base, parsed->valueFaults[OPTION_BASE]))
        return EXIT_USAGE;
    // Without the archive: "pack a.dat x y" has three operands and packs two files.
    int count = parsed->operandCount - 1;
    FileFacts facts;
    if (!WriteArchiveWithBase(archive, parsed->operands + 1, count, base, stdout, error) ||
        !GetFileFacts(archive, &facts)) {
        fprintf(stderr, "updpack: %s\n", error);
        return EXIT_REFUSED;
    }
    printf("%s: %d %s, %llu bytes\n", archive, count, count == 1 ? "entry" : "entries",
           (unsigned long long)facts.size);
    return EXIT_DONE;
}

// A command that prints what it finds in one file, or why it cannot.
static int PrintFileReport(const ParsedCommand* parsed, int (*report)(const char* path, FILE* out, char* error))
{
    const char* path = parsed->operands[0];
    if (parsed->operandFaults[0]) return FailFault(path, parsed->operandFaults[0], EXIT_REFUSED);
    char error[ARCHIVE_ERROR_SIZE] = "";
    // A report returns nonzero for success and otherwise leaves its reason in `error`.
    if (report(path, stdout, error)) return EXIT_DONE;
    fprintf(stderr, "updpack: %s\n", error);
    return EXIT_REFUSED;
}

static int List(const ParsedCommand* parsed)
{
    return PrintFileReport(parsed, ListArchive);
}

static int Check(const ParsedCommand* parsed)
{
    const char* folder = parsed->operands[0];
    const char* release = parsed->values[OPTION_RELEASE];
    const char* base = parsed->values[OPTION_BASE];
    // Stops at the first folder that is not there, so one message is printed. A faulty name gives
    // status 2 here, where it gives 1 for an archive or exe.
    if (!IsFolderThere(parsed, "", folder, parsed->operandFaults[0]) ||
        (release && !IsFolderThere(parsed, "--release ", release, parsed->valueFaults[OPTION_RELEASE])) ||
        (base && !IsFolderThere(parsed, "--base ", base, parsed->valueFaults[OPTION_BASE])))
        return EXIT_USAGE;
    // The check's 1 means passed, the opposite sense of an exit status, hence the mapping.
    return CheckShippingFolder(folder, release, base, stdout) ? EXIT_DONE : EXIT_REFUSED;
}

static int Pins(const ParsedCommand* parsed)
{
    const char* exe = parsed->operands[0];
    const char* release = parsed->values[OPTION_CHECK];
    if (parsed->operandFaults[0]) return FailFault(exe, parsed->operandFaults[0], EXIT_REFUSED);
    // Tested before the exe is read, so a mistyped folder prints no pins.
    if (release && !IsFolderThere(parsed, "--check ", release, parsed->valueFaults[OPTION_CHECK]))
        return EXIT_USAGE;
    char error[ARCHIVE_ERROR_SIZE] = "";
    // Also fails after the pins were printed, when a file in `release` does not match: the
    // verdicts are then on stdout and the reason on stderr.
    if (PrintReleasePins(exe, release, stdout, error)) return EXIT_DONE;
    fprintf(stderr, "updpack: %s\n", error);
    return EXIT_REFUSED;
}

// "updpack help [COMMAND]".
static int Help(const Arguments* arguments)
{
    // The count includes the program's name, so 2 is a bare "help". RunCommand never calls this
    // with fewer, so values[2] exists below.
    if (arguments->count == 2) {
        PrintManual(stdout);
        return EXIT_DONE;
    }
    const Command* command = FindCommand(arguments->values[2]);
    if (!command) return FailUsage(NULL, "help: '%s' is not an updpack command", arguments->values[2]);
    if (arguments->count > 3) return FailUsage(NULL, "help: unexpected argument '%s'", arguments->values[3]);
    PrintCommandUsage(command, stdout);
    return EXIT_DONE;
}

static int RunCommand(const Arguments* arguments)
{
    if (arguments->count < 2) return FailUsage(NULL, "no command given");
    const char* name = arguments->values[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
        PrintManual(stdout);
        return EXIT_DONE;
    }
    if (strcmp(name, "--version") == 0) {
        fputs(versionText, stdout);
        return EXIT_DONE;
    }
    if (strcmp(name, "help") == 0) return Help(arguments);
    const Command* command = FindCommand(name);
    // Catches an option put before the command, as in "--base old pack".
    if (!command && name[0] == '-') return FailUsage(NULL, "unknown option '%s' (a command comes first)", name);
    if (!command) return FailUsage(NULL, "'%s' is not an updpack command", name);
    ParsedCommand parsed;
    // Sized for every argument, more than the operands can ever be, so ParseCommand stores them
    // without a bounds check.
    const char** operands = (const char**)calloc(arguments->count, sizeof(char*));
    const char** faults = (const char**)calloc(arguments->count, sizeof(char*));
    int status = operands && faults ? ParseCommand(command, arguments, 2, &parsed, operands, faults)
                                    : FailFault("updpack", strerror(ENOMEM), EXIT_REFUSED);
    // Only -1 leads on to the command; help, usage errors and lack of memory give 0 or more.
    // `parsed` is filled only by ParseCommand, so it must not be used otherwise.
    if (status < 0) status = command->run(&parsed);
    // Freed only after `run`, which still reads both arrays; free accepts null, so a failed calloc
    // takes the same way out.
    free(faults);
    free(operands);
    return status;
}

int main(int argc, char** argv)
{
    Arguments arguments;
    if (!GetArguments(argc, argv, &arguments)) return FailFault("updpack", strerror(ENOMEM), EXIT_REFUSED);
    return RunCommand(&arguments);
}
