#include "source_choice.h"

#include "delta_format.h"

#include <string.h>

void ChooseSource(const SourceLookup* lookup, const char* name, SourceChoice* choice)
{
    if (!lookup->hasLooseFile(lookup->context, name)) {
        ChooseArchivedSource(lookup, name, choice);
        return;
    }
    memset(choice, 0, sizeof *choice);
    choice->kind = SOURCE_LOOSE;
    choice->state = ARCHIVE_ENTRY_SERVED;
}

void ChooseArchivedSource(const SourceLookup* lookup, const char* name, SourceChoice* choice)
{
    memset(choice, 0, sizeof *choice);
    const char* baseName = GetArchiveBaseName(name);
    choice->kind = SOURCE_WHOLE_ENTRY;
    choice->state = lookup->findEntry(lookup->context, baseName, &choice->entry);
    if (choice->state == ARCHIVE_ENTRY_SERVED) return;
    // A name with its suffix too long for any name field cannot be an entry's.
    char deltaName[ARCHIVE_WIDE_NAME + 8];
    if (strlen(baseName) + strlen(deltaSuffix) >= sizeof deltaName) return;
    strcpy(deltaName, baseName);
    strcat(deltaName, deltaSuffix);
    ArchiveEntry deltaEntry;
    ArchiveEntryState deltaState = lookup->findEntry(lookup->context, deltaName, &deltaEntry);
    // The delta is taken when it can be read, and named when it is all the archive has of
    // the file.
    if (deltaState == ARCHIVE_ENTRY_SERVED ||
        (deltaState != ARCHIVE_ENTRY_ABSENT && choice->state == ARCHIVE_ENTRY_ABSENT)) {
        choice->kind = SOURCE_DELTA_ENTRY;
        choice->state = deltaState;
        choice->entry = deltaEntry;
    }
}
