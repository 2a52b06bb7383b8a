// The system's profile calls, given the mapped path of the INI file.
#include "platform/profile.h"

#include <cstdlib>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/win32/win32_paths.h"
#include "text.h"

#undef GetPrivateProfileStringA
#undef WritePrivateProfileStringA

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

BOOL WINAPI PlatformWritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                               LPCSTR lpFileName) {
    char mapped[MAPPED_PATH_SIZE];
    if (lpFileName != nullptr && !MapWindowsPath(lpFileName, mapped, sizeof mapped)) return FALSE;
    return WritePrivateProfileStringA(lpAppName, lpKeyName, lpString, lpFileName != nullptr ? mapped : nullptr);
}

// Largest INI file the extension reads, as on the other platform.
constexpr LONGLONG kMaxIniFileSize = 4 << 20;

// Whether the INI file at lpFileName can be read whole: opened as the
// profile calls open it, its length checked and every byte read once.
int CheckProfileFile(LPCSTR lpFileName) {
    char mapped[MAPPED_PATH_SIZE];
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PROFILE_FILE_UNREADABLE;
    }
    if (!MapWindowsPath(lpFileName, mapped, sizeof mapped)) {
        return GetLastError() == ERROR_PATH_NOT_FOUND ? PROFILE_FILE_MISSING : PROFILE_FILE_UNREADABLE;
    }
    HANDLE file = CreateFileA(mapped, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PROFILE_FILE_MISSING
                                                                              : PROFILE_FILE_UNREADABLE;
    }
    int state = PROFILE_FILE_UNREADABLE;
    LARGE_INTEGER size;
    char* buffer = nullptr;
    if (!GetFileSizeEx(file, &size)) {
        // the last error says why
    } else if (size.QuadPart > kMaxIniFileSize) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else if ((buffer = static_cast<char*>(malloc(65536))) == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        LONGLONG total = 0;
        DWORD got = 0;
        while (total < size.QuadPart && ReadFile(file, buffer, 65536, &got, nullptr) && got > 0) total += got;
        if (total >= size.QuadPart) {
            state = PROFILE_FILE_READABLE;
        } else if (GetLastError() == ERROR_SUCCESS) {
            SetLastError(ERROR_HANDLE_EOF);
        }
    }
    free(buffer);
    CloseHandle(file);
    return state;
}

// The system reads the file for every call and keeps what it needs itself:
// a batch changes nothing here.
void BeginProfileBatch(void) {}
void EndProfileBatch(void) {}
