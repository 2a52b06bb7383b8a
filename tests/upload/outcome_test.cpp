// The outcome of an upload: status, message, URL, log lines and their
// order with the redirect, and the removal of an unfinished target file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/profile.h"
#include "settings/settings.h"
#include "upload/outcome_fixture.h"

namespace {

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
         "http://host/violation.html", "Unknown", "p.txt", false},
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
        // The refused name is the header line's CR LF, where a value filled in ends.
        if (std::string(c.name) == "cannot create") encodedPath = "c:\\temp\\";
        EXPECT_EQ(resp.redirectUrl, Redirected(c.url, c.status, encodedPath, gUpload.LocalFileSize));
        EXPECT_EQ(resp.redirectCalls, 1);
        EXPECT_EQ(resp.logData, c.status);
        // Success logs before the redirect; every failure redirects first.
        EXPECT_EQ(gLogExistedAtRedirect, std::string(c.status) == "200");
        if (c.hostFile) {
            EXPECT_EQ(FileExists(Target(c.hostFile)), c.fileStays);
        }
    }
    EXPECT_EQ(ReadFileBytes(Target("old.txt")), "old");
    EXPECT_EQ(ReadFileBytes(Target("k.txt")), "kept");
}

// Past MaxFiles file parts the upload ends with 985 at the Violation URL:
// the files before the cap are stored, none after it is named, counted or
// stored. 0 is no cap.
// The name of the i-th file part of the MaxFiles test.
std::string PartName(int i) {
    std::string name = "f";
    name += std::to_string(i);
    name += ".txt";
    return name;
}

TEST_F(OutcomeTest, FilePartsPastMaxFilesAre985) {
    std::string fiveFiles;
    for (int i = 1; i <= 5; ++i) fiveFiles += FilePart(PartName(i), std::to_string(i));
    fiveFiles += FieldPart("after", "x") + "--AaB03x--\r\n";
    const struct {
        uint64_t maxFiles;
        int stored;
        const char* status;
    } rows[] = {{3, 3, "985"}, {5, 5, "200"}, {0, 5, "200"}, {1, 1, "985"}};
    for (const auto& row : rows) {
        SCOPED_TRACE("MaxFiles " + std::to_string(row.maxFiles));
        std::filesystem::remove_all(prefix.Host("drive_c/temp"));
        std::filesystem::create_directories(prefix.Host("drive_c/temp"));
        prefix.WriteIni("[Internal]\nCounter=0\n");
        gSettings.MaxFiles = row.maxFiles;
        FakeResponse resp = WatchedUpload(MakeRequest(fiveFiles));
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(FileExists(Target(PartName(i))), i <= row.stored) << i;
        }
        std::vector<std::string> lines = LogLines();
        ASSERT_FALSE(lines.empty());
        char counter[16];
        GetPrivateProfileStringA("Internal", "Counter", "", counter, sizeof counter, prefix.IniPath().c_str());
        EXPECT_EQ(std::string(counter), std::to_string(row.stored));
        if (std::string(row.status) == "200") {
            EXPECT_EQ(lines[0], LogLine("c:\\temp\\f5.txt", "200", "Successful upload"));
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], LogLine("Unknown", "985", "Too many files in the upload"));
        std::string last = std::string("c:\\temp\\") + PartName(row.stored);
        EXPECT_EQ(resp.redirectUrl, Redirected("http://host/violation.html", "985", last, "1"));
        EXPECT_FALSE(gLogExistedAtRedirect);
    }
}

TEST_F(OutcomeTest, EmptySpoolIsUnexpectedInternalError) {
    FakeRequest req = MakeRequest("", Feed::Reads);
    req.totalBytes = 0xFFFFFFFFu;  // a body of unknown length that ends at once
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
    for (const std::string& line : lines)
        EXPECT_NE(line.find(std::string(" - ") + gUpload.UploadId + " - "), std::string::npos);
}

// The settings of this request were read, then the INI file became
// unreadable: whether the scan is on cannot be known, and the log says
// that no scan ran instead of saying nothing. The upload stays a success.
TEST_F(OutcomeTest, AnUnreadableIniFileGivesTheScansFailureLine) {
    const struct {
        const char* what;
        bool directory;  // else a file above the 4 MiB the settings may have
        std::string body;
        const char* target;
    } rows[] = {
        {"a directory, a file stored", true, FileBody("u.txt", "U"), "c:\\temp\\u.txt"},
        {"too large, a file stored", false, FileBody("v.txt", "V"), "c:\\temp\\v.txt"},
        {"too large, no file", false, FieldPart("a", "1") + "--AaB03x--\r\n", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(prefix.IniPath());
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        if (row.directory) {
            std::filesystem::create_directory(prefix.IniPath());
        } else {
            prefix.WriteIni("[Security]\nVirusScan=none\n;" + std::string(4u << 20, 'x') + "\n");
        }
        FakeResponse resp = WatchedUpload(MakeRequest(row.body));
        const std::string target = row.target ? row.target : "";
        EXPECT_EQ(LogLines(),
                  (std::vector<std::string>{
                      LogLine(target, "200", "Successful upload"),
                      LogLine(row.target ? row.target : "Unknown", "991", "Unable to exec the virus scan command"),
                  }));
        EXPECT_EQ(resp.redirectUrl.substr(0, 26), "http://host/ok.html?s=200&");
    }
}

// The settings of this request were read from the INI file, then it was
// deleted: the counter makes it anew with nothing but its own key, and
// the scan's keys would take their defaults, the scan off among them. The
// log says that no scan ran, as for a file that cannot be read; a file
// that still holds the settings scans as it says.
TEST_F(OutcomeTest, AnIniFileDeletedAfterTheSettingsGivesTheScansFailureLine) {
    const std::string ini =
        "[Redirection]\nOk=http://host/ok.html\nError=http://host/error.html\nViolation=http://host/violation.html\n"
        "[Security]\nVirusScan=none\n";
    const struct {
        const char* what;
        bool deleted;
    } rows[] = {
        {"deleted", true},
        {"kept", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        prefix.WriteIni(ini);
        ASSERT_EQ(LoadSettings(), 1);
        if (row.deleted) std::filesystem::remove(prefix.IniPath());
        FakeResponse resp = WatchedUpload(MakeRequest(FileBody("d.txt", "D")));
        std::vector<std::string> expected = {LogLine("c:\\temp\\d.txt", "200", "Successful upload")};
        if (row.deleted) expected.push_back(LogLine("c:\\temp\\d.txt", "991", "Unable to exec the virus scan command"));
        EXPECT_EQ(LogLines(), expected);
        EXPECT_EQ(resp.redirectUrl.substr(0, 26), "http://host/ok.html?s=200&");
        EXPECT_NE(ReadFileBytes(prefix.IniPath()).find("Counter="), std::string::npos);
        std::filesystem::remove(Target("d.txt"));
    }
}

}  // namespace
