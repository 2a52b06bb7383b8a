// Whole requests through the entry points: version, routing, error pages,
// the end of every request and the request lock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isapi.h"
#include "server/page_golden.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"

namespace {

// Drives whole requests through the extension's exported functions and judges them by what a
// server would see: the bytes written, the redirect, the returned code and the files left on disk.
// Most tests write an INI file into the fixture's prefix, fill a FakeRequest and inspect the
// response that RunRequest gives back. Settings and the environment outlive a request within the
// process, so several tests send two requests in a row and check that nothing carries over. The
// last test bypasses the fake server and builds its own control blocks, because it needs callbacks
// that can hold one request open while another thread enters.
const char kDumpTitle[] = " <TITLE>Brimly Extension - Dump Page -</TITLE>\n";
const char kAboutTitle[] = " <TITLE>Brimly Extension - About -</TITLE>\n";
const char k602Title[] = "<TITLE>Brimly - Error 602 -</TITLE>\n";

TEST(GetExtensionVersion, ReportsIsapi20AndTheDescription) {
    HSE_VERSION_INFO info;
    // Filled with 'Z' rather than zero, so a field left unset or a description without its
    // terminator shows up in the comparisons below.
    memset(&info, 'Z', sizeof info);
    EXPECT_EQ(GetExtensionVersion(&info), TRUE);
    EXPECT_EQ(info.dwExtensionVersion, 0x20000u);
    EXPECT_STREQ(info.lpszExtensionDesc, "Brimly ISAPI Extension Form-Based Upload");
}

class EntryTest : public ::testing::Test {
  protected:
    // The environment belongs to the process, and one test sets SCRIPT_NAME in it. Clearing it
    // before and after keeps that value, or one inherited from the shell, from supplying a script
    // name to tests that need it absent.
    void SetUp() override { unsetenv("SCRIPT_NAME"); }
    void TearDown() override { unsetenv("SCRIPT_NAME"); }

    // Which answer a response is: a page by its title, else the upload engine's.
    static std::string AnswerOf(const FakeResponse& r) {
        // The known titles are tried before the bare tag, which they contain too. "upload" is the
        // fallback for a response without a title, even an empty one, so a test that must be sure
        // of the upload engine also checks the redirect.
        if (r.written.find(kDumpTitle) != std::string::npos) return "dump";
        if (r.written.find(kAboutTitle) != std::string::npos) return "about";
        if (r.written.find(k602Title) != std::string::npos) return "602";
        if (r.written.find("<TITLE>") != std::string::npos) return "other page";
        return "upload";
    }

    std::string SpoolFile() const { return prefix.Host("drive_c/temp/Dump.brm"); }

    TestPrefix prefix;
};

TEST_F(EntryTest, RoutesOnThePathInformationIgnoringCase) {
    struct Row {
        const char* pathInfo;
        const char* answer;
    };
    // The whole path has to match, apart from case: a trailing slash, an added letter, a space on
    // either side or a missing leading slash sends the request to the upload engine.
    const Row rows[] = {
        {"/dump", "dump"},    {"/DUMP", "dump"},     {"/DuMp", "dump"},  {"/dump/", "upload"}, {"/dumpx", "upload"},
        {"/dump ", "upload"}, {" /dump", "upload"},  {"dump", "upload"}, {"/about", "about"},  {"/About", "about"},
        {"/ABOUT", "about"},  {"/about/", "upload"}, {"", "upload"},     {"/", "upload"},      {"/upload", "upload"},
    };
    // Without this setting the "/dump" rows would be answered by the 602 page instead.
    prefix.WriteIni("[Brimly]\nEnableDump=1\n");
    for (const Row& row : rows) {
        FakeRequest req;
        req.pathInfo = row.pathInfo;
        FakeResponse r = RunRequest(req);
        EXPECT_EQ(AnswerOf(r), row.answer) << "'" << row.pathInfo << "'";
        EXPECT_EQ(r.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS)) << row.pathInfo;
        EXPECT_EQ(r.httpStatus, 200u) << row.pathInfo;
        EXPECT_FALSE(FileExists(SpoolFile())) << "spool file left behind after '" << row.pathInfo << "'";
    }
}

