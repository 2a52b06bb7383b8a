// The redirect: query text, composed URL, script URL expansion and the encoders.
#include "server/redirect.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "records.h"
#include "support/fake_server.h"
#include "text.h"

namespace {

// Fills the settings and the upload's record that the query variables stand for.
class RedirectTest : public ::testing::Test {
  protected:
    // gSettings is a global that outlives each test, so it is cleared here along with the record;
    // otherwise values set by one test would reach the next. Zeroed text fields read as empty
    // strings. The paths and the remote host hold spaces, and the paths backslashes, so that the
    // encoding shows in the results.
    void SetUp() override {
        memset(&gSettings, 0, sizeof gSettings);
        memset(&upload, 0, sizeof upload);
        TextCopy(gSettings.TargetDir, "c:\\temp\\in coming");
        TextCopy(gSettings.LogFile, "c:\\temp\\brimly.log");
        TextCopy(upload.TargetPath, "c:\\temp\\in coming\\my photo.jpg");
        TextCopy(upload.RemoteFileName, "my photo.jpg");
        TextCopy(upload.UploadId, "0000000042");
        TextCopy(upload.LocalFileSize, "1234");
        req.variables["REMOTE_HOST"] = "client host.example";
    }

    // The query text for query, or nullopt for none.
    std::optional<std::string> Query(const char* query, const char* status = "200") {
        // A new session is made for each call, so a test may change req between two queries.
        FakeSession session(req);
        char out[REDIRECT_QUERY_SIZE];
        // The fill keeps leftover zero bytes from ending the text by chance: the terminator has to
        // come from BuildRedirectQuery.
        memset(out, 'Z', sizeof out);
        // A result of 0 means that there is no query text. That differs from an empty text, which
        // comes back as an engaged optional holding "".
        if (!BuildRedirectQuery(session.ecb(), query, status, &upload, out, sizeof out)) return std::nullopt;
        EXPECT_LT(strlen(out), sizeof out);
        return std::string(out);
    }

