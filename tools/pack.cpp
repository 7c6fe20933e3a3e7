// updpack: makes and inspects the update archive "UpdateData.dat".
//   updpack pack ARCHIVE FILE...   pack the files; entry names are their base names
//   updpack list ARCHIVE           list the entries and whether each lies inside the file
#include "archive_writer.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    char error[ARCHIVE_ERROR_SIZE] = "";
    int ok;
    if (argc >= 3 && strcmp(argv[1], "pack") == 0) {
        ok = WriteArchive(argv[2], (const char* const*)argv + 3, argc - 3, error);
    } else if (argc == 3 && strcmp(argv[1], "list") == 0) {
        ok = ListArchive(argv[2], stdout, error);
    } else {
        fprintf(stderr, "usage: updpack pack ARCHIVE FILE...\n       updpack list ARCHIVE\n");
        return 2;
    }
    if (!ok) fprintf(stderr, "updpack: %s\n", error);
    return ok ? 0 : 1;
}