TEST_F(EntryTest, UploadRouteWithoutBodyIsAnsweredByTheUploadEngine) {
    FakeRequest req;
    req.method = "GET";
    req.contentType = "";
    FakeResponse r = RunRequest(req);
    // A request without a body ends with status 920, whose row redirects to the Error URL. The
    // redirect is therefore what proves that the upload engine answered.
    EXPECT_TRUE(r.redirected);
    EXPECT_EQ(r.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    EXPECT_FALSE(FileExists(SpoolFile()));
}

TEST_F(EntryTest, OnlyEnableDumpOfExactlyOneShowsTheDumpPage) {
    struct Row {
        const char* ini;
        const char* answer;
    };
    // The value is compared as text. "01" would pass if it were read as a number and "100" if only
    // its first character counted, and both must give 602. The last two rows leave the key out, so
    // the default is off as well.
    const Row rows[] = {
        {"[Brimly]\nEnableDump=1\n", "dump"},      {"[Brimly]\nEnableDump=0\n", "602"},
        {"[Brimly]\nEnableDump=\n", "602"},        {"[Brimly]\nEnableDump=01\n", "602"},
        {"[Brimly]\nEnableDump=yes\n", "602"},     {"[Brimly]\nEnableDump=100\n", "602"},
        {"[Brimly]\nTargetDir=c:\\temp\n", "602"}, {"", "602"},
    };
    for (const Row& row : rows) {
        prefix.WriteIni(row.ini);
        FakeRequest req;
        req.pathInfo = "/dump";
        FakeResponse r = RunRequest(req);
        EXPECT_EQ(AnswerOf(r), row.answer) << row.ini;
        EXPECT_EQ(r.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    }
}

TEST_F(EntryTest, DisabledDumpIsTheGolden602Page) {
    // No INI file is written here, so this is the answer under default settings. 602 is the page's
    // own error number; the HTTP status stays 200.
    FakeRequest req;
    req.pathInfo = "/dump";
    FakeResponse r = RunRequest(req);
    EXPECT_EQ(r.written, HTML_HEAD + GoldenPage("error_602.html"));
    EXPECT_EQ(r.httpStatus, 200u);
}

TEST_F(EntryTest, NoScriptNameAnywhereIsTheGolden601Page) {
    // One path for each route: all three must end in the same page, so the script name is required
    // before the path is looked at.
    for (const char* path : {"", "/about", "/dump"}) {
        FakeRequest req;
        req.pathInfo = path;
        req.variables.erase("SCRIPT_NAME");
        FakeResponse r = RunRequest(req);
        EXPECT_EQ(r.written, HTML_HEAD + GoldenPage("error_601_no_script.html")) << path;
        EXPECT_FALSE(r.redirected);
        EXPECT_EQ(r.httpStatus, 200u);
        EXPECT_EQ(r.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    }
}

// An INI file that exists but cannot be read whole gives no defaults: a
// lost RejectExt would let any file in. Only a missing file means defaults.
TEST_F(EntryTest, UnreadableInitializationFileIsTheGolden603Page) {
    const std::string settings = "[Security]\nRejectExt=.exe\n[Brimly]\nEnableDump=1\n";
    // Valid settings come first, so a reader that merely stopped at a limit would still find them.
    // The text is 48 + 4194304 + 1 = 4194353 bytes, just above 4 MiB.
    const std::string oversized = settings + std::string(4 << 20, ';') + "\n";
    const struct {
        const char* name;
        bool directory;  // the INI's path names a directory
        std::string text;
    } rows[] = {
        {"larger than 4 MiB", false, oversized},
        {"a directory", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // remove_all takes a file, a directory or nothing at all. The first row leaves a file at
        // this path, on which create_directory would fail in the second.
        std::filesystem::remove_all(prefix.IniPath());
        if (row.directory) {
            std::filesystem::create_directory(prefix.IniPath());
        } else {
            prefix.WriteIni(row.text);
        }
        for (const char* path : {"", "/dump", "/about"}) {
            FakeRequest req;
            req.pathInfo = path;
            req.body =
                "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.exe\"\r\n\r\nMZ\r\n"
                "--AaB03x--\r\n";
            FakeResponse r = RunRequest(req);
            EXPECT_EQ(r.written, HTML_HEAD + GoldenPage("error_603.html")) << path;
            EXPECT_FALSE(r.redirected) << path;
            EXPECT_EQ(r.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS));
            EXPECT_TRUE(r.readSizes.empty()) << path;
            // The default target directory is c:\temp, so an upload that fell back to defaults
            // would leave its file here.
            EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/a.exe"))) << path;
            EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/brimly.log"))) << path;
        }
    }
    // With the file readable again, the same upload is refused by its extension.
    std::filesystem::remove_all(prefix.IniPath());
    prefix.WriteIni(settings);
    FakeRequest req;
    req.body = "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.exe\"\r\n\r\nMZ\r\n--AaB03x--\r\n";
    // A rejected extension is status 975, which goes to the Violation URL. These settings have no
    // [Redirection] section, so the URL is the default one.
    EXPECT_NE(RunRequest(req).redirectUrl.find("brimly/error.html"), std::string::npos);
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/a.exe")));
}

TEST_F(EntryTest, RequestWithoutSettingsDeletesNoStaleSpoolPath) {
    FakeRequest about;
    about.pathInfo = "/about";
    RunRequest(about);  // loads settings, so the process has had a SpoolPath
    // Planted after the first request, whose own cleanup could otherwise have removed it. The next
    // request fails before it has settings, so a deletion now could only come from a path left
    // over from the first.
    WriteFileBytes(SpoolFile(), "someone's file");
    FakeRequest broken;
    broken.variables.erase("SCRIPT_NAME");
    RunRequest(broken);
    EXPECT_TRUE(FileExists(SpoolFile()));
}

TEST_F(EntryTest, ScriptNameFromTheEnvironmentFindsTheSettings) {
    // Configured dump page, reached with SCRIPT_NAME from the process
    // environment only, so the page has no about link.
    prefix.WriteIni(
        "[Brimly]\nEnableDump=1\nLogFile=c:\\logs\\up & down.log\nPrefix=web\n"
        "[Redirection]\nOk=http://intranet/done.html?a=1&b=2\nError=javascript:alert(\"!BRM_UPLOAD_STATUS\")\n"
        "Violation=http://intranet/denied.html\n[Security]\nMaxFiles=0050\n");
    setenv("SCRIPT_NAME", "/scripts/brimly.dll", 1);
    FakeRequest req;
    req.pathInfo = "/dump";
    req.queryString = "!brm_target_subdirectory=incoming&x=1";
    // Assigning the map replaces the defaults, SCRIPT_NAME included, which leaves the environment
    // as its only source. The markup in the user agent tests how the page prints a client's text.
    req.variables = {{"HTTP_USER_AGENT", "<script>alert(\"x\")</script>"}};
    FakeResponse r = RunRequest(req);
    // Stops the test here on a mismatch, since the substr below throws when the response is
    // shorter than the header.
    ASSERT_EQ(r.written.substr(0, strlen(HTML_HEAD)), HTML_HEAD);
    EXPECT_EQ(WithOsLineMarked(r.written.substr(strlen(HTML_HEAD))), GoldenPage("dump_configured.html"));
    EXPECT_EQ(r.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS));
}

TEST_F(EntryTest, TargetSubdirectoryDoesNotReachTheNextRequest) {
    prefix.WriteIni("[Brimly]\nEnableDump=1\n");
    FakeRequest first;
    first.pathInfo = "/dump";
    first.queryString = "!BRM_TARGET_SUBDIRECTORY=one";
    // Shows that the subdirectory took effect; otherwise the second check would pass without
    // proving anything. The closing tag in each search text keeps "c:\temp" from matching
    // "c:\temp\one".
    EXPECT_NE(RunRequest(first).written.find("<LI>Upload Target Directory: c:\\temp\\one<BR>\n"), std::string::npos);
    FakeRequest second;
    second.pathInfo = "/dump";
    EXPECT_NE(RunRequest(second).written.find("<LI>Upload Target Directory: c:\\temp<BR>\n"), std::string::npos);
}

// Two requests on two threads. The first holds its request open inside a
// server callback until the second thread is about to enter; every callback
// of both is recorded, and the records of the two must not interleave.
struct Recorder {
    // Guards every other member while the two threads run. The test reads events without it only
    // after joining both.
    std::mutex m;
    // Serves both waits. Each has its own flag as predicate, so a wakeup that comes early or
    // without cause does no harm.
    std::condition_variable cv;
    bool secondStarting = false;
    bool firstHeld = false;
    std::vector<int> events;  // which request made each callback
};

// Passed as ConnID, so a callback knows which request it serves. The Recorder is shared and not
// owned, and must outlive both threads.
struct TwoThreadConn {
    int who;
    Recorder* rec;
};

BOOL WINAPI RecordingGetServerVariable(HCONN h, LPSTR name, LPVOID buffer, LPDWORD size) {
    TwoThreadConn* c = static_cast<TwoThreadConn*>(h);
    bool held = false;
    {
        std::unique_lock<std::mutex> lock(c->rec->m);
        c->rec->events.push_back(c->who);
        // Only the first lookup of request 1 is held; its later ones pass straight through.
        if (c->who == 1 && !c->rec->firstHeld) {
            held = true;
            c->rec->firstHeld = true;
            c->rec->cv.notify_all();
            // Waiting releases the mutex, so the second thread can set its flag. It does so before
            // it calls the extension, so this wait ends even though the request lock then keeps
            // that thread out.
            c->rec->cv.wait(lock, [c] { return c->rec->secondStarting; });
        }
    }
    if (held) {
        // Give the second thread every chance to run into the extension.
        for (int i = 0; i < 200; i++) std::this_thread::yield();
        // Slept with the mutex released. If it were still held, a callback of request 2 would
        // block on it instead of being recorded in between, and the missing request lock would go
        // unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (strcmp(name, "SCRIPT_NAME") != 0) return FALSE;
    const char value[] = "/scripts/brimly.dll";
    // The size counts the terminator: 19 characters and the null make 20 bytes.
    if (*size < sizeof value) return FALSE;
    memcpy(buffer, value, sizeof value);
    *size = sizeof value;
    return TRUE;
}

// Records the call and drops the text. The size is left as it came, which reports every byte as
// written.
BOOL WINAPI RecordingWriteClient(HCONN h, LPVOID, LPDWORD, DWORD) {
    TwoThreadConn* c = static_cast<TwoThreadConn*>(h);
    std::lock_guard<std::mutex> lock(c->rec->m);
    c->rec->events.push_back(c->who);
    return TRUE;
}

BOOL WINAPI NoReadClient(HCONN, LPVOID, LPDWORD size) {
    *size = 0;
    return TRUE;
}

BOOL WINAPI NoSupportFunction(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) { return FALSE; }

void FillAboutRequest(EXTENSION_CONTROL_BLOCK* ecb, TwoThreadConn* conn, char* pathInfo, char* empty) {
    // Zeroing also sets the body's lengths to 0 and its pointer to null. The block keeps the
    // pointers it is given, so the strings and the connection must live until the request returns.
    memset(ecb, 0, sizeof *ecb);
    ecb->cbSize = sizeof *ecb;
    ecb->ConnID = conn;
    ecb->lpszMethod = empty;
    ecb->lpszQueryString = empty;
    ecb->lpszPathInfo = pathInfo;
    ecb->lpszPathTranslated = empty;
    ecb->lpszContentType = empty;
    ecb->GetServerVariable = RecordingGetServerVariable;
    ecb->WriteClient = RecordingWriteClient;
    ecb->ReadClient = NoReadClient;
    ecb->ServerSupportFunction = NoSupportFunction;
}

TEST_F(EntryTest, TwoRequestsOnTwoThreadsAreHandledOneAfterTheOther) {
    Recorder rec;
    TwoThreadConn conn1{1, &rec}, conn2{2, &rec};
    char path1[] = "/about", path2[] = "/about", empty1[] = "", empty2[] = "";
    EXTENSION_CONTROL_BLOCK ecb1, ecb2;
    FillAboutRequest(&ecb1, &conn1, path1, empty1);
    FillAboutRequest(&ecb2, &conn2, path2, empty2);
    DWORD result1 = 0, result2 = 0;

    std::thread first([&] { result1 = HttpExtensionProc(&ecb1); });
    {
        std::unique_lock<std::mutex> lock(rec.m);
        // The second thread starts only once request 1 is inside a callback, so the record is sure
        // to begin with a 1.
        rec.cv.wait(lock, [&] { return rec.firstHeld; });
    }
    std::thread second([&] {
        {
            std::lock_guard<std::mutex> lock(rec.m);
            rec.secondStarting = true;
            rec.cv.notify_all();
        }
        result2 = HttpExtensionProc(&ecb2);
    });
    first.join();
    second.join();

    EXPECT_EQ(result1, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    EXPECT_EQ(result2, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    ASSERT_FALSE(rec.events.empty());
    // Ends as the number of callbacks request 1 made before the first one of request 2: for 1, 1,
    // 1, 2, 2, 2 it is 3.
    size_t firstOfSecond = 0;
    while (firstOfSecond < rec.events.size() && rec.events[firstOfSecond] == 1) firstOfSecond++;
    for (size_t i = firstOfSecond; i < rec.events.size(); i++) {
        EXPECT_EQ(rec.events[i], 2) << "request 1 made a callback after request 2 had begun, at " << i;
    }
    // With three callbacks each, 3 * 2 equals the six recorded. If request 2 had made none, the
    // index would equal the size and its double would not match.
    EXPECT_EQ(firstOfSecond * 2, rec.events.size()) << "both requests make the same callbacks";
}

}  // namespace
