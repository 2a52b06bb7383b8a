// The Windows directory of this platform, which Windows itself gives on its own.
#include <gtest/gtest.h>

#include "platform/paths.h"

namespace {

TEST(GetWindowsDirectoryA, GivesWindowsDirectoryOrSizeNeeded) {
    char buffer[255];
    EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), 10u);
    EXPECT_STREQ(buffer, "C:\\windows");
    char small[10];
    EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), 11u);
    char exact[11];
    EXPECT_EQ(GetWindowsDirectoryA(exact, sizeof exact), 10u);
    EXPECT_STREQ(exact, "C:\\windows");
}

}  // namespace
