#include "startup.h"

#include "app/profile.h"
#include "ui/update_dialog.h"

DWORD installedVersion;
char installFolder[MAX_PATH + 1];
char updaterFolder[MAX_PATH];

static const char notInstalledText[] =
    "『Lumivane』がインストールされていません。インストールが終了してから再度アップデートを行って下さいませ。";
static const char alreadyAppliedText[] = "既にこのパッチは適用済みです。\n更に上書きで適用しますか？";
static const char registryErrorText[] = "レジストリエラー";

void FindUpdaterFolder()
{
    DWORD length = GetModuleFileNameA(NULL, updaterFolder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        updaterFolder[0] = 0;
        return;
    }
    // Cut after the last backslash that is a character of its own, not the trail byte of a
    // double-byte character (as in "ソ" or "表").
    char* end = updaterFolder;
    for (char* p = updaterFolder; *p; p = CharNextA(p))
        if (*p == '\\') end = p + 1;
    *end = 0;
}

static HKEY OpenInstallRecord()
{
    HKEY key;
    if (RegOpenKeyExA(REGISTRY_ROOT, registryKeyPath, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return NULL;
    return key;
}

// 1 when the record names an install folder. Loads installFolder and installedVersion.
static int ReadInstallRecord(HKEY key)
{
    DWORD size = MAX_PATH;
    installFolder[0] = 0;
    if (RegQueryValueExA(key, installFolderValueName, NULL, NULL, (BYTE*)installFolder, &size) !=
            ERROR_SUCCESS ||
        installFolder[0] == 0)
        return 0;
    size = sizeof installedVersion;
    if (RegQueryValueExA(key, versionValueName, NULL, NULL, (BYTE*)&installedVersion, &size) !=
        ERROR_SUCCESS)
        installedVersion = defaultVersion;
    return 1;
}

// A key that cannot be opened, or a write it refuses, is told: the next run would
// otherwise apply the update again without the player knowing why.
static void RecordTargetVersion()
{
    installedVersion = targetVersion;
    HKEY key = OpenInstallRecord();
    int recorded = key && RegSetValueExA(key, versionValueName, 0, REG_BINARY,
                                         (const BYTE*)&installedVersion,
                                         sizeof installedVersion) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    if (!recorded) MessageBoxA(NULL, registryErrorText, updateProfile.caption, MB_OK);
}

// 1 when the dialog may open: the game is installed, and the player wants the update.
static int CheckInstallation()
{
    HKEY key = OpenInstallRecord();
    if (!key || !ReadInstallRecord(key)) {
        if (key) RegCloseKey(key);
        MessageBoxA(NULL, notInstalledText, updateProfile.caption, MB_OK);
        return 0;
    }
    int go = installedVersion < targetVersion ||
             MessageBoxA(NULL, alreadyAppliedText, updateProfile.caption, MB_OKCANCEL) != IDCANCEL;
    RegCloseKey(key);
    return go;
}

int RunUpdater(HINSTANCE instance)
{
    SetLastError(0);
    HANDLE mutex = CreateMutexA(NULL, TRUE, updateProfile.mutexName);
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 0;
    }
    if (CheckInstallation()) {
        FindUpdaterFolder();
        if (RunUpdateDialog(instance) == 1)
            RecordTargetVersion();
    }
    if (mutex) CloseHandle(mutex);
    return 0;
}
