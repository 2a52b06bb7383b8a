// The system's profile calls, given the mapped path of the INI file; a new
// value of an existing file's key written by the platform itself.
#include "platform/profile.h"

#include <cstdlib>
#include <cstring>

#include "platform/common/ini_text.h"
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

// Largest INI file the extension reads, as on the other platform.
constexpr LONGLONG kMaxIniFileSize = 4 << 20;

namespace {

// Attempts of a value write that finds the file in use, before it gives up
// with ERROR_SHARING_VIOLATION, the file unchanged.
constexpr int kValueWriteAttempts = 8;

// Writes all n bytes to file. Returns 1, or 0 with the last error set.
int WriteAll(HANDLE file, const char* bytes, size_t n) {
    while (n > 0) {
        DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n), done = 0;
        if (!WriteFile(file, bytes, chunk, &done, nullptr)) return 0;
        if (done == 0) {
            SetLastError(ERROR_DISK_FULL);
            return 0;
        }
        bytes += done;
        n -= done;
    }
    return 1;
}

// Reads the whole open file (size bytes) into a new buffer (*data, freed by
// the caller). Returns 1, or 0 with the last error set.
int ReadWhole(HANDLE file, LONGLONG size, char** data) {
    *data = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (*data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    LONGLONG got = 0;
    while (got < size) {
        DWORD n = 0;
        if (!ReadFile(file, *data + got, static_cast<DWORD>(size - got), &n, nullptr)) return 0;
        if (n == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return 0;
        }
        got += n;
    }
    return 1;
}

// Sets the length of the open file to size. Returns 1, or 0 with the last
// error set.
int SetFileLength(HANDLE file, LONGLONG size) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// Writes the pieces into the open file from offset at on and ends the file
// behind them. A file that grows is given its new length first, so that a
// full disk fails before any byte has changed. Returns 1, or 0 with the
// last error set.
int RewriteFrom(HANDLE file, LONGLONG oldSize, LONGLONG at, const TextView* pieces, int count) {
    LONGLONG newSize = at;
    for (int i = 0; i < count; ++i) newSize += static_cast<LONGLONG>(pieces[i].len);
    if (newSize > oldSize && !SetFileLength(file, newSize)) {
        DWORD error = GetLastError();
        SetFileLength(file, oldSize);
        SetLastError(error);
        return 0;
    }
    LARGE_INTEGER start;
    start.QuadPart = at;
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return 0;
    for (int i = 0; i < count; ++i) {
        if (!WriteAll(file, pieces[i].ptr, pieces[i].len)) return 0;
    }
    return SetEndOfFile(file);
}

// Writes key=value into section of the existing INI file at mapped. The
// file is read and written through a handle that no one else writes
// through and that lets no one open the file for writing until it is
// closed (the sharing mode): what is written rests on the file as it is,
// never on a read that someone else's write has since replaced, and a file
// someone is still writing is not taken for the whole. A file in use is
// tried again a few times. The bytes from the changed value on are
// rewritten in place, as the system's own write does, so that the file
// keeps its security and a writer needs no right to create files in the
// Windows directory; a value of the old one's length changes nothing else.
// A result past kMaxIniFileSize, which could not be read, is refused
// (ERROR_NOT_ENOUGH_MEMORY), and so is a write the system would not read
// back, reading another value than this write finds (ERROR_INVALID_DATA).
// Returns 1 when written, 0 on a failure (last error set; the file
// unchanged, but for a failure to write within it), -1 when the system's
// call must do it: there is no file, or the old value is longer than any
// counter.
int WriteValueOfExistingFile(const char* mapped, LPCSTR section, LPCSTR key, LPCSTR value) {
    size_t insertSize = strlen(section) + strlen(key) + strlen(value) + INI_INSERT_EXTRA;
    char* insert = static_cast<char*>(malloc(insertSize));
    int result = -2;  // -2: the file is in use; try again
    if (insert == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    for (int attempt = 0; result == -2 && attempt < kValueWriteAttempts; ++attempt) {
        if (attempt > 0) Sleep(1);
        HANDLE file = CreateFileA(mapped, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            result = error == ERROR_FILE_NOT_FOUND ? -1 : error == ERROR_SHARING_VIOLATION ? -2 : 0;
            continue;
        }
        result = 0;
        LARGE_INTEGER size;
        char* data = nullptr;
        if (!GetFileSizeEx(file, &size)) {
            // the last error says why
        } else if (size.QuadPart > kMaxIniFileSize) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        } else if (ReadWhole(file, size.QuadPart, &data)) {
            TextView text = {data, static_cast<size_t>(size.QuadPart)};
            TextAccum acc;
            IniEdit edit;
            IniMatch m;
            char stored[64];
            TextAccumStart(&acc, insert, insertSize);
            PlanIniEdit(text, section, key, value, &edit, &acc);
            FindIniKey(text, section, key, &m);
            TextView found = m.keyFound ? IniKeyValue(text, &m) : TextView{"", 0};
            DWORD n = GetPrivateProfileStringA(section, key, "", stored, sizeof stored, mapped);
            LONGLONG after = size.QuadPart - static_cast<LONGLONG>(edit.resume - edit.cut) + acc.len;
            const TextView pieces[] = {{insert, acc.len}, {data + edit.resume, text.len - edit.resume}};
            if (found.len >= sizeof stored - 1) {
                result = -1;  // a long value, not the counter's: the system's call writes it
            } else if (n != found.len || memcmp(stored, found.ptr, n) != 0) {
                // The system reads another value: from a copy of its own
                // that is behind the file (read again once it sees the file
                // change), or by another reading of a strange file. Its own
                // write would rest on that copy, so it is not asked to.
                SetLastError(ERROR_INVALID_DATA);
                result = -2;
            } else if (after > kMaxIniFileSize) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            } else if (edit.replacesValue && acc.len == edit.resume - edit.cut) {
                LARGE_INTEGER at;
                at.QuadPart = static_cast<LONGLONG>(edit.cut);
                result = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && WriteAll(file, insert, acc.len);
            } else {
                result = RewriteFrom(file, size.QuadPart, static_cast<LONGLONG>(edit.cut), pieces, 2);
            }
        }
        free(data);
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
    }
    free(insert);
    if (result == -2) {
        // The file stayed in use, or read otherwise by the system.
        if (GetLastError() != ERROR_INVALID_DATA) SetLastError(ERROR_SHARING_VIOLATION);
        result = 0;
    }
    return result;
}

}  // namespace

// A value for an existing file is written here; a new file and deletions
// are the system's.
BOOL WINAPI PlatformWritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    char mapped[MAPPED_PATH_SIZE];
    if (lpFileName != nullptr && !MapWindowsPath(lpFileName, mapped, sizeof mapped)) return FALSE;
    if (lpAppName != nullptr && lpKeyName != nullptr && lpString != nullptr && lpFileName != nullptr &&
        IsIniName(lpAppName, 1) && IsIniName(lpKeyName, 0) && strpbrk(lpString, "\r\n") == nullptr) {
        int written = WriteValueOfExistingFile(mapped, lpAppName, lpKeyName, lpString);
        if (written >= 0) {
            if (written) SetLastError(ERROR_SUCCESS);
            return written ? TRUE : FALSE;
        }
    }
    return WritePrivateProfileStringA(lpAppName, lpKeyName, lpString, lpFileName != nullptr ? mapped : nullptr);
}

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
