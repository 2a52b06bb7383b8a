// The per-thread last error in Windows numbering.
#include "platform/lasterror.h"

#include <cerrno>

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError(void) { return tLastError; }

void SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }

DWORD GetServerCallError(void) {
    SetLastErrorFromErrno(errno);
    return tLastError;
}
