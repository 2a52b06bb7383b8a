// The OS version record and the clock's test setting.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/sysinfo.h"

namespace {

// Checks the version record against what uname reports, and the clock both fixed and running. The
// fixed time is state shared by GetLocalTime and GetCalendarSeconds, and it holds until
// SetClockForTesting gets a null time, so the clock test releases it before looking at the real
// time.
TEST(GetVersionExA, FollowsTheKernelRelease) {
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // Zeros stand for parts sscanf does not find: a release of "6.1-x" expects build 0.
    unsigned major = 0, minor = 0, build = 0;
    sscanf(names.release, "%u.%u.%u", &major, &minor, &build);

    OSVERSIONINFOA info = {};
    // Five 4-byte numbers and a text of 128 bytes make 148.
    info.dwOSVersionInfoSize = 148;
    ASSERT_EQ(GetVersionExA(&info), TRUE);
    EXPECT_EQ(info.dwMajorVersion, major);
    EXPECT_EQ(info.dwMinorVersion, minor);
    EXPECT_EQ(info.dwBuildNumber, build);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    std::string csd = info.szCSDVersion;
    EXPECT_LE(csd.size(), 127u);
    EXPECT_EQ(csd.rfind(std::string(names.sysname) + " " + names.release, 0), 0u) << csd;
}

TEST(GetVersionExA, RefusesOtherRecordSizes) {
    // Includes the neighbours of 148, so the size must match exactly.
    for (DWORD size : {0u, 147u, 149u, 156u}) {
        OSVERSIONINFOA info = {};
        info.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_EQ(GetVersionExA(&info), FALSE) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(GetVersionExA(nullptr), FALSE);
}

TEST(Clock, TestSettingFixesBothAndReleases) {
    const SYSTEMTIME fixed = {2024, 2, 4, 29, 23, 59, 58, 7};
    // Both arguments name the same moment when read as UTC, two seconds before 1 March 2024.
    SetClockForTesting(&fixed, 1709251198);
    SYSTEMTIME seen = {};
    GetLocalTime(&seen);
    EXPECT_EQ(seen.wYear, 2024);
    EXPECT_EQ(seen.wDay, 29);
    EXPECT_EQ(seen.wMilliseconds, 7);
    EXPECT_EQ(GetCalendarSeconds(), 1709251198);

    SetClockForTesting(nullptr, 0);
    // Taken before the call under test, so the later reading cannot be smaller unless the system
    // clock is set back.
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t now = GetCalendarSeconds();
    EXPECT_GE(now, before);
    GetLocalTime(&seen);
    time_t t = static_cast<time_t>(now);
    struct tm local;
    localtime_r(&t, &local);
    EXPECT_EQ(seen.wYear, local.tm_year + 1900);
    EXPECT_GE(seen.wMonth, 1);
    EXPECT_LE(seen.wMonth, 12);
    EXPECT_LE(seen.wDayOfWeek, 6);
    EXPECT_LE(seen.wMilliseconds, 999);
}

}  // namespace
