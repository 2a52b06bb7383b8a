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
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/win32/win32_paths.h"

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
    DWORD access;          // CreateFileA desired access
    DWORD disposition;     // CreateFileA creation disposition
    int creates;           // 1 when the mode may create a file
    int osFlags;           // _open_osfhandle flags
    char stdioMode[4];     // the mode for _fdopen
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
        *out = {plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING, 0,
                osFlags | (plus ? 0 : _O_RDONLY), {}};
        break;
    case 'w':
        *out = {plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE,
                parsed.exclusive ? DWORD(CREATE_NEW) : DWORD(CREATE_ALWAYS), 1, osFlags, {}};
        break;
    default:  // 'a'
        // Without FILE_WRITE_DATA the system itself puts every write at the
        // end, so lines appended by two processes never overwrite each other.
        *out = {(plus ? GENERIC_READ : 0) | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS, 1,
                osFlags | _O_APPEND, {}};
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
    HANDLE handle = CreateFileA(mapped, parsed.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, parsed.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// Creates the file to be published as path under temporaryPath, sharing
// nothing but its deletion, so that FilePublish can move it while it is open.
FILE* FileCreateUnnamed(const char* path, const char* temporaryPath) {
    char mapped[MAPPED_PATH_SIZE];
    if (path == nullptr || temporaryPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!CheckCreateName(path) || !CheckCreateName(temporaryPath) ||
        !MapWindowsPath(temporaryPath, mapped, sizeof mapped)) {
        return nullptr;
    }
    HANDLE handle = CreateFileA(mapped, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return ReadWriteFile(handle);
}

int FilePublish(FILE* file, const char* path, const char* temporaryPath) {
    char mapped[MAPPED_PATH_SIZE];
    char temporary[MAPPED_PATH_SIZE];
    DWORD error = ERROR_SUCCESS;
    if (FlushedHandle(file) == nullptr) {
        error = GetLastError();
    } else if (path == nullptr || temporaryPath == nullptr || !MapWindowsPath(path, mapped, sizeof mapped) ||
               !MapWindowsPath(temporaryPath, temporary, sizeof temporary)) {
        error = path == nullptr || temporaryPath == nullptr ? DWORD(ERROR_INVALID_PARAMETER) : GetLastError();
    } else if (!MoveFileExA(temporary, mapped, 0)) {
        error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS) error = ERROR_FILE_EXISTS;
    }
    if (error != ERROR_SUCCESS) {
        FileDiscard(file, temporaryPath);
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
void FileDiscard(FILE* file, const char* temporaryPath) {
    char temporary[MAPPED_PATH_SIZE];
    if (file == nullptr) return;
    if (temporaryPath != nullptr && MapWindowsPath(temporaryPath, temporary, sizeof temporary)) {
        DeleteFileA(temporary);
    }
    FileClose(file);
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
FILE* FileAdoptLocked(const char* path, intptr_t handle) {
    (void)path;
    (void)handle;
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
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