    // Tests change these two before they call Query, which reads both of them.
    FakeRequest req;
    UploadState upload;
};

// The two steps of a redirect together: the configured query is expanded first, then SendRedirect
// joins the URL, that text and the form fields. The fields "a=1" come last, after the configured
// "lang=en".
TEST_F(RedirectTest, WorkedExample) {
    FakeSession session(req);
    char query[REDIRECT_QUERY_SIZE];
    ASSERT_EQ(BuildRedirectQuery(session.ecb(), "id=!BRM_UPLOAD_ID&f=!BRM_REMOTE_FILENAME&lang=en", "200", &upload,
                                 query, sizeof query),
              1);
    SendRedirect(session.ecb(), "http://www.example.com/brimly/ok.html", "a=1", query);
    const FakeResponse& r = session.response();
    EXPECT_EQ(r.redirectUrl, "http://www.example.com/brimly/ok.html?id=0000000042&f=my%20photo.jpg&lang=en&a=1");
}

// The rules for one pair after another. Empty names are dropped, and a name without "=" gets one.
// A value is looked up only if it begins with "!", and then its whole rest is the name:
// "!BRM_UPLOAD_IDX" is unknown, not the identifier followed by "X". Text written in the query is
// passed on as it stands, so "c%20d" is neither decoded nor encoded again.
TEST_F(RedirectTest, QueryTextRules) {
    // This name is not among the request's variables, so the row that uses it shows the fallback
    // from the server to the environment.
    setenv("BRIMLY_TEST_ONLY_VAR", "from env & more", 1);
    // The name already contains "%41". Its "%" has to become "%25", giving "%2541", or a decoder
    // would turn it into "A". The two bytes of the accented letter are encoded one by one, as
    // "%C3%A9".
    TextCopy(upload.RemoteFileName, "a&b#c %41+=\xC3\xA9\t.txt");
    struct Row {
        const char* query;
        std::optional<std::string> expected;
    };
    // A null or empty query gives no text, while "&&&" gives an empty one: it was present but had
    // no named pair. The !BRM_ names are matched in any case, but "!remote_host" does not find
    // REMOTE_HOST.
    const Row rows[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"&&&", ""},
        {"=x", ""},
        {"=x&&=", ""},
        {"name", "name="},
        {"a=1&", "a=1"},
        {"a=b=c", "a=b=c"},
        {"x=!BRM_LOCAL_FILENAME", "x=c:\\temp\\in%20coming\\my%20photo.jpg"},
        {"x=!BRM_REMOTE_FILENAME", "x=a%26b%23c%20%2541%2B%3D%C3%A9%09.txt"},
        {"x=!BRM_TARGET_DIRECTORY", "x=c:\\temp\\in%20coming"},
        {"x=!BRM_LOG_FILENAME", "x=c:\\temp\\brimly.log"},
        {"x=!BRM_UPLOAD_STATUS", "x=940"},
        {"x=!BRM_UPLOAD_STATUS&y=!BRM_LOCAL_FILENAME&z=!BRM_REMOTE_FILENAME",
         "x=940&y=c:\\temp\\in%20coming\\my%20photo.jpg&z=a%26b%23c%20%2541%2B%3D%C3%A9%09.txt"},
        {"x=!BRM_UPLOAD_ID", "x=0000000042"},
        {"x=!BRM_LOCAL_FILESIZE", "x=1234"},
        {"x=!brm_upload_id&y=!Brm_Local_FileSize", "x=0000000042&y=1234"},
        {"x=a!BRM_UPLOAD_ID", "x=a!BRM_UPLOAD_ID"},
        {"x=!BRM_UPLOAD_IDX", "x=[Unavailable]"},
        {"x=%21BRM_UPLOAD_ID", "x=%21BRM_UPLOAD_ID"},
        {"x=!REMOTE_HOST", "x=client%20host.example"},
        {"x=!remote_host", "x=[Unavailable]"},
        {"x=!BRIMLY_TEST_ONLY_VAR", "x=from%20env%20%26%20more"},
        {"x=!", "x=[Unavailable]"},
        {"!BRM_TARGET_SUBDIRECTORY=sub&a=1", "!BRM_TARGET_SUBDIRECTORY=sub&a=1"},
        {"a+b=c%20d", "a+b=c%20d"},
        {"a%26b=1%2B1&c=%", "a%26b=1%2B1&c=%"},
    };
    for (const Row& row : rows) {
        // The status is "940" and not the helper's default "200", so the status rows show that the
        // argument itself is written.
        EXPECT_EQ(Query(row.query, "940"), row.expected) << (row.query ? row.query : "(null)");
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("BRIMLY_TEST_ONLY_VAR");
}

// Variables that carry credentials are filled in as an empty value, not as "[Unavailable]", so the
// pair itself stays in the URL. Each request gives these variables a value, so an empty result
// comes from the name being refused and not from a missing variable.
TEST_F(RedirectTest, CredentialVariablesComeOutEmpty) {
    req.variables["HTTP_COOKIE"] = "session=s3cret";
    req.variables["HTTP_AUTHORIZATION"] = "Basic dXNlcjpzM2NyZXQ=";
    req.variables["HTTP_PROXY_AUTHORIZATION"] = "Basic cHJveHk=";
    req.variables["HTTP_X_SESSION_COOKIE"] = "s3cret";
    req.variables["ALL_HTTP"] = "HTTP_COOKIE:session=s3cret\n";
    req.variables["ALL_RAW"] = "Cookie: session=s3cret\r\n";
    req.variables["AUTH_PASSWORD"] = "s3cret";
    // Tokens, keys, secrets, passwords and sessions of any header.
    const char* carriers[] = {"HTTP_X_API_KEY",       "HTTP_X_AUTH_TOKEN",         "HTTP_X_AMZ_SECURITY_TOKEN",
                              "HTTP_X_CSRF_TOKEN",    "HTTP_X_XSRF_TOKEN",         "HTTP_X_APIKEY",
                              "HTTP_X_CLIENT_SECRET", "HTTP_X_PASSWORD",           "HTTP_X_SESSION_ID",
                              "HEADER_X-Api-Key",     "HEADER_Proxy-Authorization"};
    // Each of these is really present at the server, so a name that was let through would show its
    // value in the result.
    for (const char* name : carriers) req.variables[name] = "s3cret";
    req.variables["HTTP_USER_AGENT"] = "agent/1";
    // A name the server does not know is not looked up in the environment either.
    setenv("HTTP_COOKIE_FROM_ENV", "s3cret", 1);
    // The lower-case name is set in the environment as well, because the server's lookup does not
    // match it and the fallback would otherwise find it there.
    setenv("http_cookie", "s3cret", 1);
    // Some of these differ from the stored names in case or use "-" for "_", and some are not
    // stored at all. They still give "" and not "[Unavailable]", so the refusal depends on the
    // name and not on whether a lookup succeeds.
    const char* names[] = {"HTTP_COOKIE",
                           "HTTP_AUTHORIZATION",
                           "HTTP_PROXY_AUTHORIZATION",
                           "HTTP_X_SESSION_COOKIE",
                           "ALL_HTTP",
                           "ALL_RAW",
                           "AUTH_PASSWORD",
                           "HTTP_COOKIE_FROM_ENV",
                           "http_cookie",
                           "Http_Authorization",
                           "UNICODE_ALL_RAW",
                           "http_x_api-key",
                           "Http_X_Auth_Token"};
    for (const char* name : names) {
        // The user agent behind the refused variable shows that the refusal empties one value and
        // leaves the next pair to be filled in as usual.
        EXPECT_EQ(Query(("v=!" + std::string(name) + "&u=!HTTP_USER_AGENT").c_str()), "v=&u=agent/1") << name;
    }
    for (const char* name : carriers) {
        EXPECT_EQ(Query(("v=!" + std::string(name) + "&u=!HTTP_USER_AGENT").c_str()), "v=&u=agent/1") << name;
    }
    unsetenv("HTTP_COOKIE_FROM_ENV");
    unsetenv("http_cookie");
}

// A value filled in ends before its first CR or LF, as the line a file name
// was read from does: an empty file input's name (the line end), a name
// without its closing quote.
TEST_F(RedirectTest, FilledInValuesEndAtTheirLineEnd) {
    struct Row {
        const char* query;
        const char* remoteName;  // RemoteFileName; TargetPath is c:\temp\ and it
        const char* variable;    // HTTP_X_NOTE and the environment's BRIMLY_TEST_LINES
        const char* expected;
    };
    const Row rows[] = {
        {"f=!BRM_REMOTE_FILENAME", "\r\n", "", "f="},
        {"f=!BRM_REMOTE_FILENAME&l=!BRM_LOCAL_FILENAME", "open .txt\r\n", "", "f=open%20.txt&l=c:\\temp\\open%20.txt"},
        {"f=!BRM_REMOTE_FILENAME", "a\nb\rc", "", "f=a"},
        {"f=!BRM_REMOTE_FILENAME", "a\rb", "", "f=a"},
        {"f=!BRM_REMOTE_FILENAME", "%&\x01\r", "", "f=%25%26%01"},
        {"v=!HTTP_X_NOTE", "", "one & two\r\nthree", "v=one%20%26%20two"},
        {"v=!BRIMLY_TEST_LINES", "", "\nall after", "v="},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        TextCopy(upload.RemoteFileName, row.remoteName);
        // The name is at the end of the path, so its line end is at the end of the path too, and
        // the local file name has to be cut by the same rule.
        TextFormat(upload.TargetPath, sizeof upload.TargetPath, "c:\\temp\\%s", row.remoteName);
        // The same text goes to the server and to the environment, so a row can pick either source
        // by the name in its query.
        req.variables["HTTP_X_NOTE"] = row.variable;
        setenv("BRIMLY_TEST_LINES", row.variable, 1);
        EXPECT_EQ(Query(row.query), row.expected);
    }
    unsetenv("BRIMLY_TEST_LINES");
}

// The query passed in is configuration that is used again for later uploads, so splitting it into
// pairs must not write into it.
TEST_F(RedirectTest, QueryStringItselfIsNotChanged) {
    std::string query = "a=!BRM_UPLOAD_ID&b";
    std::string copy = query;
    FakeSession session(req);
    char out[REDIRECT_QUERY_SIZE];
    // This is the string's own buffer, so a terminator put in place of a "&" or "=" would show as
    // a difference from the copy.
    BuildRedirectQuery(session.ecb(), query.data(), "200", &upload, out, sizeof out);
    EXPECT_EQ(query, copy);
}

// Four limits are tried here: 100 pairs, 127 characters for a name, 8191 for a value and 16383 for
// the joined text. Passing one of them shortens the result, but the call still succeeds.
TEST_F(RedirectTest, BeyondCapacityTextsAreCut) {
    // More than 100 pairs with names: the 101st and later are left out.
    std::string many;
    // i runs from 0 to 100, which makes 101 pairs: "p0=0&p1=1" and so on. The hundredth is
    // "p99=99" and the one left out is "p100=100".
    for (int i = 0; i <= 100; i++) many += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
    std::optional<std::string> q = Query(many.c_str());
    ASSERT_TRUE(q);
    EXPECT_NE(q->find("&p99=99"), std::string::npos);
    EXPECT_EQ(q->find("p100"), std::string::npos);

    // Empty names take no entry, so they do not count against the 100.
    std::string spaced = "&&=z&" + many.substr(0, many.find("&p100"));
    // The two empty names and "=z" come before 100 named pairs. If they counted, the last named
    // pairs would be missing here.
    EXPECT_EQ(Query(spaced.c_str()), many.substr(0, many.find("&p100")));

    struct Row {
        std::string query;
        std::string expected;
    };
    const std::string name127(127, 'n'), name128(128, 'm');
    const std::string value8191(8191, 'v'), value8192(8192, 'w'), v(8000, 'x');
    // "a=" and 8190 characters make 8192, "&b=" adds 3 and the second value 16383 - 8192 - 1 - 2 =
    // 8188, which gives exactly 16383. Both values are below their own limit of 8191, so only the
    // joined length is tested.
    const std::string first(8190, 'f'), second(16383 - 8192 - 1 - 2, 's');
    const std::string longVariable(8200, 'e');
    // For the escapes: 126 characters and "%41" make a name of 129, and a cut at 127 would keep a
    // lone "%", so the name ends at 126. A value of 8190 and "%41" ends at 8190 for the same
    // reason. In the joined rows "a=", 8189 characters and "&b=" take 8194; with 8188 more there
    // is room for one character, with 8187 for two, and neither holds "%41".
    const Row rows[] = {
        // A name is cut to 127 characters; the other pairs stay.
        {"a=1&" + name127 + "=v&" + name128 + "=w&b=2", "a=1&" + name127 + "=v&" + name128.substr(0, 127) + "=w&b=2"},
        // A value is cut to 8191 characters.
        {"a=" + value8191 + "&c=3", "a=" + value8191 + "&c=3"},
        {"a=1&b=" + value8192 + "&c=3", "a=1&b=" + value8192.substr(0, 8191) + "&c=3"},
        // A value filled in from the environment is cut to 8191 characters too.
        {"a=!BRIMLY_TEST_LONG_VAR&b=2", "a=" + longVariable.substr(0, 8191) + "&b=2"},
        // The joined text is cut to 16383 characters.
        {"a=" + v + "&b=" + v + "&c=" + v + "&d=1", ("a=" + v + "&b=" + v + "&c=" + v).substr(0, 16383)},
        // Exactly 16383 characters fit.
        {"a=" + first + "&b=" + second, "a=" + first + "&b=" + second},
        // No cut leaves half an escape: not in a name, a value as written,
        // a value filled in, or the joined text.
        {std::string(126, 'n') + "%41=v", std::string(126, 'n') + "=v"},
        {"a=" + std::string(8190, 'w') + "%41", "a=" + std::string(8190, 'w')},
        {"a=!BRIMLY_TEST_AMP_VAR", "a=" +
                                       [] {
                                           std::string e;
                                           // 8191 / 3 is 2730 with one character left over, so
                                           // 2730 whole escapes fit and the value ends at 8190
                                           // characters.
                                           for (int i = 0; i < 2730; ++i) e += "%26";
                                           return e;
                                       }()},
        {"a=" + std::string(8189, 'x') + "&b=" + std::string(8188, 'y') + "%41",
         "a=" + std::string(8189, 'x') + "&b=" + std::string(8188, 'y')},
        {"a=" + std::string(8189, 'x') + "&b=" + std::string(8187, 'y') + "%41",
         "a=" + std::string(8189, 'x') + "&b=" + std::string(8187, 'y')},
        // Once the joined text is cut, no later pair fills the room the cut left.
        {"a=" + std::string(8189, 'x') + "&b=" + std::string(8188, 'y') + "%41&c=1",
         "a=" + std::string(8189, 'x') + "&b=" + std::string(8188, 'y')},
        {"a=" + std::string(8189, 'x') + "&b=" + std::string(8187, 'y') + "%41&c=1",
         "a=" + std::string(8189, 'x') + "&b=" + std::string(8187, 'y')},
    };
    setenv("BRIMLY_TEST_LONG_VAR", longVariable.c_str(), 1);
    // Each of the 3000 characters grows to three, so the value is far below the limit when it is
    // read and beyond it only once encoded.
    setenv("BRIMLY_TEST_AMP_VAR", std::string(3000, '&').c_str(), 1);
    for (const Row& row : rows) {
        std::optional<std::string> got = Query(row.query.c_str());
        // ASSERT and not EXPECT, because the optional is dereferenced in the checks below.
        ASSERT_TRUE(got) << row.query.substr(0, 40);
        EXPECT_LE(got->size(), 16383u);
        EXPECT_EQ(*got, row.expected) << row.query.substr(0, 40) << " ends " << got->substr(got->size() - 8);
    }
    unsetenv("BRIMLY_TEST_LONG_VAR");
    unsetenv("BRIMLY_TEST_AMP_VAR");
}

// The size counts the terminator: "a=1&b=%41" has 9 characters and needs 10. With 9 there is room
// for "a=1&b=%4", and the half escape is dropped, which leaves "a=1&b=". With 1 there is room for
// the terminator alone.
TEST_F(RedirectTest, ASmallerTextIsCutAtItsOwnSize) {
    struct Row {
        const char* query;
        size_t size;
        const char* expected;
    };
    const Row rows[] = {
        {"a=1&b=%41", 10, "a=1&b=%41"},
        // An escape as written or filled in is left out whole, never cut in half.
        {"a=1&b=%41", 9, "a=1&b="},
        {"a=1&b=%41", 8, "a=1&b="},
        {"f=!BRM_REMOTE_FILENAME", 7, "f=my"},
        {"f=!BRM_REMOTE_FILENAME", 6, "f=my"},
        {"a=1&b=%41", 6, "a=1&b"},
        // Nothing after a cut: not the "&" that would fit where the escape did not.
        {"a=%41&b=2", 4, "a="},
        {"a=1", 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.query) + " into " + std::to_string(row.size));
        FakeSession session(req);
        // The buffer is larger than the largest size passed, so the bytes behind the stated size
        // can be checked for stray writes.
        char out[32];
        memset(out, 'Z', sizeof out);
        // The result is 1 even for the rows that are cut. Unlike ExpandScriptUrl, this function
        // does not report a cut through its result.
        ASSERT_EQ(BuildRedirectQuery(session.ecb(), row.query, "200", &upload, out, row.size), 1);
        EXPECT_EQ(std::string(out), row.expected);
        // Both strings are built with an explicit length, so a zero byte written behind the stated
        // size counts as a difference and does not end the comparison early.
        EXPECT_EQ(std::string(out + row.size, sizeof out - row.size), std::string(sizeof out - row.size, 'Z'))
            << "written past the text";
    }
}

