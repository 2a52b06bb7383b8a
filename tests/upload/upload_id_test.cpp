// The upload identifier and the fresh state of every upload.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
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
    SetClockForTesting(&kTestTime, kTestSeconds);
    int32_t first = NextUploadId();
    std::set<int32_t> seen = {first};
    for (int i = 1; i < 40; ++i) {
        int32_t id = NextUploadId();
        EXPECT_EQ(id & 15, (first + i) & 15);
        // Sixteen uploads share the second; later ones in the same second
        // take the next identifiers rather than repeat one.
        if (i < 16) {
            EXPECT_EQ(id >> 4, first >> 4);
        }
        EXPECT_EQ(id, first + i);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 40u);
}

TEST_F(UploadTest, IdentifiersNeverRepeatWhenTheClockStandsOrGoesBack) {
    const int64_t times[] = {kTestSeconds, kTestSeconds, kTestSeconds - 30, kTestSeconds + 1, kTestSeconds + 5};
    std::set<int32_t> seen;
    int32_t last = 0;
    for (int64_t t : times) {
        SetClockForTesting(&kTestTime, t);
        for (int i = 0; i < 20; ++i) {
            int32_t id = NextUploadId();
            EXPECT_GT(id, last);
            last = id;
            seen.insert(id);
        }
    }
    EXPECT_EQ(seen.size(), 100u);
    // Once uploads are slow again, the time part is the clock's once more.
    SetClockForTesting(&kTestTime, kTestSeconds + 600);
    EXPECT_EQ(static_cast<uint32_t>(NextUploadId()) >> 4,
              (static_cast<uint64_t>(kTestSeconds + 600) & 0x7FFFFFF) | 0x4000000);
}

TEST_F(UploadTest, IdentifierAfterTheLargestStartsTheRangeAgain) {
    SetClockForTesting(&kTestTime, (int64_t{1} << 27) - 1);  // the largest time part
    int32_t id = 0;
    for (int i = 0; i < 17; ++i) id = NextUploadId();
    EXPECT_EQ(id, 1073741824);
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
