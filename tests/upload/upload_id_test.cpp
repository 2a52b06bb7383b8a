// The upload identifier and the fresh state of every upload.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "upload/upload_fixture.h"
#include "upload/upload_id.h"

namespace {

TEST_F(UploadTest, IdentifierIsInRangeWithTenDigits) {
    for (int64_t seconds : {int64_t{0}, int64_t{1}, kTestSeconds, int64_t{(1 << 27) - 1}, int64_t{1} << 40, int64_t{-1},
                            int64_t{4102444800}}) {
        SCOPED_TRACE(seconds);
        ResetUploadIdsForTesting();  // the formula alone, in a freshly loaded extension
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

// The identifier the formula gives for seconds and a sequence value.
int32_t FormulaId(int64_t seconds, uint32_t sequence) {
    return static_cast<int32_t>(((static_cast<uint64_t>(seconds) & 0x7FFFFFF) | 0x4000000) * 16 + sequence % 16);
}

TEST_F(UploadTest, TheFormulasIdentifierIsKeptUnlessItWasHandedOut) {
    struct Row {
        const char* what;
        std::vector<std::pair<int64_t, int>> uploads;  // seconds, uploads in that second
        std::vector<int32_t> last;                     // the identifiers of the last second's uploads
    };
    const int64_t t = kTestSeconds;
    const Row rows[] = {
        {"14 in a second, then 3",
         {{t, 14}, {t + 1, 3}},
         {FormulaId(t + 1, 14), FormulaId(t + 1, 15), FormulaId(t + 1, 16)}},
        {"17 in a second: the 17th borrows the next second", {{t, 17}}, {}},
        {"clock set back to a second without uploads",
         {{t, 5}, {t - 30, 2}},
         {FormulaId(t - 30, 5), FormulaId(t - 30, 6)}},
        {"clock set back into a second with uploads", {{t, 3}, {t + 1, 3}, {t, 18}}, {}},
        {"a burst, then the clock within the 200 seconds it borrowed",
         {{t, 3200}, {t + 100, 2}},
         {FormulaId(t + 200, 3200), FormulaId(t + 200, 3201)}},
        // A forward jump of more than half the cycle starts anew from the clock.
        {"first uploads while the clock reads 1970, then it is set right",
         {{5, 3}, {5 + (1 << 25) + 1000, 3}},
         {FormulaId(5 + (1 << 25) + 1000, 3), FormulaId(5 + (1 << 25) + 1000, 4), FormulaId(5 + (1 << 25) + 1000, 5)}},
        {"a jump of one and a half cycles",
         {{t, 2}, {t + (3 << 25) + 9, 2}},
         {FormulaId(t + (3 << 25) + 9, 2), FormulaId(t + (3 << 25) + 9, 3)}},
        {"a jump of a whole cycle to the same time part",
         {{t, 3}, {t + (1 << 26), 2}},
         {FormulaId(t, 3), FormulaId(t, 4)}},
        {"a jump of almost a cycle",
         {{t, 2}, {t + (1 << 26) - 100, 2}},
         {FormulaId(t - 100, 2), FormulaId(t - 100, 3)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetUploadIdsForTesting();
        std::set<int32_t> seen;
        std::vector<int32_t> lastSecond;
        uint32_t sequence = 0;
        for (const auto& [seconds, count] : row.uploads) {
            SetClockForTesting(&kTestTime, seconds);
            lastSecond.clear();
            for (int i = 0; i < count; ++i, ++sequence) {
                int32_t id = NextUploadId();
                EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
                // The formula's value unless an earlier upload had it.
                int32_t formula = FormulaId(seconds, sequence);
                if (id != formula) {
                    EXPECT_TRUE(seen.count(formula)) << "the formula's " << formula << " was free";
                    EXPECT_GT(id, formula);
                    // Every identifier between them was handed out: at most
                    // all that this row hands out.
                    int64_t gap = int64_t{id} - formula;
                    if (gap > 0 && gap <= static_cast<int64_t>(seen.size())) {
                        for (int32_t between = formula + 1; between < id; ++between) EXPECT_TRUE(seen.count(between));
                    } else {
                        ADD_FAILURE() << id << " is " << gap << " from the formula's " << formula;
                    }
                }
                lastSecond.push_back(id);
            }
        }
        if (!row.last.empty()) {
            EXPECT_EQ(lastSecond, row.last);
        }
    }
}

TEST_F(UploadTest, IdentifiersNeverRepeat) {
    struct Row {
        const char* what;
        std::vector<std::pair<int64_t, int>> uploads;  // seconds, uploads in that second
    };
    const Row rows[] = {
        {"3200 in one second", {{kTestSeconds, 3200}, {kTestSeconds + 1, 20}}},
        {"clock standing and going back",
         {{kTestSeconds, 20},
          {kTestSeconds, 20},
          {kTestSeconds - 30, 20},
          {kTestSeconds + 1, 20},
          {kTestSeconds + 5, 20}}},
        {"clock set back past what is remembered",
         {{kTestSeconds, 40}, {kTestSeconds + 4000, 20}, {kTestSeconds - 5000, 40}, {kTestSeconds - 5000, 20}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetUploadIdsForTesting();
        std::set<int32_t> seen;
        size_t count = 0;
        for (const auto& [seconds, n] : row.uploads) {
            SetClockForTesting(&kTestTime, seconds);
            for (int i = 0; i < n; ++i, ++count) {
                int32_t id = NextUploadId();
                EXPECT_GE(id, 1073741824);
                seen.insert(id);
            }
        }
        EXPECT_EQ(seen.size(), count);
    }
    // Once uploads are slow again, the time part is the clock's once more:
    // here after the 200 seconds that 3200 uploads borrowed.
    ResetUploadIdsForTesting();
    SetClockForTesting(&kTestTime, kTestSeconds);
    for (int i = 0; i < 3200; ++i) NextUploadId();
    SetClockForTesting(&kTestTime, kTestSeconds + 200);
    EXPECT_EQ(NextUploadId(), FormulaId(kTestSeconds + 200, 3200));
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