// 1023 characters and the terminator fill the 1024 bytes exactly. A value one longer is not cut
// but becomes "[Unavailable]", because the server hands over nothing.
TEST_F(RedirectTest, ServerVariableIsReadWith1024Bytes) {
    struct Row {
        std::string value;     // as the server holds it
        std::string expected;  // the pair's value
    };
    const Row rows[] = {
        {std::string(1023, 'h'), std::string(1023, 'h')},
        // One character more than the 1024-byte buffer holds: the server refuses it.
        {std::string(1024, 'h'), "[Unavailable]"},
    };
    for (const Row& row : rows) {
        req.variables["HTTP_X_LONG"] = row.value;
        FakeSession session(req);
        char out[REDIRECT_QUERY_SIZE];
        ASSERT_EQ(BuildRedirectQuery(session.ecb(), "x=!HTTP_X_LONG", "200", &upload, out, sizeof out), 1);
        EXPECT_EQ(std::string(out), "x=" + row.expected) << row.value.size();
        const FakeResponse& r = session.response();
        // One read is expected for the refused value too: the lookup is not repeated with a larger
        // buffer.
        ASSERT_EQ(r.variableReads.size(), 1u);
        EXPECT_EQ(r.variableReads[0].name, "HTTP_X_LONG");
        EXPECT_EQ(r.variableReads[0].size, 1024u);
    }
}

