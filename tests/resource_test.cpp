// The built updater's resources, read back through the platform's resource calls: the
// update dialog, the version resource and the manifest, byte for byte, and nothing else.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#ifndef UPDATER_EXE
#error "UPDATER_EXE must name the built updater"
#endif

namespace {

// Loaded once, as data: nothing of the updater runs.
HMODULE Updater()
{
    // The static is set on the first call, so the tests share one load and a failed load stays
    // NULL for the whole run. The module is not freed here, which keeps the pointers handed out in
    // a Blob valid until the process ends.
    static HMODULE module = LoadLibraryExA(UPDATER_EXE, NULL, LOAD_LIBRARY_AS_DATAFILE);
    return module;
}

// A borrowed view into the loaded module: the holder must not free it. NULL and 0 stand for a
// resource that could not be found or loaded.
struct Blob {
    const BYTE* bytes;
    DWORD size;
};

// The name goes through MAKEINTRESOURCEA, so only resources with a numeric name can be looked up
// here.
Blob FindBlob(LPCSTR type, WORD name, WORD language)
{
    Blob blob = {NULL, 0};
    HRSRC found = FindResourceExA(Updater(), type, MAKEINTRESOURCEA(name), language);
    if (!found) return blob;
    HGLOBAL loaded = LoadResource(Updater(), found);
    if (!loaded) return blob;
    blob.bytes = (const BYTE*)LockResource(loaded);
    blob.size = SizeofResource(Updater(), found);
    return blob;
}

// --- Every resource, as "type/name/language" ---

std::string ResourceName(LPCWSTR name)
{
    char text[64];
    // A name whose high bits are zero is a number carried in the pointer and must not be
    // dereferenced. Text names get quotes, so a resource named by the text 5 cannot pass for
    // number 5. A long text name is cut to fit the buffer.
    if (IS_INTRESOURCE(name)) snprintf(text, sizeof(text), "%u", (unsigned)(ULONG_PTR)name);
    else snprintf(text, sizeof(text), "\"%ls\"", name);
    return text;
}

// State the three nested enumeration callbacks share through their LONG_PTR parameter. The type
// and name are those now being walked; their pointers are used only while the enumeration that
// supplied them is still running.
struct Listing {
    std::vector<std::string> entries;
    LPCWSTR type;
    LPCWSTR name;
};

// Innermost callback: it ignores its own type and name arguments and takes those the outer
// callbacks stored. With type 5, name 101 and language 0x0411 it appends "5/101/0411".
BOOL CALLBACK ListLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param)
{
    Listing* listing = (Listing*)param;
    char text[16];
    snprintf(text, sizeof(text), "%04x", language);
    listing->entries.push_back(ResourceName(listing->type) + "/" +
                               ResourceName(listing->name) + "/" + text);
    return TRUE;
}

BOOL CALLBACK ListName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param)
{
    Listing* listing = (Listing*)param;
    // Must be stored before the languages are enumerated, because ListLanguage runs inside that
    // call and reads it.
    listing->name = name;
    EnumResourceLanguagesW(module, type, name, ListLanguage, param);
    return TRUE;
}

BOOL CALLBACK ListType(HMODULE module, LPWSTR type, LONG_PTR param)
{
    Listing* listing = (Listing*)param;
    // Stored first for the same reason: the whole walk over names and languages happens inside the
    // next call.
    listing->type = type;
    EnumResourceNamesW(module, type, ListName, param);
    return TRUE;
}

// --- Reading a resource's bytes ---

struct Reader {
    // Alignment is measured from here, not from the memory address, so copies of a reader must
    // keep it.
    const BYTE* start;
    const BYTE* at;
    const BYTE* end;
    bool ok;  // false once a read went past the end
};

// A NULL pointer makes the reader fail from the outset, so a missing resource shows up as a failed
// read without a separate test in each parser.
Reader MakeReader(const BYTE* bytes, size_t size)
{
    Reader reader = {bytes, bytes, bytes + size, bytes != NULL};
    return reader;
}

