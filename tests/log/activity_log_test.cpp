// The activity log's line: its time on the 12-hour clock, its fields, and
// what it does with a log it cannot open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log/activity_log.h"
#include "platform/clock.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"

namespace {

// Runs WriteLogLine against a fake server session and compares the log's bytes on the host with
// the expected line. One log goes by two names: the call gets c:\temp\brimly.log, and the checks
// read logHost, the same file under the test's prefix. Tests that compare a line pin the clock
// first, since the time opens the line, and TearDown releases it for the next test. Lines pile up
// in the file, so loops that expect a single line remove the log before each write.
struct LogTest : ::testing::Test {
    TestPrefix prefix;
    std::string logHost = prefix.Host("drive_c/temp/brimly.log");
    void TearDown() override { SetClockForTesting(nullptr, 0); }

    // Writes one line at the given time and gives the log's whole text.
    std::string LineAt(const SYSTEMTIME& when, const char* target = "c:\\temp\\a.txt") {
        SetClockForTesting(&when, 0);
        FakeSession session{FakeRequest{}};
        WriteLogLine(session.ecb(), "c:\\temp\\brimly.log", "1234567890", target, "200", "Successful upload");
        return ReadFileBytes(logHost);
    }
};

struct ClockCase {
    WORD hour, minute;
    const char* written;
};

// The rows sit at the edges of the clock: hour 0 is written as 12 AM, 12 stays 12 but turns PM,
// and 13 becomes 01 PM. Hours below ten keep their leading zero.
TEST_F(LogTest, TwelveHourClock) {
    const ClockCase cases[] = {
        {0, 30, "12:30:07 AM"},  {1, 0, "01:00:07 AM"},  {9, 0, "09:00:07 AM"},   {11, 59, "11:59:07 AM"},
        {12, 30, "12:30:07 PM"}, {13, 5, "01:05:07 PM"}, {23, 59, "11:59:07 PM"},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.written);
        std::filesystem::remove(logHost);
        // SYSTEMTIME holds the weekday, counted from Sunday as 0, between month and day: 2026, 3,
        // 2, 3 is Tuesday, March 3. The 7 is the seconds.
        SYSTEMTIME when = {2026, 3, 2, 3, c.hour, c.minute, 7, 0};
        EXPECT_EQ(LineAt(when),
                  TextModeBytes(std::string("Tue Mar 03 ") + c.written +
                                " - 1234567890 - 127.0.0.1 - c:\\temp\\a.txt - 200 - Successful upload\n"));
    }
}

TEST_F(LogTest, DayWeekdayAndMonthWithoutYear) {
    SYSTEMTIME when = {1999, 12, 0, 5, 8, 9, 1, 0};
    std::string line = LineAt(when);
    EXPECT_EQ(line.substr(0, 22), "Sun Dec 05 08:09:01 AM");
    EXPECT_EQ(line.find("1999"), std::string::npos);
    // Catches a year written with two digits as well; no other field of this line contains 99 and
    // a space.
    EXPECT_EQ(line.find("99 "), std::string::npos);
}

TEST_F(LogTest, LinesAreAppended) {
    WriteFileBytes(logHost, "earlier line\n");
    SYSTEMTIME when = {2026, 1, 4, 1, 0, 0, 0, 0};
    std::string all = LineAt(when);
    // The log is not removed between the calls, so this text holds the earlier line and both new
    // ones, three newlines in all.
    all = LineAt(when);
    EXPECT_EQ(all.substr(0, 13), "earlier line\n");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
}

// A raw CR LF in the target would begin a second line that reads like a real entry. Escaped, the
// forged text stays inside the target's field, while printable bytes such as [2J pass unchanged.
TEST_F(LogTest, ControlBytesAreEscaped) {
    SYSTEMTIME when = {2026, 3, 2, 3, 14, 5, 7, 0};
    std::string all = LineAt(when, "c:\\temp\\evil\r\nTue Mar 03 forged\x1b[2J\x7f.txt");
    EXPECT_EQ(all,
              TextModeBytes("Tue Mar 03 02:05:07 PM - 1234567890 - 127.0.0.1 - "
                            "c:\\temp\\evil\\x0D\\x0ATue Mar 03 forged\\x1B[2J\\x7F.txt - 200 - Successful upload\n"));
}

TEST_F(LogTest, NoTargetWritesNothing) {
    SYSTEMTIME when = {2026, 3, 2, 3, 14, 5, 7, 0};
    LineAt(when, nullptr);
    EXPECT_FALSE(FileExists(logHost));
}