// The query text decides whether anything is added. With none, the URL goes out alone and the form
// fields are dropped as well. With an empty one the "?" is still written, and "&" follows only if
// there are form fields.
TEST_F(RedirectTest, ComposedUrl) {
    struct Row {
        const char* url;
        const char* formFields;
        const char* queryText;  // nullptr: none
        std::string expected;
    };
    // A URL that begins with "javascript:", in any case, is sent unchanged, since a query behind
    // it would become part of the script. "javascrip" lacks the rest of the prefix and is treated
    // like an ordinary URL.
    const Row rows[] = {
        {"http://h/ok.html", "a=1", nullptr, "http://h/ok.html"},
        {"http://h/ok.html", "a=1&b=2", "x=1", "http://h/ok.html?x=1&a=1&b=2"},
        {"http://h/ok.html", "", "x=1", "http://h/ok.html?x=1"},
        {"http://h/ok.html", nullptr, "x=1", "http://h/ok.html?x=1"},
        {"http://h/ok.html", "a=1", "", "http://h/ok.html?&a=1"},
        {"http://h/ok.html", "", "", "http://h/ok.html?"},
        {"http://h/ok.html?z=9", "", "x=1", "http://h/ok.html?z=9?x=1"},
        {"JavaScript:alert(1)", "a=1", "x=1", "JavaScript:alert(1)"},
        {"javascript:", "a=1", "x=1", "javascript:"},
        {"javascrip", "", "x=1", "javascrip?x=1"},
    };
    for (const Row& row : rows) {
        FakeSession session(req);
        SendRedirect(session.ecb(), row.url, row.formFields, row.queryText);
        const FakeResponse& r = session.response();
        EXPECT_EQ(r.redirectCalls, 1) << row.url;
        EXPECT_EQ(r.redirectUrl, row.expected) << row.url;
        // The size handed to the server is the length of the URL without its terminator.
        EXPECT_EQ(r.redirectSizeArg, row.expected.size()) << row.url;
        // The redirect goes through the server's own call, so the session's status is left alone
        // and no head or body is written.
        EXPECT_EQ(r.httpStatus, 200u);
        EXPECT_TRUE(r.written.empty());
    }
}

