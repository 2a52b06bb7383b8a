// The system's profile calls, given the mapped path of the INI file.
#include "platform/profile.h"

#include <cstring>

#include "platform/paths.h"
#include "platform/win32/win32_paths.h"
#include "text.h"

#undef GetPrivateProfileStringA
#undef WritePrivateProfileStringA

// GetPrivateProfileStringA on the mapped path; a path that cannot be mapped
// reads like a missing file: the default, cut to nSize - 1 characters.
DWORD WINAPI PlatformGetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                              LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    char mapped[MAPPED_PATH_SIZE];
    if (lpFileName != nullptr && !MapWindowsPath(lpFileName, mapped, sizeof mapped)) {
        if (lpReturnedString == nullptr || nSize == 0) return 0;
        TextCopy(lpReturnedString, nSize, lpDefault);
        return static_cast<DWORD>(strlen(lpReturnedString));
    }
    return GetPrivateProfileStringA(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize,
                                    lpFileName != nullptr ? mapped : nullptr);
}

// WritePrivateProfileStringA on the mapped path.
BOOL WINAPI PlatformWritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                               LPCSTR lpFileName) {
    char mapped[MAPPED_PATH_SIZE];
    if (lpFileName != nullptr && !MapWindowsPath(lpFileName, mapped, sizeof mapped)) return FALSE;
    return WritePrivateProfileStringA(lpAppName, lpKeyName, lpString, lpFileName != nullptr ? mapped : nullptr);
}
