// The last error of the C runtime's calls in Windows numbering; the
// system's own calls set it themselves.
#include "platform/lasterror.h"

#include <cerrno>

// Sets the last error from an errno value of the C runtime.
void SetLastErrorFromErrno(int err) {
    DWORD code;
    switch (err) {
    case 0: code = ERROR_SUCCESS; break;
    case ENOENT: code = ERROR_FILE_NOT_FOUND; break;
    case ENOTDIR: code = ERROR_PATH_NOT_FOUND; break;
    case EMFILE:
    case ENFILE: code = ERROR_TOO_MANY_OPEN_FILES; break;
    case EACCES:
    case EPERM:
    case EISDIR: code = ERROR_ACCESS_DENIED; break;
    case EBADF: code = ERROR_INVALID_HANDLE; break;
    case ENOMEM: code = ERROR_NOT_ENOUGH_MEMORY; break;
    case EROFS: code = ERROR_WRITE_PROTECT; break;
    case EEXIST: code = ERROR_FILE_EXISTS; break;
    case EINVAL: code = ERROR_INVALID_PARAMETER; break;
    case EPIPE: code = ERROR_BROKEN_PIPE; break;
    case ENOSPC: code = ERROR_DISK_FULL; break;
    case ENAMETOOLONG: code = ERROR_FILENAME_EXCED_RANGE; break;
    case ENOTEMPTY: code = ERROR_DIR_NOT_EMPTY; break;
    case EIO: code = ERROR_IO_DEVICE; break;
    default: code = ERROR_GEN_FAILURE; break;
    }
    SetLastError(code);
}

// The server sets the thread's last error when a callback fails.
DWORD GetServerCallError(void) { return GetLastError(); }