// Reads a little-endian value of one to four bytes, all or nothing. A read that does not fit
// returns 0, leaves the position alone and clears ok; later reads then fail too, so a parser can
// read many fields and check ok once at the end.
DWORD ReadValue(Reader* reader, int size)
{
    if (!reader->ok || reader->end - reader->at < size) {
        reader->ok = false;
        return 0;
    }
    DWORD value = 0;
    // Goes from the last byte to the first, so the bytes 11 04 give 0x04, then 0x0411, whatever
    // the alignment of the data.
    for (int i = size - 1; i >= 0; --i) value = value << 8 | reader->at[i];
    reader->at += size;
    return value;
}

BYTE ReadByte(Reader* reader) { return (BYTE)ReadValue(reader, 1); }
WORD ReadWord(Reader* reader) { return (WORD)ReadValue(reader, 2); }
short ReadShort(Reader* reader) { return (short)ReadValue(reader, 2); }
DWORD ReadDword(Reader* reader) { return ReadValue(reader, 4); }

// Reads 16-bit characters up to a zero word, which is consumed but not returned. If the data ends
// first, the text so far is returned and ok is false.
std::wstring ReadText(Reader* reader)
{
    std::wstring text;
    for (WORD c = ReadWord(reader); reader->ok && c != 0; c = ReadWord(reader))
        text += (wchar_t)c;
    return text;
}

// Moves to the next multiple of four from the start of the resource. The padding after
// the last field of a block may be left out.
void AlignReader(Reader* reader)
{
    while ((reader->at - reader->start) % 4 != 0 && reader->at < reader->end) ++reader->at;
}

// A template field that holds either a text or, after 0xFFFF, an ordinal.
struct TextOrOrdinal {
    // Ordinals are read as 16-bit values, 0 to 65535, so -1 cannot clash with one.
    int ordinal;  // -1 for a text
    std::wstring text;
};

TextOrOrdinal ReadTextOrOrdinal(Reader* reader)
{
    TextOrOrdinal field = {-1, std::wstring()};
    // The look ahead is done on a copy, so when the first word is not 0xFFFF the real reader still
    // stands at the start of the text. An absent field, a single zero word, therefore comes out as
    // an empty text with ordinal -1.
    Reader peek = *reader;
    if (ReadWord(&peek) == 0xFFFF) {
        ReadWord(reader);
        field.ordinal = ReadWord(reader);
    } else {
        field.text = ReadText(reader);
    }
    return field;
}

// --- The dialog template, in its extended form ---

struct DialogItem {
    DWORD helpId, exStyle, style;
    short x, y, cx, cy;
    DWORD id;
    TextOrOrdinal windowClass, title;
    // Number of creation data bytes that follow the control; the bytes themselves are not kept.
    WORD extraCount;
};

// The template's fields in the order they are stored. They are decoded one at a time, since the
// menu, class, title and typeface vary in length and shift whatever follows. The font fields stay
// zero or empty when the style lacks DS_SETFONT.
struct DialogTemplate {
    WORD version, signature;
    DWORD helpId, exStyle, style;
    WORD itemCount;
    short x, y, cx, cy;
    TextOrOrdinal menu, windowClass;
    std::wstring title;
    WORD pointSize, weight;
    BYTE italic, charset;
    std::wstring typeface;
    std::vector<DialogItem> items;
    bool ok;
    size_t unread;  // bytes after the last item
};

