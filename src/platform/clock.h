// The machine's clock: local time for log lines, calendar seconds for the
// upload identifier. Tests can set both.
#pragma once

#include <cstdint>

#include "wintypes.h"

#ifndef _WIN32
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1 to 12
    WORD wDayOfWeek;  // 0 (Sunday) to 6
    WORD wDay;        // 1 to 31
    WORD wHour;       // 0 to 23
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// The current local time of the machine, or the time a test set.
void GetLocalTime(SYSTEMTIME* lpSystemTime);
#else
// The system's GetLocalTime, unless a test has set the clock.
void PlatformGetLocalTime(SYSTEMTIME* lpSystemTime);
#define GetLocalTime PlatformGetLocalTime
#endif

#ifndef _WIN32
// Milliseconds of a clock that only moves forward, from an arbitrary start;
// wraps after 49.7 days, so only differences of two readings count.
DWORD GetTickCount(void);
#endif

// Whole seconds since 1970-01-01 00:00 UTC, or the value a test set.
int64_t GetCalendarSeconds(void);

// For tests: from now on GetLocalTime gives *localTime and GetCalendarSeconds
// gives calendarSeconds. A NULL localTime returns both to the real clock.
void SetClockForTesting(const SYSTEMTIME* localTime, int64_t calendarSeconds);
