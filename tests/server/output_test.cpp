// The small output operations: text, header, server variables, escaped lines.
#include "server/output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fake_server.h"

namespace {

// Runs the output operations on a FakeSession and checks the response it records. The number of
// writes matters as much as their text: an operation that sent the right bytes in two pieces would
// fail here. This header is the exact text expected of SendHtmlHeader, with the blank line that
// ends an HTTP head.
const char kHeader[] = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n";

TEST(WriteText, OneCallOfTheTextLengthAndNothingForNull) {
    FakeSession session(FakeRequest{});
    WriteText(session.ecb(), "abc\n");
    // Must leave no trace, not even an empty write, or the count below would be 2.
    WriteText(session.ecb(), nullptr);
    const FakeResponse& r = session.response();
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], "abc\n");
}

TEST(SendHtmlHeader, WritesHeadInOneCallAndSetsStatus) {
    FakeSession session(FakeRequest{});
    SendHtmlHeader(session.ecb());
    const FakeResponse& r = session.response();
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], kHeader);
    // The status is recorded apart from the header bytes, so both have to be right.
    EXPECT_EQ(r.httpStatus, 200u);
}

TEST(ReadServerVariable, ValueOrUnavailable) {
    struct Row {
        const char* name;
        std::string value;  // as the server holds it
        bool known;         // false: the server does not know the name
        size_t size;        // of the text read into
        std::string expected;
    };
    // The size includes the terminator: 8 just holds "/brimly", while "/brimly/" needs 9 and gives
    // the first seven characters of "[Unavailable]". A known but empty variable gives "", not
    // "[Unavailable]".
    const Row rows[] = {
        {"SERVER_SOFTWARE", "Fake-IIS/4.0", true, SERVER_VARIABLE_SIZE, "Fake-IIS/4.0"},
        {"SERVER_SOFTWARE", "", true, SERVER_VARIABLE_SIZE, ""},
        {"SERVER_SOFTWARE", "", false, SERVER_VARIABLE_SIZE, "[Unavailable]"},
        {"HTTP_USER_AGENT", std::string(1023, 'u'), true, SERVER_VARIABLE_SIZE, std::string(1023, 'u')},
        // One character more than the 1024-byte text holds: the server refuses it.
        {"HTTP_USER_AGENT", std::string(1024, 'u'), true, SERVER_VARIABLE_SIZE, "[Unavailable]"},
        // A smaller text is asked for with its own size, and "[Unavailable]"
        // is cut to it.
        {"SCRIPT_NAME", "/brimly", true, 8, "/brimly"},
        {"SCRIPT_NAME", "/brimly/", true, 8, "[Unavai"},
        {"SCRIPT_NAME", "", false, 8, "[Unavai"},
        {"SCRIPT_NAME", "", true, 1, ""},
        {"SCRIPT_NAME", "/", true, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " of length " + std::to_string(row.value.size()) + " into " +
                     std::to_string(row.size));
        FakeRequest req;
        // Drops whatever the request starts with, so a row with an unknown name cannot find a
        // value.
        req.variables.clear();
        if (row.known) req.variables[row.name] = row.value;
        FakeSession session(req);
        char out[SERVER_VARIABLE_SIZE + 16];
        // The fill reaches at least 16 bytes past the size passed on, and those bytes must still
        // be 'Z' after the call.
        memset(out, 'Z', sizeof out);
        ReadServerVariable(session.ecb(), row.name, out, row.size);
        EXPECT_EQ(std::string(out), row.expected);
        EXPECT_EQ(std::string(out + row.size, sizeof out - row.size), std::string(sizeof out - row.size, 'Z'))
            << "written past the text";
        const FakeResponse& r = session.response();
        ASSERT_EQ(r.variableReads.size(), 1u);
        // The caller's size has to reach the server unchanged, and a refusal must not lead to a
        // second read.
        EXPECT_EQ(r.variableReads[0].size, row.size);
    }
}

TEST(WriteValueLine, EscapesTheFourCharactersAndNothingElse) {
    struct Row {
        std::string value;
        std::string expected;
    };
    // Existing entities get no special treatment: the ampersand of "&amp;" is escaped again,
    // giving "&amp;amp;". Control bytes and bytes above 0x7f pass through as they are.
    const Row rows[] = {
        {"plain text/with 'quotes' and %20", "plain text/with 'quotes' and %20"},
        {"a&b", "a&amp;b"},
        {"<script>", "&lt;script&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
        {"\xe9t\xe9\t\x01", "\xe9t\xe9\t\x01"},
    };
    for (const Row& row : rows) {
        FakeSession session(FakeRequest{});
        WriteValueLine(session.ecb(), "<LI>", row.value.c_str(), "<BR>\n");
        const FakeResponse& r = session.response();
        // Holds for the empty value too, where the text before and after it still goes out as one
        // write.
        ASSERT_EQ(r.writes.size(), 1u) << row.value;
        EXPECT_EQ(r.writes[0], "<LI>" + row.expected + "<BR>\n");
    }
}

TEST(WriteValueLine, LongestGrowthIsWrittenWholeInOneCall) {
    // A redirection URL of 16383 characters that all grow sixfold.
    std::string value(16383, '"');
    std::string expected;
    // Six characters for each quote make 98298, so a fixed buffer sized for the unescaped value
    // would not hold the line.
    for (size_t i = 0; i < value.size(); i++) expected += "&quot;";
    FakeSession session(FakeRequest{});
    WriteValueLine(session.ecb(), "<LI>Ok Redirection URL: ", value.c_str(), "<BR>\n");
    const FakeResponse& r = session.response();
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], "<LI>Ok Redirection URL: " + expected + "<BR>\n");
}

}  // namespace