// Callers must check ok before relying on the other fields: after a short read the remaining
// values are zeros and empty texts. A missing resource also ends with ok false.
DialogTemplate ReadDialogTemplate(Blob blob)
{
    DialogTemplate dialog = {};
    Reader reader = MakeReader(blob.bytes, blob.size);
    dialog.version = ReadWord(&reader);
    dialog.signature = ReadWord(&reader);
    dialog.helpId = ReadDword(&reader);
    dialog.exStyle = ReadDword(&reader);
    dialog.style = ReadDword(&reader);
    dialog.itemCount = ReadWord(&reader);
    dialog.x = ReadShort(&reader);
    dialog.y = ReadShort(&reader);
    dialog.cx = ReadShort(&reader);
    dialog.cy = ReadShort(&reader);
    dialog.menu = ReadTextOrOrdinal(&reader);
    dialog.windowClass = ReadTextOrOrdinal(&reader);
    dialog.title = ReadText(&reader);
    // The font fields exist only under this style bit. Reading them without it would consume the
    // start of the first control.
    if (dialog.style & DS_SETFONT) {
        dialog.pointSize = ReadWord(&reader);
        dialog.weight = ReadWord(&reader);
        dialog.italic = ReadByte(&reader);
        dialog.charset = ReadByte(&reader);
        dialog.typeface = ReadText(&reader);
    }
    // Testing ok as well as the count stops a truncated template from producing a long run of
    // empty items. The item during which a read failed is still appended.
    for (WORD i = 0; i < dialog.itemCount && reader.ok; ++i) {
        DialogItem item;
        // Each control starts on a four-byte boundary, while the texts before it can end on any
        // even offset.
        AlignReader(&reader);
        item.helpId = ReadDword(&reader);
        item.exStyle = ReadDword(&reader);
        item.style = ReadDword(&reader);
        item.x = ReadShort(&reader);
        item.y = ReadShort(&reader);
        item.cx = ReadShort(&reader);
        item.cy = ReadShort(&reader);
        item.id = ReadDword(&reader);
        item.windowClass = ReadTextOrOrdinal(&reader);
        item.title = ReadTextOrOrdinal(&reader);
        item.extraCount = ReadWord(&reader);
        // Steps over the creation data only if it lies within the resource, so the position never
        // passes the end and the unread count below cannot go negative.
        reader.at += item.extraCount <= reader.end - reader.at ? item.extraCount : 0;
        dialog.items.push_back(item);
    }
    dialog.ok = reader.ok;
    dialog.unread = reader.end - reader.at;
    return dialog;
}

// --- The version resource: a tree of length-prefixed nodes ---

struct VersionNode {
    // The length covers the whole node: header, key, padding, value and children. The unit of
    // valueLength depends on type, 1 being text.
    WORD length, valueLength, type;
    std::wstring key;
    std::vector<BYTE> value;
    std::vector<VersionNode> children;
};

// Reads one node and, by recursion, everything nested in it. On success the caller's reader is
// left at the end of the node, ready for a sibling; a failure at any depth clears ok all the way
// up.
VersionNode ReadVersionNode(Reader* reader)
{
    VersionNode node = {};
    AlignReader(reader);
    // Taken after aligning, because the node's length counts from its own first byte and not from
    // the padding before it.
    const BYTE* start = reader->at;
    node.length = ReadWord(reader);
    node.valueLength = ReadWord(reader);
    node.type = ReadWord(reader);
    node.key = ReadText(reader);
    // Six bytes is the size of the three header words. The lower bound also makes every accepted
    // node move the reader forward, so the loop over children ends; the upper bound keeps the
    // node's end inside the enclosing one.
    if (!reader->ok || node.length < 6 || node.length > reader->end - start) {
        reader->ok = false;
        return node;
    }
    // The copy gets a nearer end, so neither the value nor a child can read into the next sibling.
    // It keeps the original start, as padding is counted from the start of the resource at every
    // depth.
    Reader inside = *reader;
    inside.end = start + node.length;
    AlignReader(&inside);
    // A text value counts its 16-bit characters, any other value its bytes.
    int valueBytes = node.type == 1 ? node.valueLength * 2 : node.valueLength;
    // Reading through the reader makes a value that claims more bytes than the node holds clear ok
    // instead of running on.
    for (int i = 0; i < valueBytes && inside.ok; ++i) node.value.push_back(ReadByte(&inside));
    AlignReader(&inside);
    while (inside.ok && inside.at < inside.end) node.children.push_back(ReadVersionNode(&inside));
    reader->ok = inside.ok;
    // Jumps to the end the node declares, not to where reading stopped. The next call skips any
    // padding before a sibling.
    reader->at = inside.end;
    return node;
}