// Three parts of 16383 characters and the two separators make 49151 characters, so the composed
// URL needs room for far more than one part.
TEST_F(RedirectTest, LongestPartsAreComposedWhole) {
    std::string url(16383, 'u'), query(16383, 'q'), fields(16383, 'f');
    FakeSession session(req);
    SendRedirect(session.ecb(), url.c_str(), fields.c_str(), query.c_str());
    EXPECT_EQ(session.response().redirectUrl, url + "?" + query + "&" + fields);
}

// Inside a script the value lands in a string literal, where a single backslash would start an
// escape, so backslashes are doubled. File names also get "%20" for a space, while the status "9\1
// x" keeps its space.
TEST_F(RedirectTest, ScriptUrlExpansion) {
    struct Row {
        const char* url;
        const char* status;
        std::string expected;
    };
    // The matching differs from that in a query: the case has to be exact, just the first
    // occurrence of a token is replaced, and a token matches as a prefix, so
    // "!BRM_UPLOAD_IDENTITY" becomes the identifier followed by "ENTITY". Rows without
    // "javascript:" are expanded too, so the scheme is not checked here.
    const Row rows[] = {
        {"javascript:go()", "200", "javascript:go()"},
        {"javascript:f('!BRM_LOCAL_FILENAME')", "200", "javascript:f('c:\\\\temp\\\\in%20coming\\\\my%20photo.jpg')"},
        {"!BRM_TARGET_DIRECTORY|!BRM_REMOTE_FILENAME|!BRM_LOG_FILENAME", "200",
         "c:\\\\temp\\\\in%20coming|my%20photo.jpg|c:\\\\temp\\\\brimly.log"},
        {"!BRM_UPLOAD_STATUS/!BRM_UPLOAD_ID/!BRM_LOCAL_FILESIZE", "9\\1 x", "9\\\\1 x/0000000042/1234"},
        {"!BRM_UPLOAD_ID-!BRM_UPLOAD_ID", "200", "0000000042-!BRM_UPLOAD_ID"},
        {"!brm_upload_id", "200", "!brm_upload_id"},
        {"!BRM_UPLOAD_IDENTITY", "200", "0000000042ENTITY"},
    };
    for (const Row& row : rows) {
        char out[SCRIPT_URL_SIZE];
        EXPECT_EQ(ExpandScriptUrl(row.url, row.status, &upload, out, sizeof out), 1) << row.url;
        EXPECT_EQ(std::string(out), row.expected) << row.url;
    }
}

