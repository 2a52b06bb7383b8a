// Buffered files named by Windows paths: the system's CreateFileA under the
// C runtime's FILE, in text mode unless the mode asks for binary.
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>

#include "platform/common/descriptor_file.h"
#include "platform/common/file_checks.h"
#include "platform/common/file_mode.h"
#include "platform/common/store_name.h"
#include "platform/common/windows_path.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/win32/win32_paths.h"
#include "text.h"

#undef DeleteFileA

namespace {

// Buffer of FileCopyRange.
constexpr DWORD kCopyBufferSize = 1u << 20;

// FileOpenLocked waits at most this long for another holder: IIS drops a
// connection that has been silent for two minutes anyway.
constexpr DWORD kLockWaitMs = 120000;
// ... and asks again this often.
constexpr DWORD kLockPollMs = 20;
// A file being deleted as its last holder closes it refuses to be opened
// (ERROR_ACCESS_DENIED) for a moment; after this long it is a real refusal.
constexpr DWORD kDeletePendingMs = 500;

// What a mode text asks for.
struct OpenMode {
    DWORD access;       // CreateFileA desired access
    DWORD disposition;  // CreateFileA creation disposition
    int creates;        // 1 when the mode may create a file
    int osFlags;        // _open_osfhandle flags
    char stdioMode[4];  // the mode for _fdopen
};

// The CreateFileA, _open_osfhandle and _fdopen arguments of an fopen-style
// mode. Returns 1, or 0 for a mode outside the contract.
int ParseMode(const char* mode, OpenMode* out) {
    FileMode parsed;
    if (!ParseFileMode(mode, &parsed)) return 0;
    char kind = parsed.kind;
    int plus = parsed.plus, binary = parsed.binary;
    int osFlags = binary ? _O_BINARY : _O_TEXT;
    switch (kind) {
    case 'r':
        *out = {
            plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING, 0, osFlags | (plus ? 0 : _O_RDONLY), {}};
        break;
    case 'w':
        *out = {plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE,
                parsed.exclusive ? DWORD(CREATE_NEW) : DWORD(CREATE_ALWAYS),
                1,
                osFlags,
                {}};
        break;
    default:  // 'a'
        // Without FILE_WRITE_DATA the system itself puts every write at the
        // end, so lines appended by two processes never overwrite each other.
        *out = {(plus ? GENERIC_READ : 0) | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                OPEN_ALWAYS,
                1,
                osFlags | _O_APPEND,
                {}};
        break;
    }
    out->stdioMode[0] = kind;
    out->stdioMode[1] = plus ? '+' : (binary ? 'b' : 't');
    out->stdioMode[2] = plus ? (binary ? 'b' : 't') : '\0';
    out->stdioMode[3] = '\0';
    return 1;
}

// Flushes file and returns its system handle, or NULL with the last error set.
HANDLE FlushedHandle(FILE* file) {
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (fflush(file) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return handle;
}

// Positions a system handle; 1, or 0 with the last error set.
int SetHandlePosition(HANDLE handle, int64_t offset, DWORD method) {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return SetFilePointerEx(handle, distance, nullptr, method) ? 1 : 0;
}

// A FILE of mode for handle, with the _open_osfhandle flags osFlags; on
// failure the handle is closed and NULL returned, with the last error set.
FILE* HandleFile(HANDLE handle, int osFlags, const char* mode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), osFlags);
    if (fd == -1) {
        CloseHandle(handle);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    return DescriptorFile(fd, mode);
}

// A FILE for handle, binary, read and write; on failure the handle is
// closed and NULL returned.
FILE* ReadWriteFile(HANDLE handle) { return HandleFile(handle, _O_BINARY, "w+b"); }

}  // namespace