// Joins byte pairs, low byte first: 31 00 becomes the character 1. A terminating zero stored in
// the value is kept, which lets the string test check for it. An odd last byte is dropped.
std::wstring ValueText(const VersionNode& node)
{
    std::wstring text;
    // Written as i + 1 < size because size - 1 would wrap around for an empty value.
    for (size_t i = 0; i + 1 < node.value.size(); i += 2)
        text += (wchar_t)(node.value[i] | node.value[i + 1] << 8);
    return text;
}

// Returns 0 when four bytes are not available at the offset, which looks the same as a stored
// zero. Check the value's size first, as the fixed part test does.
DWORD ValueDword(const VersionNode& node, size_t offset)
{
    Reader reader = MakeReader(node.value.data(), node.value.size());
    reader.at += offset <= node.value.size() ? offset : node.value.size();
    return ReadDword(&reader);
}

// --- What the resources must hold ---

const WORD kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);      // 0x0411
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409
// The predefined atoms by which a dialog template names the Button and Static classes without
// spelling them out.
const WORD kButtonClass = 0x0080;
const WORD kStaticClass = 0x0082;
const DWORD kNoId = 0xFFFFFFFF;  // -1 in the template's 32-bit id field

// Base styles, to which the table adds each control's kind or alignment. The default button, for
// instance, is 0x50010000 with BS_DEFPUSHBUTTON, giving 0x50010001.
const DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
const DWORD kText = WS_CHILD | WS_VISIBLE | WS_GROUP;
const DWORD kGroupBox = WS_CHILD | WS_VISIBLE | BS_GROUPBOX;

struct ExpectedControl {
    DWORD style;
    DWORD id;
    WORD windowClass;
    const wchar_t* title;
    short x, y, cx, cy;
};

// Order matters: controls are matched by position, since several share kNoId and cannot be told
// apart by id. Positions and sizes are in dialog units.
const ExpectedControl kControls[] = {
    {kButton | BS_DEFPUSHBUTTON, IDOK, kButtonClass, L"適用", 75, 143, 50, 14},
    {kButton | BS_PUSHBUTTON, IDCANCEL, kButtonClass, L"終了", 138, 143, 50, 14},
    {kText | SS_LEFT, kNoId, kStaticClass, L"現在のバージョン", 12, 14, 71, 9},
    {kText | SS_RIGHT, 1000, kStaticClass, L"-----", 123, 13, 60, 9},
    {kText | SS_LEFT, kNoId, kStaticClass,
     L"『Lumivane』製品版をVer1.01にアップデートします。", 10, 71, 170, 19},
    {kText | SS_LEFT, kNoId, kStaticClass,
     L"※このアップデートではセーブデータの引継ぎが可能です。", 9, 92, 175, 29},
    {kGroupBox, kNoId, kButtonClass, L"", 7, 62, 181, 66},
    {kGroupBox, kNoId, kButtonClass, L"", 7, 5, 181, 22},
    {kText | SS_LEFT, kNoId, kStaticClass, L"インストール先", 11, 34, 71, 9},
    {kText | SS_RIGHT, 1001, kStaticClass, L"Static", 18, 49, 164, 9},
    {kGroupBox, kNoId, kButtonClass, L"", 6, 25, 181, 39},
};
const size_t kControlCount = sizeof(kControls) / sizeof(kControls[0]);

// Expected in two places, the dialog's title and the Comments version string, so a change here
// affects both.
const wchar_t kCaption[] = L"Lumivane アップデート Ver 1.01";

struct ExpectedString {
    const wchar_t* key;
    const wchar_t* value;
};

// The first string test compares these by position, so the order is part of what is checked; the
// platform test looks them up by key. The version texts are independent of the binary numbers in
// the fixed part and must be updated separately.
const ExpectedString kVersionStrings[] = {
    {L"Comments", kCaption},
    {L"CompanyName", L"Halvorn"},
    {L"FileDescription", L"Update アプリケーション"},
    {L"FileVersion", L"1, 0, 1, 0"},
    {L"InternalName", L"LumivaneUpdate"},
    {L"LegalCopyright", L"Copyright (C) 2026 Halvorn"},
    {L"OriginalFilename", L"LumivaneUpdate.exe"},
    {L"ProductVersion", L"1, 3, 0, 0"},
};

