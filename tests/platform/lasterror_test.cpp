// The last error: the Windows codes of errno values.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/lasterror.h"

namespace {

// Runs a table of errno values through SetLastErrorFromErrno and reads each result back with
// GetLastError; 9999, an errno without a mapping of its own, must give the general code 31.
TEST(SetLastErrorFromErrno, MapsCommonValues) {
    const struct {
        int err;
        DWORD code;
    } rows[] = {
        {ENOENT, 2},     {ENOTDIR, 3},        {EMFILE, 4},      {EACCES, 5},  {EPERM, 5},        {EISDIR, 5},
        {EBADF, 6},      {ENOMEM, 8},         {EROFS, 19},      {EEXIST, 80}, {EINVAL, 87},      {EPIPE, 109},
        {ENOSPC, 112},   {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EIO, 1117},  {ETIMEDOUT, 1460}, {0, 0},
#ifdef EDQUOT
        {EDQUOT, 112},
#endif
#ifdef EHOSTDOWN
        {EHOSTDOWN, 31},
#endif
        {9999, 31},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.err);
        // No row expects 12345, so a call that stored nothing would fail, even for errno 0.
        SetLastError(12345);
        SetLastErrorFromErrno(row.err);
        EXPECT_EQ(GetLastError(), row.code);
    }
}

}  // namespace
