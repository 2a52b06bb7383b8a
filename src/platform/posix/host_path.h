// Helpers shared by the file services of this platform: the capacity of a
// mapped host path and the test of a name that is about to be created.
#pragma once

#include "platform/common/create_name.h"

#include <climits>
#include <cstddef>

// A host path holds at most PATH_MAX bytes with its terminating zero: the
// longest path the kernel accepts in one call.
enum { HOST_PATH_SIZE = PATH_MAX };

// MapWindowsPath without the stat that proves the drive's directory exists,
// for a caller whose next call on the path proves it: any path below the
// drive's directory resolves only when that directory exists. When that
// call fails, MapWindowsPath gives the failure a missing drive gives.
int MapWindowsPathUnchecked(const char* windowsPath, char* out, size_t size);

// Sets the last error for a failed open or delete of host: as
// SetLastErrorFromErrno, except that a missing file whose directory is
// missing too gives ERROR_PATH_NOT_FOUND, as Windows reports it.
void SetLastErrorForPath(int err, const char* host);
