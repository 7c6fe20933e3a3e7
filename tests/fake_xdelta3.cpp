// Stands in for xdelta3 in the packer's tests: writes the arguments it was given, one a
// line, into the file its last argument names, where xdelta3 would write its output.
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    FILE* out = fopen(argv[argc - 1], "wb");
    if (!out) return 1;
    for (int i = 1; i < argc; i++) fprintf(out, "%s\n", argv[i]);
    return fclose(out) == 0 ? 0 : 1;
}
