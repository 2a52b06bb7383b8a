// The persistent file counter, [Internal] Counter of the initialization file.
#pragma once

#include <cstdint>

// Reads Counter, adds one, writes it back and returns the new value.
int32_t NextFileCounter(void);
