// The argument contracts of the file calls, checked once for both
// systems before each makes its own calls. Each check returns 1 when the
// arguments keep the call's contract, else 0 with the last error set
// (ERROR_INVALID_PARAMETER unless it says otherwise), and the call fails
// without touching a file.
#pragma once

#include <cstdint>

// FileReadAt: an offset of 0 or more.
int CheckReadAtArguments(int64_t offset);

// FileTruncate: a length of 0 or more.
int CheckTruncateArguments(int64_t length);

// FileCopyRange: a source offset and a length of 0 or more.
int CheckCopyRangeArguments(int64_t fromOffset, int64_t length);

// FileOpenLocked: a path, whose last component CheckCreateName lets
// name a new file (else its ERROR_INVALID_NAME).
int CheckLockedPath(const char* path);
