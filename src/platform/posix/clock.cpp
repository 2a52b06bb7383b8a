// The machine's clock, with a fixed time for tests.
#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>
#include <mutex>

namespace {

// The time set by SetClockForTesting; used while gClockFixed is 1.
std::mutex gClockLock;
int gClockFixed = 0;
SYSTEMTIME gFixedLocalTime;
int64_t gFixedCalendarSeconds = 0;

}  // namespace

// Fills *lpSystemTime with the local time (or the time set for tests).
void GetLocalTime(SYSTEMTIME* lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(gClockLock);
        if (gClockFixed) {
            *lpSystemTime = gFixedLocalTime;
            return;
        }
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) {
        *lpSystemTime = SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0};
        return;
    }
    lpSystemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(local.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(local.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(local.tm_min);
    // A leap second (tm_sec 60) shows as the last second of its minute.
    lpSystemTime->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_usec / 1000);
}

// Milliseconds of the monotonic clock, in 32 bits.
DWORD GetTickCount(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

// Whole seconds since 1970-01-01 00:00 UTC (or the value set for tests).
int64_t GetCalendarSeconds(void) {
    {
        std::lock_guard<std::mutex> guard(gClockLock);
        if (gClockFixed) return gFixedCalendarSeconds;
    }
    return static_cast<int64_t>(time(nullptr));
}

// Fixes both clocks to the given values; a NULL localTime frees them again.
void SetClockForTesting(const SYSTEMTIME* localTime, int64_t calendarSeconds) {
    std::lock_guard<std::mutex> guard(gClockLock);
    gClockFixed = localTime != nullptr;
    if (localTime != nullptr) gFixedLocalTime = *localTime;
    gFixedCalendarSeconds = calendarSeconds;
}
