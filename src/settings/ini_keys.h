// Every section and key of the INI file that the extension reads, in one
// table: the settings' own key count reads it, and the configuration check
// names an unknown key by the nearest of these. A key read anywhere in src/
// is a row here (tests/check_ini_keys.py holds the readers to it).
#pragma once

#include <cstddef>

struct IniKey {
    const char* section;
    const char* key;
    int settingsKey;  // 1 for the keys LoadSettings and the scan command read (CountSettingsKeys)
};

extern const IniKey kIniKeys[];
extern const size_t kIniKeyCount;
