// The INI file of the profile tests and one read of it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/profile.h"

// The INI file of a script named /scripts/brimly.dll (TestPrefix::IniPath).
inline const char kIni[] = "C:\\windows\\brimly.ini";

// The value of key in section (fallback when missing) read into a text of
// size bytes; the returned count must be its length.
inline std::string ReadKey(const char* section, const char* key, const char* fallback, DWORD size = 256) {
    char out[256];
    memset(out, '#', sizeof out);
    DWORD n = GetPrivateProfileStringA(section, key, fallback, out, size, kIni);
    EXPECT_EQ(n, strlen(out));
    return out;
}
