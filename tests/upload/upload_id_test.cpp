// The upload identifier and the fresh state of every upload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upload/upload_fixture.h"
#include "upload/upload_id.h"

namespace {

TEST_F(UploadTest, IdentifierIsInRangeWithTenDigits) {
    for (int64_t seconds : {int64_t{0}, int64_t{1}, kTestSeconds, int64_t{(1 << 27) - 1}, int64_t{1} << 40,
                            int64_t{-1}, int64_t{4102444800}}) {
        SCOPED_TRACE(seconds);
        SetClockForTesting(&kTestTime, seconds);
        BeginUpload();
        int32_t id = static_cast<int32_t>(atol(gUpload.UploadId));
        EXPECT_GE(id, 1073741824);
        EXPECT_EQ(strlen(gUpload.UploadId), 10u);
        // Bits 4 to 30 are the low 27 bits of the time with bit 26 set.
        EXPECT_EQ(static_cast<uint32_t>(id) >> 4, (static_cast<uint64_t>(seconds) & 0x7FFFFFF) | 0x4000000);
    }
}

TEST_F(UploadTest, LowBitsFollowTheSequence) {
    int32_t first = NextUploadId();
    for (int i = 1; i < 40; ++i) {
        int32_t id = NextUploadId();
        EXPECT_EQ(id & 15, (first + i) & 15);
        EXPECT_EQ(id >> 4, first >> 4);
    }
}

TEST_F(UploadTest, BeginUploadEmptiesEveryText) {
    TextCopy(gUpload.FormFields, "a=1");
    TextCopy(gUpload.BoundaryPattern, "\r\n--x");
    TextCopy(gUpload.RemoteFileName, "r");
    TextCopy(gUpload.TargetPath, "t");
    TextCopy(gUpload.LocalFileSize, "5");
    BeginUpload();
    EXPECT_STREQ(gUpload.FormFields, "");
    EXPECT_STREQ(gUpload.BoundaryPattern, "");
    EXPECT_STREQ(gUpload.RemoteFileName, "");
    EXPECT_STREQ(gUpload.TargetPath, "");
    EXPECT_STREQ(gUpload.LocalFileSize, "");
    EXPECT_EQ(strlen(gUpload.UploadId), 10u);
}

}  // namespace