// Compared exactly, so the CR LF between the two lines and the absence of a line break at the end
// both count.
const char kManifest[] =
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "</assembly>";

// --- Tests ---

TEST(Resources, ExactlyTheDialogTheVersionAndTheManifest)
{
    ASSERT_TRUE(Updater() != NULL) << "cannot load " << UPDATER_EXE << ", error "
                                   << GetLastError();
    Listing listing = {};
    // The callbacks run before this returns, so passing the address of a local is sound.
    EnumResourceTypesW(Updater(), ListType, (LONG_PTR)&listing);
    // Types 5, 16 and 24 are the dialog, version and manifest types. Comparing whole vectors makes
    // an extra resource fail as well as a missing one, and fixes the order of enumeration too.
    const std::vector<std::string> expected = {"5/101/0411", "16/1/0411", "24/1/0409"};
    EXPECT_EQ(listing.entries, expected) << "as type/name/language";
}

TEST(Resources, DialogTemplateHeader)
{
    Blob blob = FindBlob(RT_DIALOG, 101, kJapanese);
    ASSERT_TRUE(blob.bytes != NULL) << "no dialog 101 in Japanese";
    DialogTemplate dialog = ReadDialogTemplate(blob);
    ASSERT_TRUE(dialog.ok) << "the template is cut short";
    // ReadDialogTemplate does not check these two marks itself. If they are wrong, the fields were
    // decoded with the wrong layout and the later mismatches mean little.
    EXPECT_EQ(dialog.version, 1) << "not the extended form";
    EXPECT_EQ(dialog.signature, 0xFFFF) << "not the extended form";
    EXPECT_EQ(dialog.helpId, 0u);
    EXPECT_EQ(dialog.exStyle, 0u);
    EXPECT_EQ(dialog.style, 0x80C808C0u);
    // The same value spelled as flags: the literal above pins the stored bits, this one shows what
    // they are made of.
    EXPECT_EQ(dialog.style, (DWORD)(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME |
                                    DS_CENTER | DS_SETFONT));
    EXPECT_EQ(dialog.itemCount, kControlCount);
    EXPECT_EQ(dialog.x, 0);
    EXPECT_EQ(dialog.y, 0);
    EXPECT_EQ(dialog.cx, 195);
    EXPECT_EQ(dialog.cy, 164);
    EXPECT_TRUE(dialog.menu.ordinal == -1 && dialog.menu.text.empty()) << "a menu";
    EXPECT_TRUE(dialog.windowClass.ordinal == -1 && dialog.windowClass.text.empty())
        << "not the default dialog class";
    EXPECT_EQ(dialog.title, kCaption);
    EXPECT_EQ(dialog.pointSize, 9);
    EXPECT_EQ(dialog.weight, 0);
    EXPECT_EQ(dialog.italic, 0);
    EXPECT_EQ(dialog.charset, 0);
    EXPECT_EQ(dialog.typeface, L"ＭＳ Ｐゴシック");
    // Up to three bytes may remain as padding to a multiple of four; more would be data that no
    // control accounts for.
    EXPECT_LT(dialog.unread, 4u) << "bytes after the last control";
}