TEST_F(LogTest, UnopenableLogIsSilent) {
    SetClockForTesting(nullptr, 0);
    FakeSession session{FakeRequest{}};
    // The calls give no result to compare: each only has to return, and afterwards the missing
    // folder must still be missing.
    for (const char* path : {"c:\\no such dir\\brimly.log", "", "c:\\temp"}) {
        WriteLogLine(session.ecb(), path, "1234567890", "Unknown", "900", "Cannot open data file");
    }
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/no such dir")));
}

TEST_F(LogTest, MissingRemoteHost) {
    SYSTEMTIME when = {2026, 3, 2, 3, 14, 5, 7, 0};
    SetClockForTesting(&when, 0);
    FakeRequest req;
    req.variables.erase("REMOTE_HOST");
    FakeSession session(req);
    WriteLogLine(session.ecb(), "c:\\temp\\brimly.log", "1234567890", "Unknown", "920", "m");
    EXPECT_EQ(ReadFileBytes(logHost),
              TextModeBytes("Tue Mar 03 02:05:07 PM - 1234567890 - [Unavailable] - Unknown - 920 - m\n"));
}

TEST_F(LogTest, RemoteHostIsReadWith256Bytes) {
    struct Row {
        std::string host;     // as the server holds it
        std::string written;  // the remote host field of the line
    };
    const Row rows[] = {
        {std::string(255, 'h'), std::string(255, 'h')},
        // One character more than the 256-byte buffer holds: the server refuses it.
        {std::string(256, 'h'), "[Unavailable]"},
    };
    SYSTEMTIME when = {2026, 3, 2, 3, 14, 5, 7, 0};
    SetClockForTesting(&when, 0);
    for (const Row& row : rows) {
        std::filesystem::remove(logHost);
        FakeRequest req;
        req.variables["REMOTE_HOST"] = row.host;
        FakeSession session(req);
        WriteLogLine(session.ecb(), "c:\\temp\\brimly.log", "1234567890", "Unknown", "920", "m");
        const FakeResponse& r = session.response();
        ASSERT_EQ(r.variableReads.size(), 1u);
        EXPECT_EQ(r.variableReads[0].name, "REMOTE_HOST");
        EXPECT_EQ(r.variableReads[0].size, 256u);
        EXPECT_EQ(ReadFileBytes(logHost),
                  TextModeBytes("Tue Mar 03 02:05:07 PM - 1234567890 - " + row.written + " - Unknown - 920 - m\n"))
            << row.host.size();
    }
}

TEST_F(LogTest, AFieldPastTheLineIsCutAndTheLineStillEnds) {
    // The line holds 1938 characters before its end.
    const std::string head = "Tue Mar 03 02:05:07 PM - 1234567890 - 127.0.0.1 - ";
    struct Row {
        std::string target, message;
        std::string written;  // after head
    };
    // head is 50 characters. In the first row the target's 13 and the 9 of " - 200 - " make 22, so
    // 1938 - 50 - 22 = 1866 of the 3000 m's remain. In the second, 50 + 1885 leaves 3: the escape
    // needs 4, the separator exactly 3, and nothing is left for status and message.
    const Row rows[] = {
        {"c:\\temp\\a.txt", std::string(3000, 'm'),
         "c:\\temp\\a.txt - 200 - " + std::string(1938 - head.size() - 22, 'm')},
        // The escape of \x01 does not fit in the three characters left: it
        // ends the target, and the next separator still takes them.
        {std::string(1885, 't') + "\x01x", "m", std::string(1885, 't') + " - "},
    };
    SYSTEMTIME when = {2026, 3, 2, 3, 14, 5, 7, 0};
    SetClockForTesting(&when, 0);
    for (const Row& row : rows) {
        std::filesystem::remove(logHost);
        FakeSession session{FakeRequest{}};
        WriteLogLine(session.ecb(), "c:\\temp\\brimly.log", "1234567890", row.target.c_str(), "200",
                     row.message.c_str());
        EXPECT_EQ(ReadFileBytes(logHost), TextModeBytes(head + row.written + "\n")) << row.target.substr(0, 20);
    }
}

// The host is asked for before the null target ends the call, so the read is recorded although no
// log is created.
TEST_F(LogTest, NoTargetStillReadsTheRemoteHostFirst) {
    SYSTEMTIME when = {2026, 3, 2, 3, 14, 5, 7, 0};
    SetClockForTesting(&when, 0);
    FakeSession session{FakeRequest{}};
    WriteLogLine(session.ecb(), "c:\\temp\\brimly.log", "1234567890", nullptr, "200", "m");
    ASSERT_EQ(session.response().variableReads.size(), 1u);
    EXPECT_EQ(session.response().variableReads[0].name, "REMOTE_HOST");
    EXPECT_FALSE(FileExists(logHost));
}

}  // namespace
