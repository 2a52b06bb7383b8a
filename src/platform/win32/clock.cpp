// The system's clock, or the one a test set.
#include "platform/clock.h"

#include "platform/common/test_clock.h"

#undef GetLocalTime

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeAt1970 = 116444736000000000ll;

}  // namespace

void PlatformGetLocalTime(SYSTEMTIME* lpSystemTime) {
    if (!GetFixedLocalTime(lpSystemTime)) GetLocalTime(lpSystemTime);
}

int64_t GetCalendarSeconds(void) {
    int64_t seconds;
    if (GetFixedCalendarSeconds(&seconds)) return seconds;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - kFileTimeAt1970) / 10000000;
}
