// The real updater exe in a scratch folder with its update data beside it, the game's
// install folder with version 1.00 files, and the registry record: what the end-to-end
// tests share.
#pragma once
#include "archive_bytes.h"
#include "case_label.h"
#include "game_files.h"
#include "portable_files.h"
#include "updater_driver.h"

#include <gtest/gtest.h>


inline const char caption[] = "Lumivane アップデート Ver 1.01";
inline const char notInstalledText[] =
    "『Lumivane』がインストールされていません。インストールが終了してから再度アップデートを行って下さいませ。";
inline const char questionText[] = "既にこのパッチは適用済みです。\n更に上書きで適用しますか？";
inline const char doneText[] = "更新は完了しました。";
inline const char failedText[] =
    "更新ファイル書き込みに失敗しました。ゲームが起動されている場合は、終了してから再度実行して下さい。";
inline const char keyPath[] = "Software\\Halvorn\\TESSARAX";

inline std::string OldBytes(int i) { return std::string("version 1.00 of ") + fileNames[i]; }
inline std::string NewBytes(int i) { return std::string("version 1.01 of ") + fileNames[i] + "!"; }

struct RegistryValue {
    bool present;
    DWORD type;
    std::string bytes;
};

inline RegistryValue ReadValue(const char* name)
{
    RegistryValue value = {};
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
    char bytes[1024];
    DWORD size = sizeof bytes;
    value.present = RegQueryValueExA(key, name, NULL, &value.type, (BYTE*)bytes, &size) ==
                    ERROR_SUCCESS;
    if (value.present) value.bytes.assign(bytes, size);
    RegCloseKey(key);
    return value;
}

inline std::string VersionBytes(DWORD version) { return std::string((const char*)&version, 4); }

class UpdaterExeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegDeleteKeyA(HKEY_CURRENT_USER, keyPath);
        InstallUpdater(MakeSubfolder(folder, "updater"));
        install = MakeSubfolder(folder, "game");
        for (int i = 0; i < FILE_COUNT; i++) WriteWholeFile(install + fileNames[i], OldBytes(i));
    }
    void TearDown() override
    {
        RegDeleteKeyA(HKEY_CURRENT_USER, keyPath);
        RemoveScratchFolder(folder);
    }

    // The exe with its update data beside it: two files loose, two in the archive.
    void InstallUpdater(const std::string& at, const std::string& exeName = "LumivaneUpdate.exe")
    {
        updaterFolder = at;
        exe = at + exeName;
        ASSERT_TRUE(CopyFileA(UPDATER_EXE, exe.c_str(), FALSE)) << UPDATER_EXE;
        WriteWholeFile(at + fileNames[1], NewBytes(1));
        WriteWholeFile(at + fileNames[3], NewBytes(3));
        WriteWholeFile(at + "UpdateData.dat",
                       MakeArchiveBytes({{fileNames[0], NewBytes(0)}, {fileNames[2], NewBytes(2)}}));
    }

    void SetValue(const char* name, DWORD type, const std::string& bytes)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, keyPath, 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                                  &key, NULL),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name, 0, type, (const BYTE*)bytes.data(), (DWORD)bytes.size());
        RegCloseKey(key);
    }
    // The usual record: the install folder (no trailing backslash) and a version.
    void SetRecord(DWORD version)
    {
        std::string folderText = install.substr(0, install.size() - 1);
        SetValue("InstallFolder", REG_SZ, folderText + '\0');
        SetValue("Version", REG_BINARY, VersionBytes(version));
    }

    UpdaterRun Run(const WindowHandler& handler) { return RunUpdaterExe(exe, updaterFolder, handler); }

    void ExpectTargets(bool replaced)
    {
        for (int i = 0; i < FILE_COUNT; i++)
            EXPECT_TRUE(FileHolds(install + fileNames[i], replaced ? NewBytes(i) : OldBytes(i)))
                << fileNames[i] << " should hold its " << (replaced ? "new" : "old") << " bytes";
    }
    void ExpectVersionRecord(DWORD version)
    {
        RegistryValue value = ReadValue("Version");
        EXPECT_TRUE(value.present);
        EXPECT_EQ(value.type, (DWORD)REG_BINARY);
        EXPECT_EQ(value.bytes, VersionBytes(version));
    }

    ScratchFolder folder = MakeScratchFolder();
    std::string updaterFolder, exe, install;
};

// Presses one button of the dialog, answers every box with OK.
inline WindowHandler DialogPress(int id)
{
    return [id](const SeenWindow& seen, size_t) {
        if (seen.isDialog) PressButton(seen.window, id);
        else AnswerBox(seen.window, IDOK);
    };
}

