// The machine's clock, or the one a test set.
#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>

#include "platform/common/test_clock.h"

void GetLocalTime(SYSTEMTIME* lpSystemTime) {
    // The test's time, when set, is already in the caller's structure once the call returns 1.
    if (lpSystemTime == nullptr || GetFixedLocalTime(lpSystemTime)) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm local;
    // A time that cannot be converted still gives a valid date, midnight on Thursday, 1 January
    // 1970.
    if (localtime_r(&seconds, &local) == nullptr) {
        *lpSystemTime = SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0};
        return;
    }
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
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

DWORD GetTickCount(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; unsigned
    // subtraction of two counts stays right across one wrap.
    return static_cast<DWORD>(ms);
}

int64_t GetCalendarSeconds(void) {
    int64_t seconds;
    if (GetFixedCalendarSeconds(&seconds)) return seconds;
    return static_cast<int64_t>(time(nullptr));
}
