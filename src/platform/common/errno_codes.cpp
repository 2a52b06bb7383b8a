// The Windows codes of the C runtime's errno values, for both platforms.
#include <cerrno>

#include "platform/lasterror.h"
#include "platform/sockets.h"

namespace {

// One errno value and the Windows code an administrator would look up.
struct ErrnoCode {
    int err;
    DWORD code;
};

// The first matching row wins, so a system that gives two errno names one number still works: the
// row nearer the top decides. Several errors share a code where the remedy is alike, as a full
// disk, a spent quota and a file too big all give ERROR_DISK_FULL.
const ErrnoCode kErrnoCodes[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
#ifdef EDQUOT
    {EDQUOT, ERROR_DISK_FULL},
#endif
    {EFBIG, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EIO, ERROR_IO_DEVICE},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {EAGAIN, ERROR_TIMEOUT},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EXDEV, ERROR_NOT_SUPPORTED},
    {ECONNRESET, WSAECONNRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ENOTCONN, WSAENOTCONN},
};

}  // namespace

// An err of 0 matches the first row and sets ERROR_SUCCESS, so a caller reporting a failure passes
// a nonzero value; FileWrite puts ENOSPC in place of a 0.
void SetLastErrorFromErrno(int err) {
    for (const ErrnoCode& row : kErrnoCodes) {
        if (row.err == err) {
            SetLastError(row.code);
            return;
        }
    }
    // An unlisted errno still replaces the last error, which would otherwise keep an earlier
    // call's code.
    SetLastError(ERROR_GEN_FAILURE);
}
