// The clock a test has set (SetClockForTesting), for both platforms' clock
// services to give instead of the machine's.
#pragma once

#include <cstdint>

#include "platform/clock.h"

// 1 with *localTime filled when a test has set the clock, else 0.
int GetFixedLocalTime(SYSTEMTIME* localTime);

// 1 with *seconds filled when a test has set the clock, else 0.
int GetFixedCalendarSeconds(int64_t* seconds);