TEST(Resources, DialogControlsInTabOrder)
{
    DialogTemplate dialog = ReadDialogTemplate(FindBlob(RT_DIALOG, 101, kJapanese));
    ASSERT_TRUE(dialog.ok) << "the template is missing or cut short";
    // Fatal on a mismatch, because the loop indexes both lists with the same counter.
    ASSERT_EQ(dialog.items.size(), kControlCount);
    for (size_t i = 0; i < kControlCount; ++i) {
        const DialogItem& item = dialog.items[i];
        const ExpectedControl& expected = kControls[i];
        SCOPED_TRACE(testing::Message() << "control " << i + 1);
        EXPECT_EQ(item.style, expected.style);
        EXPECT_EQ(item.id, expected.id);
        // A class given by its name would have ordinal -1 and fail here, even if it were the same
        // class.
        EXPECT_EQ(item.windowClass.ordinal, expected.windowClass)
            << "class not the predefined atom";
        EXPECT_EQ(item.title.ordinal, -1) << "title is an ordinal";
        EXPECT_EQ(item.title.text, expected.title);
        EXPECT_EQ(item.x, expected.x);
        EXPECT_EQ(item.y, expected.y);
        EXPECT_EQ(item.cx, expected.cx);
        EXPECT_EQ(item.cy, expected.cy);
        EXPECT_EQ(item.helpId, 0u);
        EXPECT_EQ(item.exStyle, 0u);
        EXPECT_EQ(item.extraCount, 0) << "creation data";
    }
}

// The dialog manager itself builds the window from the template: the caption, and each
// control with its class, id and text, in template order.
INT_PTR CALLBACK IdleDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST(Resources, PlatformBuildsTheDialog)
{
    Blob blob = FindBlob(RT_DIALOG, 101, kJapanese);
    ASSERT_TRUE(blob.bytes != NULL);
    // Hands the raw resource bytes to the system, so this checks the template independently of the
    // parser above. The style has no WS_VISIBLE, so the window is created without being shown.
    HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(NULL),
                                             (LPCDLGTEMPLATEW)blob.bytes, NULL,
                                             IdleDialogProc, 0);
    ASSERT_TRUE(dialog != NULL) << "error " << GetLastError();
    wchar_t text[128];
    GetWindowTextW(dialog, text, 128);
    EXPECT_EQ(std::wstring(text), kCaption);
    size_t i = 0;
    // Walks the children from the top of the Z order down, which for a newly built dialog is the
    // order of the template.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        // Stops before the table is indexed past its end. Too few controls are caught by the count
        // check after the loop.
        ASSERT_LT(i, kControlCount) << "more controls than the template names";
        SCOPED_TRACE(testing::Message() << "control " << i + 1);
        const ExpectedControl& expected = kControls[i++];
        // A control without an id reports -1 as an int; the cast turns that into 0xFFFFFFFF, the
        // value of kNoId.
        EXPECT_EQ((DWORD)GetDlgCtrlID(child), expected.id);
        GetClassNameW(child, text, 128);
        EXPECT_EQ(std::wstring(text), expected.windowClass == kButtonClass ? L"Button"
                                                                           : L"Static");
        GetWindowTextW(child, text, 128);
        EXPECT_EQ(std::wstring(text), expected.title);
    }
    EXPECT_EQ(i, kControlCount);
    DestroyWindow(dialog);
}

TEST(Resources, VersionFixedPart)
{
    Blob blob = FindBlob(RT_VERSION, 1, kJapanese);
    ASSERT_TRUE(blob.bytes != NULL) << "no version resource 1 in Japanese";
    Reader reader = MakeReader(blob.bytes, blob.size);
    VersionNode root = ReadVersionNode(&reader);
    ASSERT_TRUE(reader.ok) << "the version resource is cut short";
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    EXPECT_EQ(root.type, 0);
    // Must hold before the fields are compared: with a short value, ValueDword would return 0 and
    // the fields expected to be zero would pass unnoticed.
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    // Offsets are in bytes within the fixed part. A version pair packs the major number in the
    // high word, so 0x00010003 is 1.3.
    const struct {
        size_t offset;
        DWORD value;
        const char* field;
    } fields[] = {
        {0, 0xFEEF04BD, "dwSignature"},
        {4, 0x00010000, "dwStrucVersion"},
        {8, 0x00010000, "dwFileVersionMS (1.0)"},
        {12, 0x00010000, "dwFileVersionLS (1.0)"},
        {16, 0x00010003, "dwProductVersionMS (1.3)"},
        {20, 0x00000000, "dwProductVersionLS (0.0)"},
        {24, 0x17, "dwFileFlagsMask"},
        {28, 0, "dwFileFlags"},
        {32, VOS__WINDOWS32, "dwFileOS"},
        {36, VFT_APP, "dwFileType"},
        {40, VFT2_UNKNOWN, "dwFileSubtype"},
        {44, 0, "dwFileDateMS"},
        {48, 0, "dwFileDateLS"},
    };
    for (const auto& field : fields)
        EXPECT_EQ(ValueDword(root, field.offset), field.value) << field.field;
}

