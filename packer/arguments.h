// The packer's arguments as its code takes them: narrow strings, as every file call here
// takes them. On Linux they are argv as given; on Windows the wide command line, converted
// to the system's ANSI code page, so that a name is read as typed whatever the console's
// code page, and a name that has no form in that code page is told apart.
#pragma once

struct Arguments {
    int count;
    char** values;           // values[0] is the program
    const char** faults;     // per value: why it cannot be used as a file name, or null
};

// Fills `arguments` from main's argc and argv (on Windows, from the wide command line).
// 0 when they cannot be had (out of memory).
int GetArguments(int argc, char** argv, Arguments* arguments);
