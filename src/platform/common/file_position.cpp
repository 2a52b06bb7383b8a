// Positions of FileOpen's files as 64-bit offsets, for both platforms: the
// C runtime's 64-bit calls differ only in their names.
#include <cerrno>

#include "platform/files.h"
#include "platform/lasterror.h"

#ifdef _WIN32
#define TellFile64 _ftelli64
#define SeekFile64 _fseeki64
#else
#define TellFile64 ftello
#define SeekFile64 fseeko
#endif

int64_t FileTell(FILE* file) {
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    int64_t position = static_cast<int64_t>(TellFile64(file));
    if (position < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return position;
}

int FileSeek(FILE* file, int64_t offset, int whence) {
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (SeekFile64(file, offset, whence) != 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return 0;
}
