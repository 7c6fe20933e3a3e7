// The release this update installs: its version, in each spelling the updater and the
// packer need, and the texts that name it. Macros only, with no platform header, so that
// the resources (windres reads them through res/resource.h), the updater's profile and the
// packer's --version all take them from here. A new release changes the three digits.
#pragma once

// 1.01
#define RELEASE_MAJOR 1
#define RELEASE_TENTHS 0
#define RELEASE_HUNDREDTHS 1

#define RELEASE_DIGIT_TEXT_OF(digit) #digit
#define RELEASE_DIGIT_TEXT(digit) RELEASE_DIGIT_TEXT_OF(digit)

// "1.01", as the player reads it.
#define RELEASE_VERSION_TEXT                                                   \
    RELEASE_DIGIT_TEXT(RELEASE_MAJOR) "." RELEASE_DIGIT_TEXT(RELEASE_TENTHS)   \
    RELEASE_DIGIT_TEXT(RELEASE_HUNDREDTHS)
// 1010: the registry record's "Version", in thousandths.
#define RELEASE_VERSION_THOUSANDTHS \
    (RELEASE_MAJOR * 1000 + RELEASE_TENTHS * 100 + RELEASE_HUNDREDTHS * 10)
// The updater's own version, 1.0.1.0, as the version resource wants it: numbers for the
// fixed part, a text for the string table.
#define RELEASE_FILE_VERSION RELEASE_MAJOR, RELEASE_TENTHS, RELEASE_HUNDREDTHS, 0
#define RELEASE_FILE_VERSION_TEXT                                                     \
    RELEASE_DIGIT_TEXT(RELEASE_MAJOR) ", " RELEASE_DIGIT_TEXT(RELEASE_TENTHS) ", "    \
    RELEASE_DIGIT_TEXT(RELEASE_HUNDREDTHS) ", 0"

// The caption of the dialog and of every message box, and the dialog's line that names
// the release.
#define RELEASE_CAPTION "Lumivane アップデート Ver " RELEASE_VERSION_TEXT
#define RELEASE_DIALOG_TEXT "『Lumivane』製品版をVer" RELEASE_VERSION_TEXT "にアップデートします。"
