// Spooling of the request body: the calls the server sees, the spool
// file's bytes and the answers to each failure.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/lasterror.h"
#include "upload/spool.h"
#include "upload/upload_fixture.h"
#include "upload/upload_id.h"

namespace {

struct SpoolTest : UploadTest {};

// Spools req and gives the spool file's bytes ("" when nothing was given).
std::string SpoolBytes(UploadTest& t, FakeSession& session, bool* given) {
    BeginUpload();
    FILE* spool = SpoolRequestBody(session.ecb());
    *given = spool != nullptr;
    std::string bytes;
    if (spool != nullptr) {
        EXPECT_EQ(FileTell(spool), 0);
        char block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof block, spool)) > 0) bytes.append(block, n);
    }
    CloseRequestFiles();
    return bytes;
}

TEST_F(SpoolTest, BodyWholeInLpbDataNeedsNoRead) {
    std::string body = "--x\r\nbody with \0 NUL\r\n";
    FakeSession session(MakeRequest(body, Feed::Whole));
    bool given = false;
    EXPECT_EQ(SpoolBytes(*this, session, &given), body);
    EXPECT_TRUE(given);
    EXPECT_TRUE(session.response().readSizes.empty());
}

// While the body is read, nothing of it has a name in TargetDir: the spool
// file that holds the turn stays empty, so that a process killed then
// leaves no byte of the body behind (on Windows the system deletes the
// spool file, which holds the body there, when the process ends).
TEST_F(SpoolTest, TheBodyHasNoNameWhileItIsRead) {
#ifdef _WIN32
    GTEST_SKIP() << "the spool file holds the body on Windows, deleted with the process";
#else
    const std::string body = "--x\r\n" + std::string(70000, 'b') + "\r\n--x--\r\n";
    for (int way : {STORE_AS_SYSTEM, STORE_NAMED}) {
        for (Feed feed : {Feed::Whole, Feed::Reads, Feed::Split}) {
            SCOPED_TRACE(std::string(FeedName(feed)) + (way == STORE_AS_SYSTEM ? "" : ", without unnamed files"));
            UseNamedStoreFilesForTesting(way);
            FakeSession session(MakeRequest(body, feed));
            BeginUpload();
            FILE* spool = SpoolRequestBody(session.ecb());
            ASSERT_NE(spool, nullptr);
            // Only the spool file, empty: the body's file and the first
            // part's, made before it, have no name.
            std::set<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
                names.insert(entry.path().filename().string() + "=" + std::to_string(entry.file_size()));
            }
            EXPECT_EQ(names, std::set<std::string>{"Dump.brm=0"});
            std::string bytes(body.size() + 1, '\0');
            EXPECT_EQ(FileReadAt(spool, 0, bytes.data(), bytes.size()), static_cast<int64_t>(body.size()));
            EXPECT_TRUE(bytes.substr(0, body.size()) == body);
            CloseRequestFiles();
            UseNamedStoreFilesForTesting(STORE_AS_SYSTEM);
            EXPECT_FALSE(FileExists(Spool()));
        }
    }
#endif
}

struct ReadCase {
    const char* name;
    size_t available;
    std::vector<size_t> chunks;
};

TEST_F(SpoolTest, RestIsReadFourBytesPerCall) {
    std::string body;
    for (int i = 0; i < 50; ++i) body += static_cast<char>(i * 37);
    const ReadCase cases[] = {
        {"nothing held", 0, {}},
        {"one byte held", 1, {}},
        {"short reads", 7, {1, 2, 3, 1, 1}},
        {"all but one", 49, {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRequest req = MakeRequest(body);
        req.available = c.available;
        req.chunkSizes = c.chunks;
        FakeSession session(req);
        bool given = false;
        EXPECT_EQ(SpoolBytes(*this, session, &given), body);
        EXPECT_TRUE(given);
        const std::vector<DWORD>& sizes = session.response().readSizes;
        ASSERT_FALSE(sizes.empty());
        for (DWORD size : sizes) EXPECT_EQ(size, 4u);
        // No call after the last byte: the count reaches cbTotalBytes.
        size_t got = c.available, calls = 0;
        while (got < body.size()) {
            size_t take = calls < c.chunks.size() && c.chunks[calls] < 4 ? c.chunks[calls] : 4;
            got += std::min(take, body.size() - got);
            ++calls;
        }
        EXPECT_EQ(sizes.size(), calls);
    }
}

TEST_F(SpoolTest, BodyCutShortIs935WhereverTheCutFalls) {
    const std::string body = FieldPart("note", "before the file") + FileBody("cut.txt", "file data");
    struct Row {
        const char* what;
        size_t sent;  // bytes the client sent before it went away
        Feed feed;
    };
    const Row rows[] = {
        {"in the boundary line", 3, Feed::Reads},
        {"before the file part's header", body.find("--AaB03x", 4), Feed::Reads},
        {"inside the file data", body.find("file data") + 4, Feed::Split},
        {"after the closing boundary", body.size(), Feed::Split},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        FakeRequest req = MakeRequest(body.substr(0, row.sent), row.feed);
        req.totalBytes = static_cast<DWORD>(body.size() + 10);  // the length the client promised
        FakeResponse resp = Upload(req);
        ASSERT_EQ(LogLines().size(), 1u);
        EXPECT_EQ(LogLines()[0], LogLine("Unknown", "935", "Request body incomplete"));
        EXPECT_EQ(resp.redirectUrl, "http://host/error.html?s=935&f=&n=");
        EXPECT_FALSE(FileExists(Target("cut.txt")));
        EXPECT_FALSE(FileExists(Spool()));
    }
}

TEST_F(SpoolTest, UnknownLengthIsReadUntilZero) {
    std::string body = "--x\r\nchunked body of unknown length\r\n--x--\r\n";
    FakeRequest req = MakeRequest(body);
    req.available = 3;
    req.totalBytes = 0xFFFFFFFFu;
    FakeSession session(req);
    bool given = false;
    EXPECT_EQ(SpoolBytes(*this, session, &given), body);
    EXPECT_TRUE(given);
    EXPECT_EQ(session.response().readSizes.size(), (body.size() - 3 + 3) / 4 + 1);
}

TEST_F(SpoolTest, EmptyBodyIs920) {
    FakeResponse resp = Upload(MakeRequest(""));
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0], LogLine("Unknown", "920", "No data receive in the extension control block"));
    EXPECT_EQ(resp.redirectUrl, "http://host/error.html?s=920&f=&n=");
    EXPECT_EQ(resp.logData, "920");
    EXPECT_TRUE(resp.readSizes.empty());
    EXPECT_FALSE(FileExists(Spool()));
}

