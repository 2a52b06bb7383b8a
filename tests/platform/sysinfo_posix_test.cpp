// The OS version record of this platform, which Windows gives itself.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "platform/lasterror.h"
#include "platform/sysinfo.h"

namespace {

// Compares the version record with the release and system name uname gives, and checks that the
// call turns down a null record or one whose size field is not 148. The size field must be set
// before the call.
TEST(GetVersionExA, FollowsTheKernelRelease) {
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // Parts missing from the release text stay 0 and are expected as 0.
    unsigned major = 0, minor = 0, build = 0;
    sscanf(names.release, "%u.%u.%u", &major, &minor, &build);

    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = 148;
    ASSERT_EQ(GetVersionExA(&info), TRUE);
    EXPECT_EQ(info.dwMajorVersion, major);
    EXPECT_EQ(info.dwMinorVersion, minor);
    EXPECT_EQ(info.dwBuildNumber, build);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    std::string csd = info.szCSDVersion;
    EXPECT_LE(csd.size(), 127u);
    // A search limited to position 0 is a prefix test, so more text may follow the release.
    EXPECT_EQ(csd.rfind(std::string(names.sysname) + " " + names.release, 0), 0u) << csd;
}

TEST(GetVersionExA, RefusesOtherRecordSizes) {
    for (DWORD size : {0u, 147u, 149u, 156u}) {
        OSVERSIONINFOA info = {};
        info.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_EQ(GetVersionExA(&info), FALSE) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(GetVersionExA(nullptr), FALSE);
}

}  // namespace
