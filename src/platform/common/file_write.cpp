// Checked writes and flushes of FileOpen's files, for both platforms.
#include <atomic>
#include <cerrno>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

// The coming FileWrite or FileFlush call, counted from 1, that a test has
// made fail, and the error it fails with; 0 when none.
std::atomic<int> gFailIn{0};
std::atomic<DWORD> gFailError{0};

// 1 when this call is the one a test has made fail (the last error set).
int FailsForTesting(void) {
    int left = gFailIn.load();
    while (left > 0 && !gFailIn.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return 0;
    SetLastError(gFailError.load());
    return 1;
}

}  // namespace

void FailFileWriteForTesting(int count, DWORD error) {
    gFailError.store(error);
    gFailIn.store(count);
}

int FileWrite(FILE* file, const void* bytes, size_t n) {
    if (FailsForTesting()) return 0;
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (n > 0 && fwrite(bytes, 1, n, file) != n) {
        SetLastErrorFromErrno(errno != 0 ? errno : ENOSPC);
        return 0;
    }
    return 1;
}

int FileFlush(FILE* file) {
    if (FailsForTesting()) return 0;
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (fflush(file) != 0) {
        SetLastErrorFromErrno(errno != 0 ? errno : ENOSPC);
        return 0;
    }
    return 1;
}

int FileWriteAt(FILE* file, int64_t offset, const void* bytes, size_t n) {
    if (FailsForTesting()) return 0;
    if (file == nullptr || offset < 0) {
        SetLastError(file == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (fflush(file) != 0) {
        SetLastErrorFromErrno(errno != 0 ? errno : ENOSPC);
        return 0;
    }
#ifndef _WIN32
    // By offset: the descriptor's position, and so the C runtime's, stay.
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fileno(file), p + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            SetLastErrorFromErrno(w < 0 ? errno : ENOSPC);
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return 1;
#else
    int64_t at = FileTell(file);
    if (at < 0) return 0;
    int ok = FileSeek(file, offset, SEEK_SET) == 0 && (n == 0 || fwrite(bytes, 1, n, file) == n) && fflush(file) == 0;
    if (!ok) SetLastErrorFromErrno(errno != 0 ? errno : ENOSPC);
    FileSeek(file, at, SEEK_SET);
    return ok;
#endif
}
