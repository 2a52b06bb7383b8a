// The outcome of an upload: status, message, URL, log lines and their
// order with the redirect, and the removal of an unfinished target file.
#include <sys/resource.h>

#include <csignal>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "notify/smtp_peer.h"
#include "upload/upload_fixture.h"

namespace {

// Whether the log held a line when the redirect was asked for.
std::string gLogHostPath;
std::string gLogAtRedirect;
bool gLogExistedAtRedirect = false;
BOOL(WINAPI* gRealSupport)(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) = nullptr;

BOOL WINAPI RecordingSupport(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD type) {
    gLogAtRedirect = ReadFileBytes(gLogHostPath);
    gLogExistedAtRedirect = FileExists(gLogHostPath);
    return gRealSupport(conn, request, buffer, size, type);
}

struct OutcomeTest : UploadTest {
    // Runs the upload with the redirect watched.
    FakeResponse WatchedUpload(const FakeRequest& req) {
        gLogHostPath = prefix.Host("drive_c/temp/brimly.log");
        FakeSession session(req);
        gRealSupport = session.ecb()->ServerSupportFunction;
        session.ecb()->ServerSupportFunction = RecordingSupport;
        ProcessUpload(session.ecb());
        CloseRequestFiles();
        DeleteFileA(gSettings.SpoolPath);
        return session.response();
    }
};

struct OutcomeCase {
    const char* name;
    std::string body;
    const char* status;
    const char* message;
    const char* url;
    const char* logTarget;  // nullptr: TargetPath
    const char* hostFile;   // the part's target file
    bool fileStays;
};

TEST_F(OutcomeTest, EveryRowOfTheTable) {
    const OutcomeCase cases[] = {
        {"stored", FileBody("a.txt", "A"), "200", "Successful upload", "http://host/ok.html", nullptr, "a.txt", true},
        {"exists", FileBody("old.txt", "new"), "940", "Target file already exist", "http://host/violation.html",
         nullptr, "old.txt", true},
        {"cannot create", FileBody("", "x"), "960", "Unable to create local file", "http://host/violation.html",
         "Unknown", nullptr, false},
        {"position", "\r\n" + FilePart("p.txt", "x"), "980", "File pointer position error",
         "http://host/violation.html", "Unknown", "p.txt", true},
        {"no boundary", FilePart("k.txt", "kept") + FilePart("n.txt", "no end"), "950", "Data file empty",
         "http://host/error.html", "Unknown", "n.txt", false},
        {"rejected", FileBody("r.exe", "x"), "975", "File extension rejected", "http://host/violation.html", nullptr,
         "r.exe", false},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        TextCopy(gSettings.RejectExt, ".exe");
        WriteFileBytes(Target("old.txt"), "old");
        FakeResponse resp = WatchedUpload(MakeRequest(c.body));
        std::string target = c.logTarget ? c.logTarget : gUpload.TargetPath;
        std::vector<std::string> lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], LogLine(target, c.status, c.message));
        std::string encodedPath = c.hostFile ? std::string("c:\\temp\\") + c.hostFile : "";
        if (std::string(c.name) == "cannot create") encodedPath = "c:\\temp\\";
        EXPECT_EQ(resp.redirectUrl, Redirected(c.url, c.status, encodedPath, gUpload.LocalFileSize));
        EXPECT_EQ(resp.redirectCalls, 1);
        // Success logs before the redirect; every failure redirects first.
        EXPECT_EQ(gLogExistedAtRedirect, std::string(c.status) == "200");
        if (c.hostFile) {
            EXPECT_EQ(FileExists(Target(c.hostFile)), c.fileStays);
        }
    }
    EXPECT_EQ(ReadFileBytes(Target("old.txt")), "old");
    EXPECT_EQ(ReadFileBytes(Target("k.txt")), "kept");
}

// The stages of ProcessUpload one by one, so that only the walk runs under
// a file size limit that makes the copy into the target file fall short.
TEST_F(OutcomeTest, ShortWriteIs970AndLeavesThePartialFile) {
    gLogHostPath = prefix.Host("drive_c/temp/brimly.log");
    FakeSession session(MakeRequest(FileBody("big.bin", std::string(64 * 1024, 'w'))));
    gRealSupport = session.ecb()->ServerSupportFunction;
    session.ecb()->ServerSupportFunction = RecordingSupport;
    BeginUpload();
    FILE* spool = SpoolRequestBody(session.ecb());
    ASSERT_NE(spool, nullptr);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved, low;
    getrlimit(RLIMIT_FSIZE, &saved);
    low = saved;
    low.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &low);
    PartResult result = ReadMultipartForm(spool);
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_EQ(result, 7);
    ReportUploadOutcome(session.ecb(), result);
    CloseRequestFiles();
    DeleteFileA(gSettings.SpoolPath);
    FakeResponse resp = session.response();
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], LogLine("Unknown", "970", "Write disk error"));
    EXPECT_EQ(resp.redirectUrl, Redirected("http://host/violation.html", "970", "c:\\temp\\big.bin", ""));
    EXPECT_FALSE(gLogExistedAtRedirect);
    EXPECT_TRUE(FileExists(Target("big.bin")));
}

