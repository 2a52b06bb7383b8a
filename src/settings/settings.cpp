/*
 * Locates the initialization file from the script's name, loads it into the process-wide gSettings
 * and lets the query string extend the target directory. The order matters: BuildInitFilePath
 * supplies the path that LoadSettings reads, and ApplyTargetSubdirectory must follow LoadSettings,
 * which overwrites TargetDir. The spool path and the quarantine check therefore use the directory
 * as configured, without the subdirectory.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <cstring>

#include "platform/common/windows_path.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "settings/ini_keys.h"
#include "settings/scan_settings.h"
#include "text.h"

Settings gSettings;

#define TARGET_SUBDIRECTORY_NAME "!BRM_TARGET_SUBDIRECTORY"

// The base name of a script name: no drive, no directories, no extension.
static TextView ScriptBaseName(const char* scriptName) {
    TextView name = WindowsFileName(scriptName);
    // Only the last dot ends the name: "/scripts/a.b.dll" gives "a.b". The result is a view into
    // the caller's text, which must outlive it.
    const char* dot = static_cast<const char*>(memrchr(name.ptr, '.', name.len));
    if (dot != nullptr) name.len = static_cast<size_t>(dot - name.ptr);
    return name;
}

int BuildInitFilePath(EXTENSION_CONTROL_BLOCK* ecb) {
    char scriptName[SCRIPT_NAME_SIZE];
    DWORD size = sizeof scriptName;
    const char* name = scriptName;
    TextView base;
    UINT length;

    // Both paths are emptied first, so an early return leaves no path from a previous call.
    gSettings.WindowsDir[0] = '\0';
    gSettings.InitFilePath[0] = '\0';
    if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SCRIPT_NAME"), scriptName, &size)) {
        scriptName[sizeof scriptName - 1] = '\0';
    } else {
        name = getenv("SCRIPT_NAME");
        if (name == nullptr) return 0;
    }
    base = ScriptBaseName(name);
    if (base.len > BASE_NAME_LIMIT) return 0;

    length = GetWindowsDirectoryA(gSettings.WindowsDir, WINDOWS_DIR_LIMIT);
    // The call returns 0 on failure and the size it needs when the buffer is too small; in neither
    // case is the buffer a usable path.
    if (length == 0 || length >= WINDOWS_DIR_LIMIT) {
        gSettings.WindowsDir[0] = '\0';
        return 0;
    }
    if (gSettings.WindowsDir[length - 1] != '\\') TextAppend(gSettings.WindowsDir, "\\");

    if (!TextFormat(gSettings.InitFilePath, sizeof gSettings.InitFilePath, "%s%.*s.ini", gSettings.WindowsDir,
                    static_cast<int>(base.len), base.ptr)) {
        gSettings.InitFilePath[0] = '\0';
        return 0;
    }
    return 1;
}

// Reads one key of the initialization file into out (size bytes), cut to size - 1.
static void ReadSetting(const char* section, const char* key, const char* fallback, char* out, DWORD size) {
    GetPrivateProfileStringA(section, key, fallback, out, size, gSettings.InitFilePath);
}

// A key is there when two reads with different defaults give the same.
int CountSettingsKeys(void) {
    int found = 0;
    for (size_t i = 0; i < kIniKeyCount; ++i) {
        const IniKey& key = kIniKeys[i];
        if (!key.settingsKey) continue;
        // Two bytes hold one character and the zero, which is enough to compare. A missing key
        // gives "" and "-", which differ; a key set to "no" gives "n" both times and counts, as
        // does one present with an empty value.
        char empty[2], dash[2];
        GetPrivateProfileStringA(key.section, key.key, "", empty, sizeof empty, gSettings.InitFilePath);
        GetPrivateProfileStringA(key.section, key.key, "-", dash, sizeof dash, gSettings.InitFilePath);
        if (strcmp(empty, dash) == 0) ++found;
    }
    return found;
}

int LoadSettings(void) {
    Settings* s = &gSettings;
    char maxFiles[16];  // 15: [Security] MaxFiles as written, cut there
    // One look at the file for all the keys of the request.
    BeginProfileBatch();
    // Returns before any setting is overwritten, and closes the batch on this path too.
    if (CheckProfileFile(s->InitFilePath) == PROFILE_FILE_UNREADABLE) {
        EndProfileBatch();
        return 0;
    }
    ReadSetting("Brimly", "TargetDir", "c:\\temp", s->TargetDir, sizeof s->TargetDir);
    if (!TextFormat(s->SpoolPath, sizeof s->SpoolPath, "%s/%s", s->TargetDir, SPOOL_FILE_NAME)) s->SpoolPath[0] = '\0';
    ReadSetting("Brimly", "LogFile", "c:\\temp\\brimly.log", s->LogFile, sizeof s->LogFile);
    ReadSetting("Brimly", "Prefix", "upl", s->Prefix, sizeof s->Prefix);
    ReadSetting("Brimly", "PrefixFiles", "no", s->PrefixFiles, sizeof s->PrefixFiles);
    ReadSetting("Brimly", "EnableDump", "0", s->EnableDump, sizeof s->EnableDump);
    ReadSetting("Redirection", "Ok", DEFAULT_OK_URL, s->Ok, sizeof s->Ok);
    ReadSetting("Redirection", "Error", DEFAULT_ERROR_URL, s->Error, sizeof s->Error);
    ReadSetting("Redirection", "Violation", DEFAULT_ERROR_URL, s->Violation, sizeof s->Violation);
    ReadSetting("Security", "RejectExt", "none", s->RejectExt, sizeof s->RejectExt);
    ReadSetting("Security", "MaxFiles", "", maxFiles, sizeof maxFiles);
    // Must come after TargetDir and LogFile are read, and before the batch ends so that its reads
    // belong to the same look at the file.
    LoadScanSettings();
    s->IniKeysFound = CountSettingsKeys();
    EndProfileBatch();
    // Anything but a whole number (a missing key among them) is no cap of
    // its own: the default holds, so that a typing error never lifts the
    // cap. At most 15 digits: no overflow.
    s->MaxFiles = 0;
    const char* p = maxFiles;
    for (; *p >= '0' && *p <= '9'; ++p) s->MaxFiles = s->MaxFiles * 10 + static_cast<uint64_t>(*p - '0');
    // Catches both trailing text, as in "12x", and an empty value. A written "0" passes and is
    // stored as 0.
    if (*p != '\0' || p == maxFiles) s->MaxFiles = DEFAULT_MAX_FILES;
    return 1;
}

// 1 when a subdirectory value stays inside the directory it extends.
static int SubdirectoryStaysInside(TextView value) {
    size_t start = 0;
    // A leading separator would make the value a path from the root, and an empty value names no
    // subdirectory.
    if (value.len == 0 || value.ptr[0] == '\\' || value.ptr[0] == '/') return 0;
    // A colon could name a drive.
    if (memchr(value.ptr, ':', value.len) != nullptr) return 0;
    // Runs one step past the last byte so that the final component is tested too. In "a\..", start
    // becomes 2 after the separator, and at i = 4 the two dots are found and refused; "a..b"
    // passes because the dots are not a whole component.
    for (size_t i = 0; i <= value.len; i++) {
        if (i == value.len || value.ptr[i] == '\\' || value.ptr[i] == '/') {
            if (i - start == 2 && value.ptr[start] == '.' && value.ptr[start + 1] == '.') return 0;
            start = i + 1;
        }
    }
    return 1;
}

void ApplyTargetSubdirectory(const char* queryString) {
    char extended[sizeof gSettings.TargetDir];
    const char* pair = queryString;

    if (queryString == nullptr || queryString[0] == '\0') return;
    while (pair != nullptr) {
        TextView name, value;
        pair = TextSplitQueryPair(pair, &name, &value);
        if (name.len > 0 && TextViewEqualsNoCase(name, TARGET_SUBDIRECTORY_NAME)) {
            // The length is checked before the cast to int. The text is built in a separate buffer
            // because TargetDir is itself an input; if a test fails or the result does not fit,
            // TargetDir stays as it was.
            if (value.len < sizeof extended && SubdirectoryStaysInside(value) &&
                TextFormat(extended, sizeof extended, "%s\\%.*s", gSettings.TargetDir, static_cast<int>(value.len),
                           value.ptr)) {
                TextCopy(gSettings.TargetDir, extended);
            }
            // The first pair with this name decides, even when its value was refused; later ones
            // are not looked at.
            return;
        }
    }
}
