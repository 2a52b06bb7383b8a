// The argument contracts of the file calls, the same on both systems.
#include "platform/common/file_checks.h"

#include "platform/common/create_name.h"
#include "platform/lasterror.h"

// Sets ERROR_INVALID_PARAMETER unless valid; gives valid.
static int Valid(int valid) {
    if (!valid) SetLastError(ERROR_INVALID_PARAMETER);
    return valid;
}

int CheckReadAtArguments(int64_t offset) { return Valid(offset >= 0); }

int CheckTruncateArguments(int64_t length) { return Valid(length >= 0); }

int CheckCopyRangeArguments(int64_t fromOffset, int64_t length) { return Valid(fromOffset >= 0 && length >= 0); }

int CheckLockedPath(const char* path) { return Valid(path != nullptr) && CheckCreateName(path); }
