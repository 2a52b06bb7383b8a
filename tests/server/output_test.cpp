// The small output operations: text, header, server variables, escaped lines.
#include "server/output.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_server.h"

namespace {

const char kHeader[] = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n";

TEST(WriteText, OneCallOfTheTextLengthAndNothingForNull) {
    FakeSession session(FakeRequest{});
    WriteText(session.ecb(), "abc\n");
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
    EXPECT_EQ(r.httpStatus, 200u);
}

TEST(ReadServerVariable, ValueOrUnavailable) {
    struct Row {
        const char* name;
        std::string value;  // as the server holds it; empty name: the server does not know it
        bool known;
        std::string expected;
    };
    const Row rows[] = {
        {"SERVER_SOFTWARE", "Fake-IIS/4.0", true, "Fake-IIS/4.0"},
        {"SERVER_SOFTWARE", "", true, ""},
        {"SERVER_SOFTWARE", "", false, "[Unavailable]"},
        {"HTTP_USER_AGENT", std::string(1023, 'u'), true, std::string(1023, 'u')},
        // One character more than the 1024-byte text holds: the server refuses it.
        {"HTTP_USER_AGENT", std::string(1024, 'u'), true, "[Unavailable]"},
    };
    for (const Row& row : rows) {
        FakeRequest req;
        req.variables.clear();
        if (row.known) req.variables[row.name] = row.value;
        FakeSession session(req);
        char out[SERVER_VARIABLE_SIZE];
        ReadServerVariable(session.ecb(), row.name, out, sizeof out);
        EXPECT_EQ(std::string(out), row.expected) << row.name << " of length " << row.value.size();
    }
}

TEST(WriteValueLine, EscapesTheFourCharactersAndNothingElse) {
    struct Row {
        std::string value;
        std::string expected;
    };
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
        ASSERT_EQ(r.writes.size(), 1u) << row.value;
        EXPECT_EQ(r.writes[0], "<LI>" + row.expected + "<BR>\n");
    }
}

TEST(WriteValueLine, LongestGrowthIsWrittenWholeInOneCall) {
    // A redirection URL of 16383 characters that all grow sixfold.
    std::string value(16383, '"');
    std::string expected;
    for (size_t i = 0; i < value.size(); i++) expected += "&quot;";
    FakeSession session(FakeRequest{});
    WriteValueLine(session.ecb(), "<LI>Ok Redirection URL: ", value.c_str(), "<BR>\n");
    const FakeResponse& r = session.response();
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], "<LI>Ok Redirection URL: " + expected + "<BR>\n");
}

}  // namespace
