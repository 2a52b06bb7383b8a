// Helpers shared by the file services of the Win32 platform: the capacity
// of a mapped path and the test of a name that is about to be created.
#pragma once

#include "platform/common/create_name.h"

#include <cstddef>

#include "wintypes.h"

// A mapped path holds at most MAX_PATH bytes with its terminating zero: the
// longest path the ANSI file calls accept.
enum { MAPPED_PATH_SIZE = MAX_PATH };