// Every !BRM_ variable, in a query and in a script URL. Each source holds a
// space and a backslash, so that each row shows how its value is written.
TEST_F(RedirectTest, EveryUploadVariableInTheQueryAndInAScriptUrl) {
    TextCopy(gSettings.TargetDir, "c:\\in dir");
    TextCopy(gSettings.LogFile, "c:\\log file.log");
    TextCopy(upload.TargetPath, "c:\\in dir\\a b.txt");
    TextCopy(upload.RemoteFileName, "a b\\c.txt");
    TextCopy(upload.UploadId, "00 0\\42");
    TextCopy(upload.LocalFileSize, "12 3\\4");
    TextCopy(upload.ScanVerdict, "infected:X Y\\Z");
    TextCopy(upload.Sha256, "ab c\\d");
    // The status is an argument of both functions and not a field of the record, so it is kept
    // apart from the values above.
    const char* status = "9 4\\0";
    struct Row {
        const char* name;
        const char* inQuery;
        const char* inScript;
    };
    const Row rows[] = {
        {"!BRM_LOCAL_FILENAME", "c:\\in%20dir\\a%20b.txt", "c:\\\\in%20dir\\\\a%20b.txt"},
        {"!BRM_TARGET_DIRECTORY", "c:\\in%20dir", "c:\\\\in%20dir"},
        {"!BRM_REMOTE_FILENAME", "a%20b\\c.txt", "a%20b\\\\c.txt"},
        {"!BRM_LOG_FILENAME", "c:\\log%20file.log", "c:\\\\log%20file.log"},
        {"!BRM_UPLOAD_STATUS", "9%204\\0", "9 4\\\\0"},
        {"!BRM_UPLOAD_ID", "00%200\\42", "00 0\\\\42"},
        {"!BRM_LOCAL_FILESIZE", "12%203\\4", "12 3\\\\4"},
        {"!BRM_SCAN_VERDICT", "infected:X%20Y\\Z", "infected:X%20Y\\\\Z"},
        {"!BRM_SHA256", "ab%20c\\d", "ab c\\\\d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string lower = row.name;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(Query(("x=" + std::string(row.name)).c_str(), status), "x=" + std::string(row.inQuery));
        EXPECT_EQ(Query(("x=" + lower).c_str(), status), "x=" + std::string(row.inQuery));
        char out[SCRIPT_URL_SIZE];
        EXPECT_EQ(ExpandScriptUrl(("js:f('" + std::string(row.name) + "')").c_str(), status, &upload, out, sizeof out),
                  1);
        EXPECT_EQ(std::string(out), "js:f('" + std::string(row.inScript) + "')");
        // The lower-case token that the query accepted two checks earlier stays as plain text in a
        // script URL.
        EXPECT_EQ(ExpandScriptUrl(("js:" + lower).c_str(), status, &upload, out, sizeof out), 1);
        EXPECT_EQ(std::string(out), "js:" + lower);
    }
}

// A script URL is expanded token after token in one order: each value here
// brings in the token of the next step (an upload identifier has room for
// none, so a later value brings in its token, which stays), and the last
// brings in the first token again, which is not replaced twice.
TEST_F(RedirectTest, ScriptUrlTokensInTheirOrder) {
    TextCopy(upload.TargetPath, "a!BRM_TARGET_DIRECTORY");
    TextCopy(gSettings.TargetDir, "b!BRM_REMOTE_FILENAME");
    TextCopy(upload.RemoteFileName, "c!BRM_LOG_FILENAME");
    TextCopy(gSettings.LogFile, "d!BRM_UPLOAD_STATUS");
    TextCopy(upload.UploadId, "f");
    TextCopy(upload.ScanVerdict, "h!BRM_SHA256");
    TextCopy(upload.Sha256, "i!BRM_LOCAL_FILENAME");
    const struct {
        const char* url;
        const char* fileSize;
        const char* expected;
    } rows[] = {
        {"js:!BRM_LOCAL_FILENAME;", "g", "js:abcdef;"},
        {"js:!BRM_LOCAL_FILESIZE;", "g!BRM_UPLOAD_ID", "js:g!BRM_UPLOAD_ID;"},
        {"js:!BRM_LOCAL_FILESIZE;", "g!BRM_SCAN_VERDICT", "js:ghi!BRM_LOCAL_FILENAME;"},
    };
    for (const auto& row : rows) {
        TextCopy(upload.LocalFileSize, row.fileSize);
        char out[SCRIPT_URL_SIZE];
        // The status carries the identifier's token, which makes it the link between the fourth
        // and the sixth letter of the first row.
        EXPECT_EQ(ExpandScriptUrl(row.url, "e!BRM_UPLOAD_ID", &upload, out, sizeof out), 1) << row.url;
        EXPECT_EQ(std::string(out), row.expected) << row.url;
    }
}

TEST_F(RedirectTest, ScriptUrlLongestValuesStayWhole) {
    // The longest verdict, its signature backslashes but for one space:
    // doubled and encoded it is still whole in the script URL.
    std::string signature;
    // One space at index 63 and 126 backslashes. Doubled and encoded they become 126 * 2 + 3 = 255
    // characters, so the buffer for the converted value must be about twice the size of the field.
    for (int i = 0; i < 127; ++i) signature += i == 63 ? ' ' : '\\';
    const std::string verdict = "infected:" + signature;
    // Ties the test to the size of the field: 9 characters for "infected:" and 127 for the
    // signature. If the field changes size, the test stops here and does not go on with a value
    // that is no longer the longest.
    ASSERT_EQ(verdict.size(), sizeof upload.ScanVerdict - 1);
    TextCopy(upload.ScanVerdict, verdict.c_str());
    std::string expected = "js:'infected:";
    for (int i = 0; i < 127; ++i) expected += i == 63 ? "%20" : "\\\\";
    expected += "'";
    char out[SCRIPT_URL_SIZE];
    EXPECT_EQ(ExpandScriptUrl("js:'!BRM_SCAN_VERDICT'", "200", &upload, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), expected);
}

TEST_F(RedirectTest, ScriptUrlLaterStepsSearchInsertedValues) {
    // The local file name comes first, so an upload-id token it brings in is replaced later.
    TextCopy(upload.TargetPath, "c:\\x!BRM_UPLOAD_ID");
    char out[SCRIPT_URL_SIZE];
    ExpandScriptUrl("javascript:f('!BRM_LOCAL_FILENAME')", "200", &upload, out, sizeof out);
    // The path's backslash is doubled once, before the value is inserted; the later identifier
    // step does not touch it again.
    EXPECT_EQ(std::string(out), "javascript:f('c:\\\\x0000000042')");
}

// Here a cut is reported by the result 0, though the text written up to the cut remains usable and
// terminated.
TEST_F(RedirectTest, ScriptUrlBeyondCapacityIsCut) {
    // The value the local file name token stands for in a script URL.
    const std::string fileName = "c:\\\\temp\\\\in%20coming\\\\my%20photo.jpg";
    const std::string tail = "');";
    // The upload-id token before it is searched after the cut and is still
    // replaced; the text cut off behind the file name is lost.
    const std::string middle(16383 - 14 - 19 - tail.size(), 'j');
    const std::string url = "!BRM_UPLOAD_ID" + middle + "!BRM_LOCAL_FILENAME" + tail;
    ASSERT_EQ(url.size(), 16383u);
    // The file name has 37 characters in place of the token's 19, so the text grows by 18 to
    // 16401. The cut takes the 3 characters of the tail and the last 15 of the file name.
    const std::string cut = ("!BRM_UPLOAD_ID" + middle + fileName + tail).substr(0, 16383);
    char out[SCRIPT_URL_SIZE];
    memset(out, 'Z', sizeof out);
    // The identifier is 4 characters shorter than its token, so the final text has 16379
    // characters and would fit. The result is still 0, because an earlier step lost text.
    EXPECT_EQ(ExpandScriptUrl(url.c_str(), "200", &upload, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "0000000042" + cut.substr(14));

    // A small buffer: the text is cut inside the value and nothing is written past it.
    char small[40];
    memset(small, 'Z', sizeof small);
    // The stated size is 32 of the 40 bytes, which leaves 31 characters: the 6 of "js:f('" and the
    // first 25 of the file name.
    EXPECT_EQ(ExpandScriptUrl("js:f('!BRM_LOCAL_FILENAME')", "200", &upload, small, 32), 0);
    EXPECT_EQ(std::string(small), ("js:f('" + fileName + "')").substr(0, 31));
    EXPECT_EQ(small[32], 'Z');

    // Exactly at capacity nothing is cut.
    const std::string lead(16383 - fileName.size(), 'k');
    EXPECT_EQ(ExpandScriptUrl((lead + "!BRM_LOCAL_FILENAME").c_str(), "200", &upload, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), lead + fileName);
}

// The text ends at the first CR or LF, and the result is still 1, since that end is not a cut for
// lack of room. Apart from spaces nothing is encoded: a tab, a "+" and an existing "%20" pass
// through.
TEST(EncodeSpaces, Rows) {
    struct Row {
        const char* in;
        const char* expected;
    };
    const Row rows[] = {
        {"", ""},
        {"a b", "a%20b"},
        {"  ", "%20%20"},
        {"my photo.jpg\r\nnext line", "my%20photo.jpg"},
        {"a\nb", "a"},
        {"a\rb", "a"},
        {"\r\n", ""},
        {"tab\there%20+", "tab\there%20+"},
        {"c:\\a b", "c:\\a%20b"},
    };
    for (const Row& row : rows) {
        char out[64];
        EXPECT_EQ(EncodeSpaces(row.in, out, sizeof out), 1) << row.in;
        EXPECT_STREQ(out, row.expected) << row.in;
    }
}

// Unlike EncodeSpaces this encoder goes on past a line end and encodes it. Characters that are
// harmless in a query value, such as "\", "/", ":" and "?", are left as they are to keep paths
// readable.
TEST(EncodeQueryValue, EveryByteDecodesBackExactly) {
    struct Row {
        const char* in;
        const char* expected;
    };
    const Row rows[] = {
        {"", ""},
        {"Q3 & Q4 #1", "Q3%20%26%20Q4%20%231"},
        {"a&b#c.txt", "a%26b%23c.txt"},
        {"%41+1=2", "%2541%2B1%3D2"},
        {"c:\\temp\\x y/z?q!~*'()[];:@$,", "c:\\temp\\x%20y/z?q!~*'()[];:@$,"},
        {"tab\there\r\nnext\x7F", "tab%09here%0D%0Anext%7F"},
        {"\xC3\xA9\xFF", "%C3%A9%FF"},
    };
    for (const Row& row : rows) {
        char out[64];
        EXPECT_EQ(EncodeQueryValue(row.in, out, sizeof out), 1) << row.in;
        EXPECT_STREQ(out, row.expected) << row.in;
    }
    // Every byte from 1 to 255, decoded as a URL decoder does, gives itself.
    std::string all;
    // Zero is left out because it ends the input string.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    // The worst case is three characters for each of the 255 bytes, and the terminator.
    char out[3 * 255 + 1];
    ASSERT_EQ(EncodeQueryValue(all.c_str(), out, sizeof out), 1);
    std::string decoded;
    for (const char* p = out; *p; ++p) {
        // A "+" would be read as a space by form decoders, "&" and "=" would be taken for
        // separators, and "#" would end the query, so none of them may appear unencoded.
        ASSERT_NE(*p, '+');
        ASSERT_NE(*p, '&');
        ASSERT_NE(*p, '#');
        ASSERT_NE(*p, '=');
        if (*p == '%') {
            decoded += static_cast<char>(std::stoi(std::string(p + 1, 2), nullptr, 16));
            // Skips the two hex digits; the loop's own step then passes the last of the three
            // characters.
            p += 2;
        } else {
            // What stands unencoded has to be printable ASCII, 0x21 to 0x7E. The cast keeps bytes
            // from 0x80 up from comparing as negative numbers.
            ASSERT_GT(static_cast<unsigned char>(*p), 0x20);
            ASSERT_LT(static_cast<unsigned char>(*p), 0x7F);
            decoded += *p;
        }
    }
    EXPECT_EQ(decoded, all);
}

// Nothing but backslashes changes. Spaces and line ends are kept, so cutting at a line end and
// encoding spaces are left to the other encoders.
TEST(DoubleBackslashes, Rows) {
    struct Row {
        const char* in;
        const char* expected;
    };
    const Row rows[] = {
        {"", ""}, {"c:\\temp\\x", "c:\\\\temp\\\\x"}, {"\\\\", "\\\\\\\\"}, {"a b\r\nc", "a b\r\nc"}, {"/x/y", "/x/y"},
    };
    for (const Row& row : rows) {
        char out[64];
        EXPECT_EQ(DoubleBackslashes(row.in, out, sizeof out), 1) << row.in;
        EXPECT_STREQ(out, row.expected) << row.in;
    }
}

TEST(Encoders, CutOnlyBeforeAWholeUnit) {
    struct Row {
        // The three encoders share this signature: text, buffer and its size, with 1 for a text
        // that fitted and 0 for one that was cut.
        int (*encoder)(const char*, char*, size_t);
        const char* in;
        size_t size;
        int fit;
        const char* expected;
    };
    // "a%20b" needs 6 bytes with its terminator. With 5 the "b" is lost, with 4 there would be
    // room for "a%2", so the whole escape is left out. In the same way "a\\" needs 4 bytes, and
    // with 3 neither of the two backslashes is written, since a single one would change the
    // meaning of what follows it.
    const Row rows[] = {
        {EncodeSpaces, "a b", 6, 1, "a%20b"},      {EncodeSpaces, "a b", 5, 0, "a%20"},
        {EncodeSpaces, "a b", 4, 0, "a"},          {EncodeSpaces, "a b", 1, 0, ""},
        {DoubleBackslashes, "a\\", 4, 1, "a\\\\"}, {DoubleBackslashes, "a\\", 3, 0, "a"},
        {EncodeQueryValue, "a&", 5, 1, "a%26"},    {EncodeQueryValue, "a&", 4, 0, "a"},
        {EncodeQueryValue, "a&", 3, 0, "a"},
    };
    for (const Row& row : rows) {
        char out[16];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(row.encoder(row.in, out, row.size), row.fit) << row.in << " in " << row.size;
        EXPECT_STREQ(out, row.expected) << row.in << " in " << row.size;
        // The first byte behind the stated size; a terminator placed one too far would overwrite
        // the fill here.
        EXPECT_EQ(out[row.size], 'Z') << "written past the capacity";
    }
}

}  // namespace
