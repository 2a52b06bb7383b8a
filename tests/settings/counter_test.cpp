// The persistent file counter in [Internal] Counter.
#include <filesystem>
#include <optional>
#include <string>

#include "settings/counter_fixture.h"
#include "settings/settings.h"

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

// An INI file at the 4 MiB the settings may have is never pushed past it by
// the counter: what does not fit stays unwritten (the counter stays
// behind, as for a file that cannot be written), and the settings stay
// readable for every later request.
TEST_F(CounterTest, NeverPushesTheFilePastTheLimit) {
    const size_t kLimit = 4u << 20;
    // A file of exactly size bytes: a comment line pads the head to it.
    auto padded = [](size_t size, const std::string& tail) {
        std::string head = "[Security]\nRejectExt=.exe\n;";
        return head + std::string(size - head.size() - 1 - tail.size(), 'x') + "\n" + tail;
    };
    const struct {
        const char* what;
        std::string before;
        int32_t next;
        std::string after;
    } rows[] = {
        {"a key to add", padded(kLimit - 5, ""), 1, padded(kLimit - 5, "")},
        {"a longer value", padded(kLimit, "[Internal]\nCounter=99\n"), 100, padded(kLimit, "[Internal]\nCounter=99\n")},
        {"a value of the same length", padded(kLimit, "[Internal]\nCounter=41\n"), 42,
         padded(kLimit, "[Internal]\nCounter=42\n")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        prefix.WriteIni(row.before);
        EXPECT_EQ(NextFileCounter(), row.next);
        EXPECT_EQ(CheckProfileFile(gSettings.InitFilePath), PROFILE_FILE_READABLE);
        EXPECT_TRUE(ReadFileBytes(prefix.IniPath()) == row.after);
        EXPECT_EQ(LoadSettings(), 1);
        EXPECT_STREQ(gSettings.RejectExt, ".exe");
    }
}

}  // namespace
