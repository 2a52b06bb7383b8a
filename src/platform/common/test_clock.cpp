/*
 * Keeps one process-wide clock setting, a local time and a count of calendar seconds, behind a
 * mutex, so that neither getter reads a value while the setter is half way through changing it.
 */
#include "platform/common/test_clock.h"

#include <mutex>

namespace {

// The time set by SetClockForTesting; used while gClockFixed is 1.
std::mutex gClockLock;
int gClockFixed = 0;
SYSTEMTIME gFixedLocalTime;
int64_t gFixedCalendarSeconds = 0;

}  // namespace

int GetFixedLocalTime(SYSTEMTIME* localTime) {
    std::lock_guard<std::mutex> guard(gClockLock);
    if (gClockFixed) *localTime = gFixedLocalTime;
    return gClockFixed;
}

int GetFixedCalendarSeconds(int64_t* seconds) {
    std::lock_guard<std::mutex> guard(gClockLock);
    if (gClockFixed) *seconds = gFixedCalendarSeconds;
    return gClockFixed;
}

void SetClockForTesting(const SYSTEMTIME* localTime, int64_t calendarSeconds) {
    std::lock_guard<std::mutex> guard(gClockLock);
    // A NULL localTime turns the setting off: both getters then return 0 and leave their output
    // untouched.
    gClockFixed = localTime != nullptr;
    if (localTime != nullptr) gFixedLocalTime = *localTime;
    gFixedCalendarSeconds = calendarSeconds;
}
