// Helpers shared by the file services of the Win32 platform: the capacity
// of a mapped path and the test of a name that is about to be created.
#pragma once

#include <cstddef>

#include "wintypes.h"

// A mapped path holds at most MAX_PATH bytes with its terminating zero: the
// longest path the ANSI file calls accept.
enum { MAPPED_PATH_SIZE = MAX_PATH };

// 1 when the last component of windowsPath may name a new file: it holds no
// control character (bytes 1 to 31) and none of < > : " | ? *. Otherwise 0
// with the last error ERROR_INVALID_NAME.
int CheckCreateName(const char* windowsPath);
