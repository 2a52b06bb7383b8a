// Whole requests on Windows where its file system and INI calls answer
// differently from the other platform: file names match in any case, the
// log is a CR LF text file, the counter goes through the system's INI calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records.h"
#include "settings/counter.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"
#include "text.h"

namespace {

// A multipart body with one file part per name, each holding data.
std::string BodyWithFiles(const std::string& first, const std::string& second) {
    std::string body;
    const std::string parts[][2] = {{first, "first data"}, {second, "second data"}};
    for (const auto& part : parts) {
        body += "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + part[0] +
                "\"\r\nContent-Type: text/plain\r\n\r\n" + part[1] + "\r\n";
    }
    return body + "--AaB03x--\r\n";
}

class Win32RequestTest : public ::testing::Test {
  protected:
    FakeResponse Upload(const std::string& body) {
        FakeRequest req;
        req.pathInfo = "/upload";
        req.body = body;
        return RunRequest(req);
    }
    std::string Log() const { return ReadFileBytes(prefix.Host("drive_c/temp/brimly.log")); }
    TestPrefix prefix;
};

TEST_F(Win32RequestTest, NamesThatDifferOnlyInCaseAreTheSameFile) {
    struct Row {
        const char* first;
        const char* second;
        bool secondStored;  // on Windows only when the names differ in more than case
    };
    const Row rows[] = {
        {"Report.txt", "REPORT.TXT", false},
        {"a.txt", "A.txt", false},
        {"a.txt", "b.txt", true},
    };
    for (const Row& row : rows) {
        TestPrefix each;
        FakeResponse r = Upload(BodyWithFiles(row.first, row.second));
        EXPECT_TRUE(r.redirected) << row.second;
        EXPECT_EQ(ReadFileBytes(each.Host(std::string("drive_c/temp/") + row.first)), "first data") << row.second;
        std::string log = ReadFileBytes(each.Host("drive_c/temp/brimly.log"));
        EXPECT_EQ(log.find(" - 940 - ") != std::string::npos, !row.secondStored) << log;
        if (row.secondStored) {
            EXPECT_EQ(ReadFileBytes(each.Host(std::string("drive_c/temp/") + row.second)), "second data");
        }
    }
}

// Windows gives a stored file a short name of its own making too, whose
// extension a server that maps short names goes by: one that RejectExt
// refuses is 975 and leaves no file, also where the long name's extension
// passes (x.a+p is also X~....A_P).
TEST_F(Win32RequestTest, AFileWhoseShortNameIsRefusedDoesNotStay) {
    // The file system here does make short names, with "+" as "_".
    const std::string probe = prefix.Host("drive_c/temp/probe.a+p");
    WriteFileBytes(probe, "p");
    WIN32_FIND_DATAA entry;
    HANDLE found = FindFirstFileA(probe.c_str(), &entry);
    ASSERT_NE(found, INVALID_HANDLE_VALUE) << probe << ": error " << GetLastError();
    FindClose(found);
    std::string shortName = entry.cAlternateFileName;
    ASSERT_GT(shortName.size(), 4u);
    ASSERT_EQ(shortName.substr(shortName.size() - 4), ".A_P") << shortName;
    DeleteFileA(probe.c_str());

    prefix.WriteIni("[Security]\r\nRejectExt=.a_p.asp\r\n");
    struct Row {
        const char* name;
        const char* status;  // of the part's log line
    };
    const Row rows[] = {
        {"x.a+p", "975"},               // the short name's extension alone is refused
        {"evilextension.aspx", "975"},  // the long one's first three characters are
        {"longname.a+q", "200"},
        {"x.txt", "200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeleteFileA(prefix.Host("drive_c/temp/brimly.log").c_str());
        FakeRequest req;
        req.pathInfo = "/upload";
        req.body = "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + std::string(row.name) +
                   "\"\r\n\r\ndata\r\n--AaB03x--\r\n";
        FakeResponse r = RunRequest(req);
        EXPECT_TRUE(r.redirected);
        EXPECT_NE(Log().find(std::string(" - ") + row.status + " - "), std::string::npos) << Log();
        std::string stored = prefix.Host(std::string("drive_c/temp/") + row.name);
        EXPECT_EQ(GetFileAttributesA(stored.c_str()) != INVALID_FILE_ATTRIBUTES, std::string(row.status) == "200");
    }
}

TEST_F(Win32RequestTest, TheLogIsACrLfTextFile) {
    Upload(BodyWithFiles("a.txt", "b.txt"));
    Upload(BodyWithFiles("a.txt", "c.txt"));
    std::string log = Log();
    size_t lines = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] != '\n') continue;
        ++lines;
        EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "bare LF at " << i;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

class Win32CounterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&gSettings, 0, sizeof gSettings);
        TextCopy(gSettings.InitFilePath, "C:\\windows\\brimly.ini");
    }
    TestPrefix prefix;
};

TEST_F(Win32CounterTest, CountsThroughTheSystemsIniCalls) {
    prefix.WriteIni("[Brimly]\r\nPrefix=up\r\n[Internal]\r\nCounter=41\r\n");
    EXPECT_EQ(NextFileCounter(), 42);
    EXPECT_EQ(NextFileCounter(), 43);
    std::string ini = ReadFileBytes(prefix.IniPath());
    EXPECT_NE(ini.find("Counter=43\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[Brimly]\r\nPrefix=up\r\n"), std::string::npos) << ini;
}

TEST_F(Win32CounterTest, AnUnwritableFileGivesTheSameValueAgain) {
    ASSERT_TRUE(CreateDirectoryA(prefix.IniPath().c_str(), nullptr));
    EXPECT_EQ(NextFileCounter(), 1);
    EXPECT_EQ(NextFileCounter(), 1);
}

}  // namespace
