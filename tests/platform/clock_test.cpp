// The clock's test setting.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"

namespace {

// Checks that one call fixes both the local time and the calendar seconds, and that a null time
// releases both. After the release the exact values are unknown, so the test compares against the
// system clock or checks ranges.
TEST(Clock, TestSettingFixesBothAndReleases) {
    // The third field is the day of the week, so 4 is Thursday and 29 the date.
    const SYSTEMTIME fixed = {2024, 2, 4, 29, 23, 59, 58, 7};
    SetClockForTesting(&fixed, 1709251198);
    SYSTEMTIME seen = {};
    GetLocalTime(&seen);
    EXPECT_EQ(seen.wYear, 2024);
    EXPECT_EQ(seen.wDay, 29);
    EXPECT_EQ(seen.wMilliseconds, 7);
    EXPECT_EQ(GetCalendarSeconds(), 1709251198);

    SetClockForTesting(nullptr, 0);
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t now = GetCalendarSeconds();
    EXPECT_GE(now, before);
    GetLocalTime(&seen);
    time_t t = static_cast<time_t>(now);
    struct tm local;
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    EXPECT_EQ(seen.wYear, local.tm_year + 1900);
    EXPECT_GE(seen.wMonth, 1);
    EXPECT_LE(seen.wMonth, 12);
    EXPECT_LE(seen.wDayOfWeek, 6);
    EXPECT_LE(seen.wMilliseconds, 999);
}

}  // namespace
