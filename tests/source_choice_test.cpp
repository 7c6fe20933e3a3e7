// The choice of a file's source, over a lookup that answers from a table and writes down
// what it was asked: the order (loose, whole entry, delta entry), what each answer leads
// to, and that nothing more is asked than the choice needs.
#include "source/source_choice.h"
#include "case_label.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const ArchiveEntryState ABSENT = ARCHIVE_ENTRY_ABSENT;
const ArchiveEntryState SERVED = ARCHIVE_ENTRY_SERVED;
const ArchiveEntryState EMPTY = ARCHIVE_ENTRY_EMPTY;
const ArchiveEntryState UNREACHABLE = ARCHIVE_ENTRY_UNREACHABLE;

// The two places differ in both numbers, so a choice that names one kind of entry but carries the
// other's place fails the comparison.
const ArchiveEntry wholePlace = {100, 10};
const ArchiveEntry deltaPlace = {200, 20};

// The fields up to `delta` set up the lookup and the call; `kind`, `state` and `asked` are what
// must come out.
struct ChoiceCase {
    const char* label;
    const char* name;
    bool archiveOnly;  // ChooseArchivedSource instead of ChooseSource
    bool loose;        // the loose file is there
    ArchiveEntryState whole, delta;
    SourceKind kind;
    ArchiveEntryState state;
    const char* asked;  // the questions in order: L the loose file, W the whole entry, D the delta
};

// Passed as the lookup's context. It only points at the case, which must outlive it, and `asked`
// grows in the order of the calls.
struct TableLookup {
    const ChoiceCase* table;
    std::vector<std::string> asked;
};

// The name is written down as it came, so a loose file asked for by its base name instead of its
// full path shows up as a difference.
int HasLooseFile(void* context, const char* name)
{
    TableLookup* lookup = (TableLookup*)context;
    lookup->asked.push_back(std::string("loose ") + name);
    return lookup->table->loose;
}

// The place is filled in whatever state is answered, so a caller has to go by the state and not by
// the entry.
ArchiveEntryState FindEntry(void* context, const char* name, ArchiveEntry* entry)
{
    TableLookup* lookup = (TableLookup*)context;
    lookup->asked.push_back(std::string("entry ") + name);
    std::string entryName = name;
    // The length test comes first because `size() - 6` would wrap for a shorter name and make
    // `compare` throw.
    bool isDelta = entryName.size() > 6 && entryName.compare(entryName.size() - 6, 6, ".delta") == 0;
    *entry = isDelta ? deltaPlace : wholePlace;
    return isDelta ? lookup->table->delta : lookup->table->whole;
}

class SourceChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SourceChoiceTest, TakesTheFirstSourceThatServes)
{
    const ChoiceCase& c = GetParam();
    TableLookup table = {&c, {}};
    SourceLookup lookup = {&table, HasLooseFile, FindEntry};
    SourceChoice choice;
    if (c.archiveOnly)
        ChooseArchivedSource(&lookup, c.name, &choice);
    else
        ChooseSource(&lookup, c.name, &choice);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.state, c.state);
    std::vector<std::string> asked;
    std::string baseName = c.name;
    // Without a backslash `rfind` gives npos, and npos + 1 is 0, so the whole name stays;
    // "C:\\ship\\TESSARAX.exe" becomes "TESSARAX.exe".
    baseName = baseName.substr(baseName.rfind('\\') + 1);
    // For Instdata.pak, "LWD" becomes "loose Instdata.pak", "entry Instdata.pak", "entry
    // Instdata.pak.delta". Only the loose question keeps the folder part.
    for (const char* q = c.asked; *q; q++)
        asked.push_back(*q == 'L' ? std::string("loose ") + c.name
                        : *q == 'W' ? "entry " + baseName : "entry " + baseName + ".delta");
    // Comparing whole lists catches a question too many as well as a wrong order or name.
    EXPECT_EQ(table.asked, asked);
    // The place is compared only where an entry is served; a loose file has none in the archive.
    if (choice.kind != SOURCE_LOOSE && choice.state == SERVED) {
        const ArchiveEntry& place = choice.kind == SOURCE_DELTA_ENTRY ? deltaPlace : wholePlace;
        EXPECT_EQ(choice.entry.start, place.start);
        EXPECT_EQ(choice.entry.size, place.size);
    }
}

// 34 bytes, which the suffix would make 40. Its case has a delta ready to be served, so asking for
// it would change both the choice and the questions.
const char* const longName = "a name of thirty-four bytes or so.";  // no room for .delta

// Several rows offer a source that must not be taken: the archive-only ones have a loose file
// there, and the first one has both entries served.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceChoiceTest,
    ::testing::Values(
        ChoiceCase{"LooseFileWinsOverBothEntries", "Instdata.pak", false, true, SERVED, SERVED, SOURCE_LOOSE, SERVED, "L"},
        ChoiceCase{"WholeEntryWinsOverTheDelta", "Instdata.pak", false, false, SERVED, SERVED, SOURCE_WHOLE_ENTRY, SERVED, "LW"},
        ChoiceCase{"DeltaWhenNoWholeEntry", "Instdata.pak", false, false, ABSENT, SERVED, SOURCE_DELTA_ENTRY, SERVED, "LWD"},
        ChoiceCase{"DeltaPastAWholeEntryOf0Bytes", "Instdata.pak", false, false, EMPTY, SERVED, SOURCE_DELTA_ENTRY, SERVED, "LWD"},
        ChoiceCase{"DeltaPastAWholeEntryPast2GiB", "Instdata.pak", false, false, UNREACHABLE, SERVED, SOURCE_DELTA_ENTRY, SERVED, "LWD"},
        ChoiceCase{"NothingAnywhere", "Instdata.pak", false, false, ABSENT, ABSENT, SOURCE_WHOLE_ENTRY, ABSENT, "LWD"},
        ChoiceCase{"WholeEntryOf0BytesAndNoDelta", "Instdata.pak", false, false, EMPTY, ABSENT, SOURCE_WHOLE_ENTRY, EMPTY, "LWD"},
        ChoiceCase{"OnlyADeltaPast2GiBIsNamed", "Instdata.pak", false, false, ABSENT, UNREACHABLE, SOURCE_DELTA_ENTRY, UNREACHABLE, "LWD"},
        ChoiceCase{"TwoEntriesOf0BytesNameTheWholeOne", "Instdata.pak", false, false, EMPTY, EMPTY, SOURCE_WHOLE_ENTRY, EMPTY, "LWD"},
        ChoiceCase{"EntriesByTheBaseNameOfAPath", "C:\\ship\\TESSARAX.exe", false, false, ABSENT, SERVED, SOURCE_DELTA_ENTRY, SERVED, "LWD"},
        ChoiceCase{"NoDeltaForANameWithNoRoomForItsSuffix", longName, false, false, ABSENT, SERVED, SOURCE_WHOLE_ENTRY, ABSENT, "LW"},
        ChoiceCase{"ArchiveAloneAsksForNoLooseFile", "Instdata.pak", true, true, SERVED, ABSENT, SOURCE_WHOLE_ENTRY, SERVED, "W"},
        ChoiceCase{"ArchiveAloneTakesTheDelta", "Instdata.pak", true, true, ABSENT, SERVED, SOURCE_DELTA_ENTRY, SERVED, "WD"}),
    CaseLabel());

}  // namespace
