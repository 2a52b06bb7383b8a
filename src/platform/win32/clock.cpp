// The system's clock, which tests can set.
#include "platform/clock.h"

#include <mutex>

#undef GetLocalTime

namespace {

std::mutex gClockLock;
bool gClockSet = false;
SYSTEMTIME gLocalTime;
int64_t gCalendarSeconds;

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeAt1970 = 116444736000000000ll;

}  // namespace

// The machine's local time, or the one a test set.
void PlatformGetLocalTime(SYSTEMTIME* lpSystemTime) {
    {
        std::lock_guard<std::mutex> guard(gClockLock);
        if (gClockSet) {
            *lpSystemTime = gLocalTime;
            return;
        }
    }
    GetLocalTime(lpSystemTime);
}

// Seconds since 1970-01-01 00:00 UTC, or the value a test set.
int64_t GetCalendarSeconds(void) {
    {
        std::lock_guard<std::mutex> guard(gClockLock);
        if (gClockSet) return gCalendarSeconds;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - kFileTimeAt1970) / 10000000;
}

// Sets both clocks for tests; NULL returns to the system's.
void SetClockForTesting(const SYSTEMTIME* localTime, int64_t calendarSeconds) {
    std::lock_guard<std::mutex> guard(gClockLock);
    gClockSet = localTime != nullptr;
    if (gClockSet) {
        gLocalTime = *localTime;
        gCalendarSeconds = calendarSeconds;
    }
}