FILE* FileOpen(const char* path, const char* mode) {
    OpenMode parsed;
    if (path == nullptr || !ParseMode(mode, &parsed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (parsed.creates && !CheckCreateName(path)) return nullptr;
    char mapped[MAPPED_PATH_SIZE];
    if (!MapWindowsPath(path, mapped, sizeof mapped)) return nullptr;

    // Others may read, write and delete the file while it is open, as on
    // the other platform: a stored file that has to go is deleted before
    // its last handle is closed.
    HANDLE handle = CreateFileA(mapped, parsed.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                parsed.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return HandleFile(handle, parsed.osFlags, parsed.stdioMode);
}

int FileOpensForReading(const char* path) {
    FILE* file = FileOpen(path, "rb");
    if (file == nullptr) return 0;
    FileClose(file);
    return 1;
}

int FileClose(FILE* file) {
    if (file == nullptr) return 0;
    if (fclose(file) != 0) {
        SetLastErrorFromErrno(errno);
        return EOF;
    }
    return 0;
}

int FileTruncate(FILE* file, int64_t length) {
    if (!CheckTruncateArguments(length)) return 0;
    int64_t position = FileTell(file);
    if (position < 0) return 0;
    HANDLE handle = FlushedHandle(file);
    if (handle == nullptr) return 0;
    int ok = SetHandlePosition(handle, length, FILE_BEGIN) && SetEndOfFile(handle);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // Puts the system's position and the C runtime's back where they were.
    _fseeki64(file, position, SEEK_SET);
    if (!ok) SetLastError(error);
    return ok;
}

// Through the system handles; both files are put back at the positions they had.
int64_t FileCopyRange(FILE* from, int64_t fromOffset, FILE* to, int64_t length) {
    if (!CheckCopyRangeArguments(fromOffset, length)) return 0;
    int64_t fromAt = FileTell(from);
    int64_t toAt = fromAt < 0 ? -1 : FileTell(to);
    if (fromAt < 0 || toAt < 0) return 0;
    HANDLE in = FlushedHandle(from);
    HANDLE out = in == nullptr ? nullptr : FlushedHandle(to);
    if (in == nullptr || out == nullptr) return 0;
    char* buffer = static_cast<char*>(malloc(kCopyBufferSize));
    if (buffer == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    int64_t copied = 0;
    DWORD error = ERROR_SUCCESS;
    if (!SetHandlePosition(in, fromOffset, FILE_BEGIN) || !SetHandlePosition(out, 0, FILE_END)) {
        error = GetLastError();
        length = 0;
    }
    while (copied < length) {
        int64_t want = length - copied;
        DWORD take = want < kCopyBufferSize ? static_cast<DWORD>(want) : kCopyBufferSize;
        DWORD got = 0;
        if (!ReadFile(in, buffer, take, &got, nullptr)) {
            error = GetLastError();
            break;
        }
        if (got == 0) break;
        DWORD written = 0;
        if (!WriteFile(out, buffer, got, &written, nullptr) || written != got) {
            error = written != got && GetLastError() == ERROR_SUCCESS ? DWORD(ERROR_DISK_FULL) : GetLastError();
            copied += written;
            break;
        }
        copied += got;
    }
    free(buffer);
    _fseeki64(from, fromAt, SEEK_SET);
    _fseeki64(to, toAt, SEEK_SET);
    if (error != ERROR_SUCCESS) SetLastError(error);
    return copied;
}

// Through the system handle; the file is put back at its position.
int64_t FileReadAt(FILE* file, int64_t offset, void* buffer, size_t size) {
    if (!CheckReadAtArguments(offset)) return -1;
    int64_t at = FileTell(file);
    if (at < 0) return -1;
    HANDLE handle = FlushedHandle(file);
    if (handle == nullptr) return -1;
    DWORD want = size < 0x40000000u ? static_cast<DWORD>(size) : 0x40000000u;
    DWORD got = 0;
    int ok = SetHandlePosition(handle, offset, FILE_BEGIN) && ReadFile(handle, buffer, want, &got, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    _fseeki64(file, at, SEEK_SET);
    if (!ok) {
        SetLastError(error);
        return -1;
    }
    return static_cast<int64_t>(got);
}

FILE* FileOpenLocked(const char* path) {
    char mapped[MAPPED_PATH_SIZE];
    if (!CheckLockedPath(path) || !MapWindowsPath(path, mapped, sizeof mapped)) return nullptr;
    DWORD start = GetTickCount();
    HANDLE handle;
    for (;;) {
        handle = CreateFileA(mapped, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        DWORD waited = GetTickCount() - start;
        if (!(error == ERROR_SHARING_VIOLATION && waited < kLockWaitMs) &&
            !(error == ERROR_ACCESS_DENIED && waited < kDeletePendingMs)) {
            SetLastError(error);
            return nullptr;
        }
        Sleep(kLockPollMs);
    }
    if (!SetHandlePosition(handle, 0, FILE_BEGIN) || !SetEndOfFile(handle)) {
        DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
        return nullptr;
    }
    return ReadWriteFile(handle);
}

// The file was opened to be deleted when closed: closing deletes it, and
// until then nobody else could open it.
int FileCloseAndDelete(FILE* file, const char* path) { return FileClose(file); }

// DeleteFileA refuses a file that a handle sharing nothing holds.
BOOL DeleteUnlockedFile(const char* path) { return PlatformDeleteFileA(path); }

namespace {

// How often a store tries a fresh temporary name when the one it made is
// taken by an equal name of another store.
constexpr int kStoreNameAttempts = 16;

// Random bits for a temporary name from the clocks and the ids: what
// KERNEL32 offers without another library; the exclusive create keeps two
// equal names apart anyway.
uint64_t StoreEntropy() {
    LARGE_INTEGER counter;
    FILETIME now;
    QueryPerformanceCounter(&counter);
    GetSystemTimeAsFileTime(&now);
    uint64_t time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<uint64_t>(counter.QuadPart) ^ (time << 7) ^ (static_cast<uint64_t>(GetCurrentThreadId()) << 40) ^
           GetTickCount();
}

}  // namespace

// Windows has no file without a name: nothing is made ahead of need.
FILE* FileCreateNameless(const char* path) {
    (void)path;
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

// Creates the file under a temporary name of its own beside path, sharing
// nothing but its deletion, so that FilePublish can move it while it is
// open and no other store or sweep can open it meanwhile.
FILE* FileCreateUnnamed(const char* path, char* temporary, size_t temporarySize) {
    char mapped[MAPPED_PATH_SIZE];
    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    if (path == nullptr || temporary == nullptr || temporarySize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    temporary[0] = '\0';
    if (!CheckCreateName(path)) return nullptr;
    DWORD computerSize = sizeof computer;
    if (!GetComputerNameA(computer, &computerSize)) computer[0] = '\0';
    const int dirLen = static_cast<int>(WindowsFileName(path).ptr - path);
    SetLastError(ERROR_FILE_EXISTS);
    for (int attempt = 0; attempt < kStoreNameAttempts; ++attempt) {
        char name[STORE_FILE_NAME_SIZE];
        FormStoreFileName(name, computer, static_cast<uint32_t>(GetCurrentProcessId()),
                          NextStoreRandom(StoreEntropy()));
        if (!TextFormat(temporary, temporarySize, "%.*s%s", dirLen, path, name)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            break;
        }
        if (!MapWindowsPath(temporary, mapped, sizeof mapped)) break;
        HANDLE handle = CreateFileA(mapped, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            FILE* file = ReadWriteFile(handle);
            if (file == nullptr) {
                DWORD error = GetLastError();
                DeleteFileA(mapped);
                temporary[0] = '\0';
                SetLastError(error);
            }
            return file;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    temporary[0] = '\0';
    return nullptr;
}

// MoveFileExA without MOVEFILE_REPLACE_EXISTING never replaces a file.
int FilePublish(FILE* file, const char* path, const char* temporary) {
    char mapped[MAPPED_PATH_SIZE];
    char temp[MAPPED_PATH_SIZE];
    DWORD error = ERROR_SUCCESS;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle = FlushedHandle(file);
    if (handle == nullptr) {
        error = GetLastError();
    } else if (path == nullptr || temporary == nullptr || temporary[0] == '\0') {
        error = ERROR_INVALID_PARAMETER;
    } else if (!MapWindowsPath(path, mapped, sizeof mapped) || !MapWindowsPath(temporary, temp, sizeof temp)) {
        error = GetLastError();
    } else if (!GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks != 1) {
        // Never through a temporary name that is not this file's alone.
        error = ERROR_ACCESS_DENIED;
    } else if (!MoveFileExA(temp, mapped, 0)) {
        error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS) error = ERROR_FILE_EXISTS;
    }
    if (error != ERROR_SUCCESS) {
        FileDiscard(file, temporary);
        SetLastError(error);
        return 0;
    }
    if (FileClose(file) != 0) {
        // What the close reports was never stored: the name must not stay.
        error = GetLastError();
        DeleteFileA(mapped);
        SetLastError(error);
        return 0;
    }
    return 1;
}

// Deletes the temporary file while it is still open (it shares its
// deletion), so that it is gone once closed.
void FileDiscard(FILE* file, const char* temporary) {
    char temp[MAPPED_PATH_SIZE];
    if (file == nullptr) return;
    if (temporary != nullptr && temporary[0] != '\0' && MapWindowsPath(temporary, temp, sizeof temp)) {
        DeleteFileA(temp);
    }
    FileClose(file);
}

// A store holds its temporary file open, sharing only its deletion: an
// open that shares nothing fails then (ERROR_SHARING_VIOLATION), and one
// that succeeds takes a file nobody holds, deleted as it is closed. Only
// the name is deleted, never a file through it.
int RemoveStaleStoreFiles(const char* directory) {
    char mapped[MAPPED_PATH_SIZE];
    char pattern[MAPPED_PATH_SIZE];
    char found[MAPPED_PATH_SIZE];
    WIN32_FIND_DATAA entry;
    if (directory == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!MapWindowsPath(directory, mapped, sizeof mapped)) return -1;
    if (!TextFormat(pattern, sizeof pattern, "%s\\*", mapped)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    HANDLE search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) return -1;
    int removed = 0;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsMadeStoreFileName(entry.cFileName)) continue;
        if (!TextFormat(found, sizeof found, "%s\\%s", mapped, entry.cFileName)) continue;
        HANDLE handle = CreateFileA(found, DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) continue;
        CloseHandle(handle);
        ++removed;
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return removed;
}

int FileAppendBytes(const char* path, const void* bytes, size_t n) {
    if (bytes == nullptr && n > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    FILE* file = FileOpen(path, "a");
    if (file == nullptr) return 0;
    int ok = fwrite(bytes, 1, n, file) == n && fflush(file) == 0;
    if (!ok) SetLastErrorFromErrno(errno);
    if (FileClose(file) != 0) ok = 0;
    return ok;
}

// No server here hands its body's file to the extension.
FILE* FileOpenServerFile(intptr_t handle) {
    (void)handle;
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

// The locked file was opened to be deleted when closed: the system deletes
// it also when the process is killed, so it can hold the body itself.
FILE* FileOpenSpoolBody(FILE* locked, const char* path) {
    (void)path;
    if (locked == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return locked;
}

BOOL WINAPI PlatformDeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char mapped[MAPPED_PATH_SIZE];
    if (!MapWindowsPath(lpFileName, mapped, sizeof mapped)) return FALSE;
    return DeleteFileA(mapped);
}
