#include "arguments.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

// Why an argument with no form in the ANSI code page cannot serve as a name.
static const char* GetLackingCodePageText(void)
{
    static char text[160];
    if (!text[0])
        snprintf(text, sizeof text, "the name has a character that code page %u lacks; "
                 "updpack.exe cannot open it, and the updater could never look it up",
                 (unsigned)GetACP());
    return text;
}

// One argument in the ANSI code page, into a new block; `replaced` set when a character
// has no form there.
static char* ConvertArgument(const wchar_t* wide, BOOL* replaced)
{
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, NULL, 0, NULL, NULL);
    char* text = size > 0 ? (char*)malloc(size) : NULL;
    if (text) WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, text, size, NULL, replaced);
    return text;
}

int GetArguments(int argc, char** argv, Arguments* arguments)
{
    (void)argc, (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return 0;
    arguments->count = count;
    arguments->values = (char**)calloc(count + 1, sizeof(char*));
    arguments->faults = (const char**)calloc(count + 1, sizeof(char*));
    int ok = arguments->values && arguments->faults;
    for (int i = 0; ok && i < count; i++) {
        BOOL replaced = FALSE;
        ok = (arguments->values[i] = ConvertArgument(wide[i], &replaced)) != NULL;
        if (replaced) arguments->faults[i] = GetLackingCodePageText();
    }
    LocalFree(wide);
    return ok;
}
#else
int GetArguments(int argc, char** argv, Arguments* arguments)
{
    arguments->count = argc;
    arguments->values = argv;
    arguments->faults = (const char**)calloc(argc + 1, sizeof(char*));
    return arguments->faults != NULL;
}
#endif
