// Shared set-up of the upload tests: a fresh prefix, settings filled by
// hand, a fixed clock, and a way to run one upload as the entry would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "records.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"
#include "text.h"
#include "upload/leftovers.h"
#include "upload/multipart.h"
#include "upload/outcome.h"
#include "upload/spool.h"
#include "upload/upload_id.h"

// Tuesday 3 March, 14:05:07 local time.
inline const SYSTEMTIME kTestTime = {2026, 3, 2, 3, 14, 5, 7, 0};
inline const int64_t kTestSeconds = 1700000000;

// How the server hands the body over.
enum class Feed { Whole, Reads, Split };

inline const char* FeedName(Feed feed) {
    return feed == Feed::Whole ? "Whole" : feed == Feed::Reads ? "Reads" : "Split";
}

// A request carrying body the way feed says: all in lpbData, none of it
// (every byte through 4-byte reads), or an awkward first part followed by
// reads of 1, 3 and 2 bytes.
inline FakeRequest MakeRequest(const std::string& body, Feed feed = Feed::Whole) {
    FakeRequest req;
    req.body = body;
    req.queryString = std::string("s=!BRM_UPLOAD_STATUS&f=!BRM_LOCAL_FILENAME&n=!BRM_LOCAL_FILESIZE");
    if (feed == Feed::Reads) req.available = 0;
    if (feed == Feed::Split) {
        req.available = body.size() / 3 + 1;
        req.chunkSizes = {1, 3, 2, 1, 3, 2, 1, 3, 2};
    }
    return req;
}

struct UploadTest : ::testing::Test {
    TestPrefix prefix;

    void SetUp() override {
        ResetUploadIdsForTesting();
        ForgetStoreLeftoversForTesting();
        memset(&gSettings, 0, sizeof gSettings);
        TextCopy(gSettings.TargetDir, "c:\\temp");
        TextCopy(gSettings.SpoolPath, "c:\\temp/Dump.brm");
        TextCopy(gSettings.LogFile, "c:\\temp\\brimly.log");
        TextCopy(gSettings.Prefix, "upl");
        TextCopy(gSettings.PrefixFiles, "no");
        TextCopy(gSettings.EnableDump, "0");
        TextCopy(gSettings.Ok, "http://host/ok.html");
        TextCopy(gSettings.Error, "http://host/error.html");
        TextCopy(gSettings.Violation, "http://host/violation.html");
        TextCopy(gSettings.RejectExt, "none");
        TextCopy(gSettings.WindowsDir, "C:\\windows\\");
        TextCopy(gSettings.InitFilePath, "C:\\windows\\brimly.ini");
        SetClockForTesting(&kTestTime, kTestSeconds);
    }

    void TearDown() override {
        CloseRequestFiles();
        SetClockForTesting(nullptr, 0);
    }

    std::string Target(const std::string& name) const { return prefix.Host("drive_c/temp/" + name); }
    std::string Spool() const { return prefix.Host("drive_c/temp/Dump.brm"); }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::string all = ReadFileBytes(prefix.Host("drive_c/temp/brimly.log"));
        // Lines end as a text-mode file ends them on this platform.
        const std::string end = kTextLineEnd;
        size_t from = 0;
        for (size_t at; (at = all.find(end, from)) != std::string::npos; from = at + end.size()) {
            lines.push_back(all.substr(from, at - from));
        }
        EXPECT_EQ(from, all.size()) << "the log ends inside a line";
        return lines;
    }

    // The line "time half - id - host - target - status - message" of this test's clock.
    static std::string LogLine(const std::string& target, const std::string& status, const std::string& message) {
        return std::string("Tue Mar 03 02:05:07 PM - ") + gUpload.UploadId + " - 127.0.0.1 - " + target + " - " +
               status + " - " + message;
    }

    // Runs the upload branch and the end of the request, as the entry does.
    FakeResponse Upload(const FakeRequest& req) {
        FakeSession session(req);
        ProcessUpload(session.ecb());
        CloseRequestFiles();
        DeleteFileA(gSettings.SpoolPath);
        return session.response();
    }

    // Spools req and walks it; the end of the request follows.
    PartResult Walk(const FakeRequest& req) {
        FakeSession session(req);
        BeginUpload();
        FILE* spool = SpoolRequestBody(session.ecb());
        EXPECT_NE(spool, nullptr);
        PartResult result = spool ? ReadMultipartForm(nullptr, spool) : -1;
        CloseRequestFiles();
        DeleteFileA(gSettings.SpoolPath);
        return result;
    }

    // The URL the redirect of this test's query string carries.
    static std::string Redirected(const std::string& base, const std::string& status, const std::string& local,
                                  const std::string& size) {
        std::string url = base + "?s=" + status + "&f=" + local + "&n=" + size;
        if (gUpload.FormFields[0] != '\0') url += std::string("&") + gUpload.FormFields;
        return url;
    }
};

// A body of one file part named name (in double quotes) holding data, then
// the closing boundary, with boundary --AaB03x.
inline std::string FileBody(const std::string& name, const std::string& data) {
    return "--AaB03x\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"" +
           name +
           "\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "\r\n" +
           data + "\r\n--AaB03x--\r\n";
}

// A field part with its value lines, ending before the next boundary.
inline std::string FieldPart(const std::string& name, const std::string& value) {
    return "--AaB03x\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// A file part without the closing boundary.
inline std::string FilePart(const std::string& name, const std::string& data) {
    return "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name + "\"\r\n\r\n" + data + "\r\n";
}
