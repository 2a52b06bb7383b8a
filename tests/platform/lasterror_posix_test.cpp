// The last error of this platform, which Windows keeps itself: one per
// thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/lasterror.h"

namespace {

TEST(SetLastError, IsKeptPerThread) {
    SetLastError(ERROR_DISK_FULL);
    DWORD seenInOther = 99;
    std::thread other([&] {
        seenInOther = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    other.join();
    EXPECT_EQ(seenInOther, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}

}  // namespace