TEST(Resources, VersionStringsInOrderAndTranslation)
{
    Blob blob = FindBlob(RT_VERSION, 1, kJapanese);
    Reader reader = MakeReader(blob.bytes, blob.size);
    VersionNode root = ReadVersionNode(&reader);
    ASSERT_TRUE(reader.ok) << "the version resource is missing or cut short";
    ASSERT_EQ(root.children.size(), 2u) << "not StringFileInfo and VarFileInfo alone";

    const VersionNode& stringInfo = root.children[0];
    EXPECT_EQ(stringInfo.key, L"StringFileInfo");
    ASSERT_EQ(stringInfo.children.size(), 1u) << "not one string table";
    const VersionNode& table = stringInfo.children[0];
    // The key is the language and code page in hexadecimal: 0x0411 for Japanese and 0x04b0, which
    // is 1200, for UTF-16. It has to agree with the Translation value checked below.
    EXPECT_EQ(table.key, L"041104b0");
    const size_t count = sizeof(kVersionStrings) / sizeof(kVersionStrings[0]);
    ASSERT_EQ(table.children.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const VersionNode& entry = table.children[i];
        SCOPED_TRACE(testing::Message() << "string " << i + 1);
        EXPECT_EQ(entry.key, kVersionStrings[i].key);
        EXPECT_EQ(entry.type, 1) << "not a text value";
        std::wstring value = ValueText(entry);
        // Guards the back and pop_back calls that follow, which need at least one character.
        ASSERT_FALSE(value.empty());
        EXPECT_EQ(value.back(), L'\0') << "value without its terminating zero";
        value.pop_back();
        EXPECT_EQ(value, kVersionStrings[i].value);
    }

    const VersionNode& varInfo = root.children[1];
    EXPECT_EQ(varInfo.key, L"VarFileInfo");
    ASSERT_EQ(varInfo.children.size(), 1u);
    EXPECT_EQ(varInfo.children[0].key, L"Translation");
    EXPECT_EQ(varInfo.children[0].type, 0);
    // Two little-endian words, language first, the same pair as in the string table's key.
    const std::vector<BYTE> translation = {0x11, 0x04, 0xB0, 0x04};  // 0x0411, 1200
    EXPECT_EQ(varInfo.children[0].value, translation);
}

// What the file's properties show: the platform's own version calls on the exe.
TEST(Resources, PlatformReadsTheVersionStrings)
{
    const std::string narrow = UPDATER_EXE;
    std::wstring path(narrow.begin(), narrow.end());  // the build's paths are ASCII
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u) << "error " << GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    for (const ExpectedString& expected : kVersionStrings) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\041104b0\\") + expected.key;
        wchar_t* value = NULL;
        UINT length = 0;
        // On success the pointer refers to memory inside info, so it needs no freeing but is valid
        // only while that buffer lives.
        ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), (void**)&value, &length))
            << "no " << testing::PrintToString(std::wstring(expected.key));
        EXPECT_EQ(std::wstring(value), expected.value);
    }
}

TEST(Resources, ManifestBytes)
{
    Blob blob = FindBlob(RT_MANIFEST, 1, kEnglishUs);
    ASSERT_TRUE(blob.bytes != NULL) << "no manifest 1 in US English";
    // Built with an explicit length, so a stray zero byte in or after the manifest shows up as a
    // difference instead of ending the text early.
    EXPECT_EQ(std::string((const char*)blob.bytes, blob.size),
              std::string(kManifest, sizeof(kManifest) - 1));
}

}  // namespace