// After a stored file: the 200 line, then the scan's line, then the mail's,
// all naming TargetPath, all before the redirect to Ok with status 200.
TEST_F(OutcomeTest, ScanAndMailLinesFollowTheSuccess) {
    typedef std::vector<std::pair<std::string, std::string>> Lines;  // status, message
    const Lines scanStarted = {{"250", "Virus scanning done"}};
    const Lines scanFailed = {{"991", "Unable to exec the virus scan command"}};
    struct Row {
        const char* what;
        const char* scan;  // VirusScan
        const char* mail;  // the mail's keys; "@PORT@" stands for the peer's port
        Lines after;       // the lines after the 200 line
    };
    const Row rows[] = {
        {"scan started, mail off", "true %s", "SendMail=no\n", scanStarted},
        {"scan fails, mail off", "c:\\tools\\missing.exe %s", "", scanFailed},
        {"scan off, mail without recipient", "none", "SendMail=yes\n",
         {{"1314", "An error occurred while sending mail"}}},
        {"scan fails, mail without mail file", "c:\\tools\\missing.exe %s",
         "SendMail=yes\nMailHost=127.0.0.1\nMailTo=a@example.test\n",
         {scanFailed[0], {"1321", "An error occurred while sending mail"}}},
        {"scan started, mail sent", "true %s",
         "SendMail=yes\nMailHost=127.0.0.1\nMailPort=@PORT@\nMailTo=a@example.test\nMailUUAttFile=yes\n",
         {scanStarted[0], {"252", "Advise EMail successfully sent"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        std::filesystem::remove(Target("s.txt"));
        SmtpPeer peer{PeerScript{}};
        std::string mail = row.mail;
        size_t at = mail.find("@PORT@");
        if (at != std::string::npos) mail.replace(at, 6, std::to_string(peer.port));
        prefix.WriteIni(std::string("[Security]\nVirusScan=") + row.scan + "\n" + mail);
        FakeResponse resp = WatchedUpload(MakeRequest(FileBody("s.txt", "S")));
        std::vector<std::string> want = {LogLine("c:\\temp\\s.txt", "200", "Successful upload")};
        for (const auto& line : row.after) want.push_back(LogLine("c:\\temp\\s.txt", line.first, line.second));
        EXPECT_EQ(LogLines(), want);
        EXPECT_EQ(gLogAtRedirect, ReadFileBytes(prefix.Host("drive_c/temp/brimly.log")))
            << "every line before the redirect";
        EXPECT_EQ(resp.redirectUrl, Redirected("http://host/ok.html", "200", "c:\\temp\\s.txt", "1"));
    }
}

TEST_F(OutcomeTest, EmptySpoolIsUnexpectedInternalError) {
    FakeRequest req = MakeRequest("", Feed::Reads);
    req.totalBytes = 10;
    FakeResponse resp = WatchedUpload(req);
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0], LogLine("Unknown", "999", "Unexpected internal error"));
    EXPECT_EQ(resp.redirectUrl, "http://host/error.html?s=999&f=&n=");
    EXPECT_FALSE(gLogExistedAtRedirect);
}

TEST_F(OutcomeTest, ScriptOkUrlIsExpanded) {
    TextCopy(gSettings.Ok, "JavaScript:done('!BRM_LOCAL_FILENAME','!BRM_UPLOAD_STATUS')");
    FakeResponse resp = WatchedUpload(MakeRequest(FileBody("a b.txt", "A")));
    EXPECT_EQ(resp.redirectUrl, "JavaScript:done('c:\\\\temp\\\\a%20b.txt','200')");
    EXPECT_STREQ(gSettings.Ok, resp.redirectUrl.c_str());
}

TEST_F(OutcomeTest, NonScriptUrlsStayAsLoaded) {
    for (const char* url : {"java script:x('!BRM_UPLOAD_STATUS')", " javascript:x('!BRM_UPLOAD_STATUS')"}) {
        TextCopy(gSettings.Ok, url);
        FakeResponse resp = WatchedUpload(MakeRequest(FileBody(std::string("f") + url[0] + ".txt", "A")));
        EXPECT_EQ(resp.redirectUrl.substr(0, strlen(url)), url);
    }
}

TEST_F(OutcomeTest, ScanAndMailOffWriteExactlyOneLine) {
    FakeResponse resp = WatchedUpload(MakeRequest(FieldPart("a", "1") + "--AaB03x--\r\n"));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], LogLine("", "200", "Successful upload"));
    EXPECT_EQ(resp.redirectUrl, "http://host/ok.html?s=200&f=&n=&a=1");
}

TEST_F(OutcomeTest, TwoFilesLogTheSecond) {
    FakeResponse resp = WatchedUpload(MakeRequest(FilePart("a.txt", "A") + FilePart("b.txt", "BB") + "--AaB03x--\r\n"));
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0], LogLine("c:\\temp\\b.txt", "200", "Successful upload"));
    EXPECT_EQ(resp.redirectUrl, "http://host/ok.html?s=200&f=c:\\temp\\b.txt&n=2");
}

TEST_F(OutcomeTest, UnwritableLogLeavesTheUploadUnaffected) {
    TextCopy(gSettings.LogFile, "c:\\no such dir\\brimly.log");
    FakeResponse resp = WatchedUpload(MakeRequest(FileBody("a.txt", "A")));
    EXPECT_EQ(resp.redirectUrl, "http://host/ok.html?s=200&f=c:\\temp\\a.txt&n=1");
    EXPECT_EQ(ReadFileBytes(Target("a.txt")), "A");
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/no such dir")));
}

TEST_F(OutcomeTest, EveryLineOfOneUploadCarriesItsIdentifier) {
    TextCopy(gSettings.SpoolPath, "c:\\missing/Dump.brm");
    WatchedUpload(MakeRequest("x"));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_NE(line.find(std::string(" - ") + gUpload.UploadId + " - "), std::string::npos);
}

}  // namespace
