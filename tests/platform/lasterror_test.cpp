// The last error: errno mapping and its per-thread life.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/lasterror.h"

namespace {

TEST(SetLastErrorFromErrno, MapsCommonValues) {
    const struct {
        int err;
        DWORD code;
    } rows[] = {
        {ENOENT, 2},   {ENOTDIR, 3},  {EMFILE, 4},        {EACCES, 5},    {EPERM, 5},   {EISDIR, 5},
        {EBADF, 6},    {ENOMEM, 8},   {EROFS, 19},        {EEXIST, 80},   {EINVAL, 87}, {EPIPE, 109},
        {ENOSPC, 112}, {EDQUOT, 112}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EIO, 1117}, {ETIMEDOUT, 1460},
        {0, 0},        {EHOSTDOWN, 31},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.err);
        SetLastError(12345);
        SetLastErrorFromErrno(row.err);
        EXPECT_EQ(GetLastError(), row.code);
    }
}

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
