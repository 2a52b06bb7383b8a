// The operating system's version, for the dump page.
#pragma once

#include "wintypes.h"

#ifndef _WIN32
#define VER_PLATFORM_WIN32_NT 2

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // 148: sizeof this record
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

// Fills the record from the running kernel. Returns TRUE on success.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
#endif
