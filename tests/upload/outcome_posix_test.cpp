// The outcome of an upload where the test needs what only POSIX systems
// offer: a file-size limit that cuts the copy, a scan program on PATH and
// the scripted mail peer over POSIX sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "notify/smtp_peer.h"
#include "upload/file_size_limit.h"
#include "upload/outcome_fixture.h"

namespace {

struct OutcomePosixTest : OutcomeTest {};

// The stages of ProcessUpload one by one, so that only the walk runs under
// a file size limit that makes the copy into the target file fall short.
TEST_F(OutcomePosixTest, ShortWriteIs970AndLeavesNoPartialFile) {
    gLogHostPath = prefix.Host("drive_c/temp/brimly.log");
    FakeSession session(MakeRequest(FileBody("big.bin", std::string(64 * 1024, 'w'))));
    gRealSupport = session.ecb()->ServerSupportFunction;
    session.ecb()->ServerSupportFunction = RecordingSupport;
    BeginUpload();
    FILE* spool = SpoolRequestBody(session.ecb());
    ASSERT_NE(spool, nullptr);
    PartResult result = ReadMultipartFormUnderSizeLimit(spool);
    ASSERT_EQ(result, PART_WRITE);
    ReportUploadOutcome(session.ecb(), result);
    CloseRequestFiles();
    DeleteFileA(gSettings.SpoolPath);
    FakeResponse resp = session.response();
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], LogLine("Unknown", "970", "Write disk error"));
    EXPECT_EQ(resp.redirectUrl, Redirected("http://host/violation.html", "970", "c:\\temp\\big.bin", ""));
    EXPECT_FALSE(gLogExistedAtRedirect);
    EXPECT_FALSE(FileExists(Target("big.bin")));
}

// After a stored file: the 200 line, then the scan's line, then the mail's,
// all naming TargetPath, all before the redirect to Ok with status 200.
TEST_F(OutcomePosixTest, ScanAndMailLinesFollowTheSuccess) {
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
        {"scan off, mail without recipient",
         "none",
         "SendMail=yes\n",
         {{"1314", "An error occurred while sending mail"}}},
        {"scan fails, mail without mail file",
         "c:\\tools\\missing.exe %s",
         "SendMail=yes\nMailHost=127.0.0.1\nMailTo=a@example.test\n",
         {scanFailed[0], {"1321", "An error occurred while sending mail"}}},
        {"scan started, mail sent",
         "true %s",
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

// A file of the attachment's name already beside the stored one (a
// visitor's upload of s.txt.uu) fails the mail with its code, is left as it
// was, and the upload stays a success.
TEST_F(OutcomePosixTest, ATakenAttachmentNameFailsTheMailNotTheUpload) {
    SmtpPeer peer{PeerScript{}};
    WriteFileBytes(Target("s.txt.uu"), "visitor's bytes");
    prefix.WriteIni("[Security]\nSendMail=yes\nMailHost=127.0.0.1\nMailPort=" + std::to_string(peer.port) +
                    "\nMailTo=a@example.test\nMailUUAttFile=yes\n");
    FakeResponse resp = WatchedUpload(MakeRequest(FileBody("s.txt", "S")));
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{LogLine("c:\\temp\\s.txt", "200", "Successful upload"),
                                        LogLine("c:\\temp\\s.txt", "1321", "An error occurred while sending mail")}));
    EXPECT_EQ(resp.redirectUrl, Redirected("http://host/ok.html", "200", "c:\\temp\\s.txt", "1"));
    EXPECT_EQ(ReadFileBytes(Target("s.txt")), "S");
    EXPECT_EQ(ReadFileBytes(Target("s.txt.uu")), "visitor's bytes");
    EXPECT_EQ(peer.connections, 0);
}

// A body without a file part: no scanner started on an empty argument, no
// attachment made from nothing; each skip has its line. A mail that never
// carries the file still goes.
TEST_F(OutcomePosixTest, WithoutAStoredFileNothingIsScannedOrAttached) {
    typedef std::vector<std::pair<std::string, std::string>> Lines;  // status, message
    const std::pair<std::string, std::string> scanSkipped = {"251", "Virus scanning skipped, no file stored"};
    const std::pair<std::string, std::string> mailSkipped = {"253", "Advise EMail not sent, no file to attach"};
    const std::string mailOn = "SendMail=yes\nMailHost=127.0.0.1\nMailPort=@PORT@\nMailTo=a@example.test\n";
    struct Row {
        const char* what;
        const char* scan;  // VirusScan
        std::string mail;  // the mail's keys; "@PORT@" stands for the peer's port
        Lines after;       // the lines after the 200 line, each naming "Unknown"
        bool mailed;
    };
    const Row rows[] = {
        {"scan on, mail off", "true %s", "SendMail=no\n", {scanSkipped}, false},
        {"scan off, mail with the attachment", "none", mailOn + "MailUUAttFile=yes\n", {mailSkipped}, false},
        {"scan on, mail with the attachment",
         "true %s",
         mailOn + "MailUUAttFile=yes\n",
         {scanSkipped, mailSkipped},
         false},
        {"scan off, mail of the mail file",
         "none",
         mailOn + "MailFile=c:\\temp\\mail.txt\n",
         {{"252", "Advise EMail successfully sent"}},
         true},
        {"scan off, mail of a missing mail file",
         "none",
         mailOn + "MailFile=c:\\temp\\missing.txt\n",
         {{"1321", "An error occurred while sending mail"}},
         false},
    };
    WriteFileBytes(Target("mail.txt"), "\nA form arrived.\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        std::filesystem::remove(".uu");
        SmtpPeer peer{PeerScript{}};
        std::string mail = row.mail;
        size_t at = mail.find("@PORT@");
        if (at != std::string::npos) mail.replace(at, 6, std::to_string(peer.port));
        prefix.WriteIni(std::string("[Security]\nVirusScan=") + row.scan + "\n" + mail);
        FakeResponse resp = WatchedUpload(MakeRequest(FieldPart("note", "no file") + "--AaB03x--\r\n"));
        std::vector<std::string> want = {LogLine("", "200", "Successful upload")};
        for (const auto& line : row.after) want.push_back(LogLine("Unknown", line.first, line.second));
        EXPECT_EQ(LogLines(), want);
        EXPECT_EQ(peer.connections, row.mailed ? 1 : 0);
        EXPECT_FALSE(FileExists(".uu")) << "an attachment file beside no file";
        EXPECT_EQ(resp.redirectUrl, "http://host/ok.html?s=200&f=&n=&note=no%20file");
    }
}

}  // namespace
