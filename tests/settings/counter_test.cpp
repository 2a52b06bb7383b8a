// The persistent file counter in [Internal] Counter.
#include <filesystem>
#include <optional>
#include <string>

#include "settings/counter_fixture.h"

namespace {

struct CounterTest : CounterFixture {};

TEST_F(CounterTest, NextValueFromTheStoredOne) {
    struct Row {
        std::optional<std::string> stored;  // nullopt: no file at all
        int32_t next;
    };
    const Row rows[] = {
        {std::nullopt, 1},
        {"", 1},
        {"0", 1},
        {"41", 42},
        {"word", 1},
        {"12word", 13},
        {"-5", -4},
        {"+9", 10},
        {"  7", 8},
        {"2147483646", 2147483647},
        // Past the signed 32-bit range: held to its bounds, then wrapped as a 32-bit sum.
        {"2147483647", INT32_MIN},
        {"99999999999999999999", INT32_MIN},
        {"-2147483648", -2147483647},
        {"-99999999999", -2147483647},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(prefix.IniPath());
        if (row.stored) prefix.WriteIni("[Internal]\nCounter=" + *row.stored + "\n");
        std::string label = row.stored ? *row.stored : "(no file)";
        EXPECT_EQ(NextFileCounter(), row.next) << label;
        EXPECT_EQ(StoredCounter(), std::to_string(row.next)) << label;
    }
}

TEST_F(CounterTest, AdvancesByOneEachCall) {
    EXPECT_EQ(NextFileCounter(), 1);
    EXPECT_EQ(NextFileCounter(), 2);
    EXPECT_EQ(NextFileCounter(), 3);
    EXPECT_EQ(StoredCounter(), "3");
}

}  // namespace