TEST_F(SpoolTest, UnopenableSpoolIs900WithTheErrorCodeLine) {
    TextCopy(gSettings.SpoolPath, "c:\\missing/Dump.brm");
    // Tested before the length, so an empty body is a 900 too.
    for (const char* body : {"--x\r\n", ""}) {
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        FakeResponse resp = Upload(MakeRequest(body));
        std::vector<std::string> lines = LogLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], LogLine("Unknown", "900", "Cannot open data file"));
        // A missing directory is ERROR_PATH_NOT_FOUND.
        EXPECT_EQ(lines[1], LogLine("Unknown", "3", "GetLastError return value."));
        EXPECT_EQ(resp.redirectUrl, "http://host/error.html?s=900&f=&n=");
    }
}

TEST_F(SpoolTest, FailedReadIsPage651WithoutLogLine) {
    FakeRequest req = MakeRequest(FileBody("a.txt", "data"), Feed::Split);
    req.failAtRead = 2;
    req.failError = 10054;
    FakeResponse resp = Upload(req);
    EXPECT_FALSE(resp.redirected);
    EXPECT_NE(resp.written.find("FATAL ERROR: ReadClient call return false (10054)."), std::string::npos);
    EXPECT_NE(resp.written.find("Error 651"), std::string::npos);
    EXPECT_EQ(resp.readSizes.size(), 3u);
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/brimly.log")));
    EXPECT_FALSE(FileExists(Spool()));
    EXPECT_FALSE(FileExists(Target("a.txt")));
}

// A spool write or flush that fails, even once with the ones after it
// working (a disk full for a moment), ends the upload as a disk error:
// nothing is stored, the spool file goes, the log says so. Each write and
// flush of the request fails in turn; with none failing the file is stored.
TEST_F(SpoolTest, FailedWriteOrFlushIsTheDiskErrorAndStoresNothing) {
    std::string data;
    for (int i = 0; data.size() < 200 * 1024; ++i) {
        data += "line ";
        data += std::to_string(i);
        data += "\r\n";
    }
    for (Feed feed : {Feed::Whole, Feed::Reads}) {
        for (int failing = 1;; ++failing) {
            SCOPED_TRACE(std::string(FeedName(feed)) + ", call " + std::to_string(failing));
            std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
            std::filesystem::remove(Target("w.bin"));
            FailFileWriteForTesting(failing, ERROR_DISK_FULL);
            FakeResponse resp = Upload(MakeRequest(FileBody("w.bin", data), feed));
            FailFileWriteForTesting(0, 0);
            EXPECT_FALSE(FileExists(Spool()));
            std::vector<std::string> lines = LogLines();
            ASSERT_EQ(lines.size(), 1u);
            if (lines[0] == LogLine("c:\\temp\\w.bin", "200", "Successful upload")) {
                // Past the last write of the request: the file is whole.
                EXPECT_GT(failing, 2);
                EXPECT_EQ(ReadFileBytes(Target("w.bin")), data);
                break;
            }
            EXPECT_EQ(lines[0], LogLine("Unknown", "970", "Write disk error"));
            EXPECT_EQ(resp.redirectUrl.substr(0, resp.redirectUrl.find('?')), "http://host/violation.html");
            EXPECT_NE(resp.redirectUrl.find("s=970"), std::string::npos);
            EXPECT_FALSE(FileExists(Target("w.bin")));
        }
    }
}

