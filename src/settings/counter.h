// The persistent file counter, [Internal] Counter of the initialization file.
#pragma once

#include <cstdint>

#define COUNTER_TEXT_SIZE 32  // 31: the longest value of [Internal] Counter

// Reads Counter, adds one, writes it back and returns the new value. A stored
// value beyond the signed 32-bit range counts as its nearest bound, and one
// past 2147483647 wraps to -2147483648, as in the 32-bit Windows build.
int32_t NextFileCounter(void);
