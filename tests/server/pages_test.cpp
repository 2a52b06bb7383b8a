// The error, about and dump pages, byte for byte.
#include "server/pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "records.h"
#include "server/output.h"
#include "server/page_golden.h"
#include "settings/settings.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"

namespace {

// The page as written, checked to begin with the HTML head in its own call.
std::string PageAfterHead(const FakeResponse& r) {
    // EXPECT_FALSE records the failure but does not stop, so the return below is what keeps
    // writes[0] from being read on an empty list.
    EXPECT_FALSE(r.writes.empty());
    if (r.writes.empty()) return "";
    EXPECT_EQ(r.writes[0], HTML_HEAD);
    EXPECT_EQ(r.httpStatus, 200u);
    // What is dropped is the length of the first write, so the golden files hold the body without
    // the head.
    return r.written.substr(r.writes[0].size());
}

// The two rows cover a page with the link to the about page and one without it, each with its own
// message and number.
TEST(SendErrorPage, GoldenWithAndWithoutScriptName) {
    struct Row {
        bool hasScriptName;
        const char* message;
        int number;
        const char* golden;
    };
    const Row rows[] = {
        {true, "Dump Service Disabled!.", 602, "error_602.html"},
        {false, "FATAL ERROR: Unable to build the extension initialization file.", 601, "error_601_no_script.html"},
    };
    for (const Row& row : rows) {
        FakeRequest req;
        // The variable is taken out before the session is made from the request, so the page finds
        // no script name at all.
        if (!row.hasScriptName) req.variables.erase("SCRIPT_NAME");
        FakeSession session(req);
        SendErrorPage(session.ecb(), row.message, row.number);
        EXPECT_EQ(PageAfterHead(session.response()), GoldenPage(row.golden)) << row.golden;
    }
}

// The script name holds the four characters that matter in an HTML attribute. In the expected link
// each is escaped once: the "&" of "&quot;" is not turned into "&amp;" again.
TEST(SendErrorPage, EscapesScriptNameAndMessage) {
    FakeRequest req;
    req.variables["SCRIPT_NAME"] = "/a\"b<c>&d.dll";
    FakeSession session(req);
    SendErrorPage(session.ecb(), "FATAL ERROR: ReadClient call return false (10054).", 651);
    const std::string page = session.response().written;
    EXPECT_NE(page.find("<TITLE>Brimly - Error 651 -</TITLE>\n"), std::string::npos);
    EXPECT_NE(page.find("<UL><LI><FONT SIZE=+1>FATAL ERROR: ReadClient call return false (10054).</FONT></UL><P>\n"),
              std::string::npos);
    // The link is the escaped script name with "/About" appended, so "/a\"b<c>&d.dll" has to stay
    // inside its quoted HREF.
    EXPECT_NE(page.find("<A HREF=\"/a&quot;b&lt;c&gt;&amp;d.dll/About\">Brimly V.1.03</A> <BR>\n"), std::string::npos);
}

// "[Unavailable]" is the text that stands for a variable the server does not have. A script name
// that equals it, in capitals here, must not become a link target.
TEST(SendErrorPage, UnavailableInAnyCaseMeansNoLink) {
    FakeRequest req;
    req.variables["SCRIPT_NAME"] = "[UNAVAILABLE]";
    FakeSession session(req);
    SendErrorPage(session.ecb(), "m", 1);
    EXPECT_EQ(session.response().written.find("<A HREF"), std::string::npos);
}

TEST(SendAboutPage, Golden) {
    FakeRequest req;
    req.variables["SERVER_SOFTWARE"] = "Fake-IIS/4.0";
    FakeSession session(req);
    SendAboutPage(session.ecb());
    EXPECT_EQ(PageAfterHead(session.response()), GoldenPage("about.html"));
}

TEST(SendAboutPage, EscapesServerSoftware) {
    FakeRequest req;
    req.variables["SERVER_SOFTWARE"] = "<b>X&Y</b>";
    FakeSession session(req);
    SendAboutPage(session.ecb());
    EXPECT_NE(session.response().written.find("<LI>Server Software: &lt;b&gt;X&amp;Y&lt;/b&gt;<BR>\n"),
              std::string::npos);
}

// Each page has to fetch its variables before its first write. The names are compared as a list,
// so a changed order, a repeated read or an additional one fails too.
TEST(PageVariables, ReadInOrderWithTheirCapacityBeforeTheHead) {
    struct Row {
        const char* page;
        void (*send)(EXTENSION_CONTROL_BLOCK*);
        std::vector<std::string> names;
    };
    // SendErrorPage takes a message and a number as well, so a lambda without captures wraps it to
    // fit the one-argument pointer that the other two pages match directly.
    const Row rows[] = {
        {"error", [](EXTENSION_CONTROL_BLOCK* ecb) { SendErrorPage(ecb, "m", 602); }, {"SCRIPT_NAME"}},
        {"about", SendAboutPage, {"SERVER_SOFTWARE", "SERVER_PROTOCOL"}},
        {"dump", SendDumpPage, {"SERVER_SOFTWARE", "SERVER_PROTOCOL", "HTTP_USER_AGENT", "SCRIPT_NAME"}},
    };
    for (const Row& row : rows) {
        FakeSession session(FakeRequest{});
        row.send(session.ecb());
        const FakeResponse& r = session.response();
        std::vector<std::string> names;
        for (const FakeVariableRead& read : r.variableReads) {
            names.push_back(read.name);
            EXPECT_EQ(read.size, static_cast<DWORD>(SERVER_VARIABLE_SIZE)) << row.page << " " << read.name;
            // writesBefore counts the writes made when the variable was read; 0 means that not
            // even the head had gone out.
            EXPECT_EQ(read.writesBefore, 0u) << row.page << " reads " << read.name << " after writing";
        }
        EXPECT_EQ(names, row.names) << row.page;
    }
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own prefix and
// no test sees the init file another one wrote.
class DumpPageTest : public ::testing::Test {
  protected:
    TestPrefix prefix;
};

TEST_F(DumpPageTest, GoldenWithNoInitFileShowsDefaults) {
    FakeRequest req;
    req.variables["SERVER_SOFTWARE"] = "Fake-IIS/4.0";
    req.variables["SERVER_PROTOCOL"] = "HTTP/1.1";
    req.variables["HTTP_USER_AGENT"] = "Mozilla/4.0 (compatible; MSIE 5.0)";
    FakeSession session(req);
    // The order matters: the path of the init file is built from the session first, then
    // LoadSettings, which takes no argument, reads the settings, and the page shows them. ASSERT
    // stops the test here, since without a path the later checks would mean nothing.
    ASSERT_EQ(BuildInitFilePath(session.ecb()), 1);
    LoadSettings();
    SendDumpPage(session.ecb());
    EXPECT_EQ(WithOsLineMarked(PageAfterHead(session.response())), GoldenPage("dump_defaults.html"));
}

TEST_F(DumpPageTest, LongestUrlLineIsWrittenWholeInOneCall) {
    std::string url = "http://h/" + std::string(16383 - 9, 'x');
    prefix.WriteIni("[Redirection]\nOk=" + url + "\n");
    FakeSession session(FakeRequest{});
    ASSERT_EQ(BuildInitFilePath(session.ecb()), 1);
    LoadSettings();
    // Checked before the page is sent, so that a URL cut while loading is not mistaken for one cut
    // while writing the page.
    ASSERT_EQ(std::string(gSettings.Ok), url);
    SendDumpPage(session.ecb());
    const FakeResponse& r = session.response();
    int found = 0;
    // The comparison binds tighter than +=, so each write that equals the whole line adds 1. A
    // line split over two writes would add nothing.
    for (const std::string& w : r.writes) found += w == "<LI>Ok Redirection URL: " + url + "<BR>\n";
    EXPECT_EQ(found, 1);
}

TEST_F(DumpPageTest, OperatingSystemLineIsPresentOnce) {
    FakeSession session(FakeRequest{});
    ASSERT_EQ(BuildInitFilePath(session.ecb()), 1);
    LoadSettings();
    SendDumpPage(session.ecb());
    const std::string page = session.response().written;
    const std::string marked = WithOsLineMarked(page);
    // The texts differ only if the pattern matched. As only the first match is replaced, a second
    // such line would leave "Operating System" in the marked page and fail the next check.
    EXPECT_NE(marked, page);
    EXPECT_EQ(marked.find("Operating System"), std::string::npos);
}

}  // namespace