TEST_F(SpoolTest, ErrorUrlIsNotExpandedOnSpoolFailures) {
    TextCopy(gSettings.Error, "javascript:alert('!BRM_UPLOAD_STATUS')");
    FakeResponse resp = Upload(MakeRequest(""));
    EXPECT_EQ(resp.redirectUrl, "javascript:alert('!BRM_UPLOAD_STATUS')");
}

// The first file part is stored into the file made before the body's
// (a new file costs less then on ext4 without a journal, see
// upload/first_store.cpp); it never holds a byte of the body, the parts
// after it make their own, and one that no part took is gone when the
// request ends.
#ifndef _WIN32
// The inodes of the files without a name that this process holds open in
// dir, other than the descriptor skip.
std::set<ino_t> NamelessFilesIn(const std::string& dir, int skip) {
    std::set<ino_t> found;
    const std::string lead = std::filesystem::canonical(dir).string() + "/#";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        struct stat st;
        if (ec || target.rfind(lead, 0) != 0 || std::stoi(entry.path().filename().string()) == skip ||
            stat(entry.path().c_str(), &st) != 0 || st.st_nlink != 0) {
            continue;
        }
        found.insert(st.st_ino);
    }
    return found;
}
#endif

// The first file part stored goes into a file without a name made before
// the body's, in the request's target directory: where the file system
// has such files. Where it has none (and on Windows) nothing is made
// ahead: no named file appears before a part is stored.
TEST_F(SpoolTest, FirstPartTakesTheFileMadeBeforeTheBody) {
    struct Row {
        const char* what;
        const char* dir;  // TargetDir's folder below drive_c, the subdirectory applied
        std::string body;
        std::vector<std::pair<std::string, std::string>> stored;  // name, bytes
    };
    const Row rows[] = {
        {"one file part", "temp", FileBody("a.txt", "first data"), {{"a.txt", "first data"}}},
        {"into the target subdirectory", "temp/sub", FileBody("b.txt", "sub data"), {{"b.txt", "sub data"}}},
        {"two file parts",
         "temp",
         FilePart("c.txt", "one") + FileBody("d.txt", "two"),
         {{"c.txt", "one"}, {"d.txt", "two"}}},
        {"no file part", "temp", FieldPart("note", "no file") + "--AaB03x--\r\n", {}},
    };
#ifdef _WIN32
    const int ways[] = {0};
#else
    const int ways[] = {STORE_AS_SYSTEM, STORE_NAMED};
#endif
    std::filesystem::create_directories(prefix.Host("drive_c/temp/sub"));
    for (int way : ways) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (way == 0 ? "" : ", without unnamed files"));
#ifndef _WIN32
            UseNamedStoreFilesForTesting(way);
#endif
            const std::string dir = prefix.Host(std::string("drive_c/") + row.dir);
            TextFormat(gSettings.TargetDir, sizeof gSettings.TargetDir, "c:\\%s", row.dir);
            for (char& c : gSettings.TargetDir) c = c == '/' ? '\\' : c;
            FakeSession session(MakeRequest(row.body, Feed::Split));
            BeginUpload();
            FILE* spool = SpoolRequestBody(session.ecb());
            ASSERT_NE(spool, nullptr);
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                EXPECT_FALSE(IsMadeStoreFileName(entry.path().filename().string().c_str())) << entry.path();
            }
#ifndef _WIN32
            const std::set<ino_t> ahead = NamelessFilesIn(dir, fileno(spool));
            EXPECT_EQ(ahead.size(), way == STORE_AS_SYSTEM ? 1u : 0u);
#endif
            EXPECT_EQ(ReadMultipartForm(nullptr, spool), 0);
            CloseRequestFiles();
            DeleteFileA(gSettings.SpoolPath);
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                EXPECT_FALSE(IsMadeStoreFileName(entry.path().filename().string().c_str())) << entry.path();
            }
#ifndef _WIN32
            // The first stored file is the one made ahead; one that no part
            // took is closed with the request.
            EXPECT_TRUE(NamelessFilesIn(dir, -1).empty());
            struct stat first;
            if (way == STORE_AS_SYSTEM && !row.stored.empty() && ahead.size() == 1 &&
                stat((dir + "/" + row.stored[0].first).c_str(), &first) == 0) {
                EXPECT_EQ(first.st_ino, *ahead.begin());
            }
#endif
            for (const auto& [name, bytes] : row.stored) {
                EXPECT_EQ(ReadFileBytes(dir + "/" + name), bytes) << name;
                std::filesystem::remove(dir + "/" + name);
            }
        }
    }
#ifndef _WIN32
    UseNamedStoreFilesForTesting(STORE_AS_SYSTEM);
#endif
}

TEST_F(SpoolTest, NoSpoolFileAfterAnyRequest) {
    const FakeRequest requests[] = {
        MakeRequest(""),
        MakeRequest(FileBody("a.txt", "x"), Feed::Reads),
        MakeRequest("--AaB03x\r\nfilename=\"b.txt\"\r\n\r\nno end", Feed::Split),
        MakeRequest("one line only"),
    };
    for (const FakeRequest& req : requests) {
        FakeResponse resp = RunRequest(req);
        EXPECT_EQ(resp.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS));
        EXPECT_FALSE(FileExists(Spool()));
    }
}

}  // namespace
