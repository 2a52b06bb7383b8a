// Whole uploads with the scanner's verdict on, against the test fixture's
// clamd over TCP (INSTREAM, as the Win32 build always asks): each outcome's
// status, log lines, redirect and !BRM_SCAN_VERDICT, the quarantine, and
// that a refused file is never stored under its name. Also the digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "notify/sha256.h"
#include "platform/sockets.h"
#include "upload/upload_fixture.h"

namespace {

// Runs uploads against a live scanner and compares what they leave in the redirect, the log, the
// target directory and the quarantine. Settings reach the upload through the global gSettings, so
// they must be in place before UploadFiles runs, and gUpload is read after it for the upload's id.
// VerdictTest::SetUp starts each test with a working scanner that refuses unscanned files; the
// table test replaces those settings row by row, while later tests change single ones.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kSignature[] = "Eicar-Test-Signature.UNOFFICIAL";

// The fixture's clamd as a ScanVerdict value ("" without the fixture).
std::string FixtureScanVerdict() {
    const char* dir = getenv("BRIMLY_CLAMD_DIR");
    std::string path = std::string(dir != nullptr ? dir : "") + "/port";
#ifdef _WIN32
    path = "Z:" + path;  // the host's root under Wine
#endif
    std::ifstream in(path);
    int port = 0;
    return in >> port ? "clamd:127.0.0.1:" + std::to_string(port) : "";
}

// A port of 127.0.0.1 where nothing listens: one that was bound a moment
// ago and given back.
std::string ClosedScanVerdict() {
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero sin_port, and binding to port 0 lets the system pick a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Only this call reveals the port picked; until then addr still holds 0. The socket was never
    // put into listening, so a later connect finds nobody.
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closesocket(s);
    WSACleanup();
    return "clamd:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Hashes the bytes in one call, as the value to hold the upload's own digest to. Returning hex
// builds the string up to its NUL.
std::string Sha256Hex(const std::string& bytes) {
    Sha256 sha;
    char hex[SHA256_HEX_SIZE];
    Sha256Begin(&sha);
    Sha256Add(&sha, bytes.data(), bytes.size());
    Sha256EndHex(&sha, hex);
    return hex;
}

// Bytes of length n, the EICAR file at offset at (none at -1).
std::string Filler(size_t n, long long at = -1) {
    std::string bytes(n, 'q');
    // Overwrites in place, so the length stays n only if the whole EICAR text fits behind at;
    // nearer the end, replace would lengthen the string.
    if (at >= 0) bytes.replace(static_cast<size_t>(at), kEicar.size(), kEicar);
    return bytes;
}

struct VerdictTest : UploadTest {
    std::string scanner;

    void SetUp() override {
        UploadTest::SetUp();
        scanner = FixtureScanVerdict();
        // A fatal failure in SetUp keeps the test body from running, so a missing fixture shows as
        // a failed test and not as a skipped one.
        ASSERT_NE(scanner, "") << "no clamd fixture (BRIMLY_CLAMD_DIR)";
        // 26214400 bytes are 25 MiB, well above the 3 MiB of the largest file that is meant to
        // reach a verdict.
        Configure(scanner, "26214400", "refuse");
        TextCopy(gSettings.Digest, "none");
    }

    // Overwrites all five scan settings, QuarantineDir among them, so a test that wants another
    // value for one must set it after this call.
    static void Configure(const std::string& verdict, const char* maxBytes, const char* unavailable) {
        TextCopy(gSettings.ScanVerdict, verdict.c_str());
        TextCopy(gSettings.ScanDeadlineMs, "30000");
        TextCopy(gSettings.ScanMaxBytes, maxBytes);
        TextCopy(gSettings.ScanUnavailable, unavailable);
        TextCopy(gSettings.QuarantineDir, "c:\\quarantine");
    }

    // An upload whose redirect carries the status and the verdict.
    FakeResponse UploadFiles(const std::string& body) {
        FakeRequest req = MakeRequest(body);
        // The names behind the exclamation marks are replaced in the redirect: a clean upload
        // without a digest ends in "?s=200&v=clean&h=".
        req.queryString = "s=!BRM_UPLOAD_STATUS&v=!BRM_SCAN_VERDICT&h=!BRM_SHA256";
        return Upload(req);
    }

    std::vector<std::string> Quarantined() const {
        std::vector<std::string> names;
        std::filesystem::path dir = prefix.Host("drive_c/quarantine");
        // Iterating over a missing directory would throw; no directory simply means nothing was
        // kept. The iterator's order is unspecified, so callers check the count before they look
        // at a name.
        if (!std::filesystem::exists(dir)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(VerdictTest, EachOutcomeHasItsStatusLogLineAndRedirect) {
    const std::string clean = Filler(300000);
    // 3 MiB with the EICAR text at byte 1500000, so the match lies deep inside the stream and not
    // in its first bytes.
    const std::string infected = Filler(3u << 20, 1500000);
    const std::string target = "c:\\temp\\up.bin";
    // One upload and what it must leave behind. The log has two lines when scanLine is set and
    // otherwise only endLine, which is compared as a beginning because a quarantine name may
    // follow it.
    struct Row {
        const char* what;
        std::string verdict;
        const char* maxBytes;
        const char* unavailable;
        std::string data;
        const char* url;
        const char* status;
        const char* shown;     // !BRM_SCAN_VERDICT as the query carries it
        const char* scanLine;  // the file's own line, status and message; nullptr: none
        const char* endLine;   // the upload's line
        bool stored;
    };
    // The limit rows differ in who stops the scan. With ScanMaxBytes at 1000 the 300000 bytes
    // exceed the upload's own limit. With 104857600 the 5242880 bytes pass it, but clamd stops at
    // 4194304, before the EICAR text at 4500000, so the answer is size-limit and not infected.
    const Row rows[] = {
        {"clean", scanner, "26214400", "refuse", clean, "http://host/ok.html", "200", "clean", "254 - No virus found",
         "200 - Successful upload", true},
        {"infected", scanner, "26214400", "refuse", infected, "http://host/violation.html", "977",
         "infected:Eicar-Test-Signature.UNOFFICIAL", nullptr,
         "977 - Virus found: Eicar-Test-Signature.UNOFFICIAL; in quarantine as c:\\quarantine\\", false},
        // Infected and accepting the unscanned changes nothing: a verdict is no failure to scan.
        {"infected, accept", scanner, "26214400", "accept", infected, "http://host/violation.html", "977",
         "infected:Eicar-Test-Signature.UNOFFICIAL", nullptr, "977 - Virus found: ", false},
        {"too large, refuse", scanner, "1000", "refuse", clean, "http://host/violation.html", "978",
         "not-scanned:too-large", nullptr, "978 - File not scanned: too-large", false},
        {"too large, accept", scanner, "1000", "accept", clean, "http://host/ok.html", "200", "not-scanned:too-large",
         "255 - File not scanned, accepted: too-large", "200 - Successful upload", true},
        // The fixture's StreamMaxLength is 4 MiB: clamd cuts the stream.
        {"past clamd's limit", scanner, "104857600", "refuse", Filler(5u << 20, 4500000), "http://host/violation.html",
         "978", "not-scanned:size-limit", nullptr, "978 - File not scanned: size-limit", false},
        {"scanner down, refuse", ClosedScanVerdict(), "26214400", "refuse", clean, "http://host/error.html", "979",
         "unavailable", nullptr, "979 - Virus scanner unavailable: no-connection", false},
        {"scanner down, accept", ClosedScanVerdict(), "26214400", "accept", clean, "http://host/ok.html", "200",
         "unavailable", "256 - Virus scanner unavailable, accepted: no-connection", "200 - Successful upload", true},
        {"bad setting", "clamd:nowhere", "26214400", "refuse", clean, "http://host/error.html", "979", "unavailable",
         nullptr, "979 - Virus scanner unavailable: bad ScanVerdict", false},
    };
    for (const Row& row : rows) {
        // Leftovers of the previous row would falsify this one: the quarantine and the log are
        // counted below, and an old up.bin would pass for a stored file.
        std::filesystem::remove_all(prefix.Host("drive_c/quarantine"));
        std::filesystem::remove(Target("up.bin"));
        std::filesystem::remove(prefix.Host("drive_c/temp/brimly.log"));
        Configure(row.verdict, row.maxBytes, row.unavailable);
        FakeResponse resp = UploadFiles(FileBody("up.bin", row.data));
        // Nothing follows "h=" because SetUp turned the digest off.
        EXPECT_EQ(resp.redirectUrl, std::string(row.url) + "?s=" + row.status + "&v=" + row.shown + "&h=") << row.what;
        EXPECT_EQ(resp.logData.substr(0, 3), row.status) << row.what;
        std::vector<std::string> lines = LogLines();
        // Ends the whole table on a mismatch, since the lines are indexed below.
        ASSERT_EQ(lines.size(), row.scanLine != nullptr ? 2u : 1u) << row.what;
        // "time half - id - host - target - ", then status and message.
        const std::string lead =
            std::string("Tue Mar 03 02:05:07 PM - ") + gUpload.UploadId + " - 127.0.0.1 - " + target + " - ";
        if (row.scanLine != nullptr) {
            EXPECT_EQ(lines[0], lead + row.scanLine) << row.what;
        }
        // rfind with position 0 tests only the beginning of the line, so this is a starts-with
        // check.
        EXPECT_EQ(lines.back().rfind(lead + row.endLine, 0), 0u) << row.what << ": " << lines.back();
        EXPECT_EQ(FileExists(Target("up.bin")), row.stored) << row.what;
        if (row.stored) {
            EXPECT_TRUE(ReadFileBytes(Target("up.bin")) == row.data) << row.what;
        }
        std::vector<std::string> kept = Quarantined();
        bool infectedRow = std::string(row.status) == "977";
        ASSERT_EQ(kept.size(), infectedRow ? 1u : 0u) << row.what;
        if (infectedRow) {
            // The kept name is built from the upload's id, so it is known only after the upload;
            // that is why the row's endLine stops at the directory.
            EXPECT_EQ(kept[0], std::string(gUpload.UploadId) + "-1") << row.what;
            EXPECT_TRUE(ReadFileBytes(prefix.Host("drive_c/quarantine/" + kept[0])) == row.data) << row.what;
            EXPECT_NE(lines.back().find("in quarantine as c:\\quarantine\\" + kept[0]), std::string::npos) << row.what;
        }
    }
}

TEST_F(VerdictTest, AFileBeforeTheInfectedOneStaysPublished) {
    std::string body = FileBody("first.txt", "harmless\n");
    // Cuts the 12 bytes of the closing boundary off the first body, so that the second body's
    // opening boundary follows the first file directly and both make one form.
    body.resize(body.size() - std::string("--AaB03x--\r\n").size());
    body += FileBody("second.txt", kEicar);
    FakeResponse resp = UploadFiles(body);
    EXPECT_EQ(resp.redirectUrl, "http://host/violation.html?s=977&v=infected:Eicar-Test-Signature.UNOFFICIAL&h=");
    EXPECT_EQ(ReadFileBytes(Target("first.txt")), "harmless\n");
    EXPECT_FALSE(FileExists(Target("second.txt")));
    std::vector<std::string> lines = LogLines();
    // The first file has its scan line but no 200 line, as the upload as a whole ended with 977.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("c:\\temp\\first.txt - 254 - No virus found"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("c:\\temp\\second.txt - 977 - Virus found: "), std::string::npos) << lines[1];
    // The time after "ms=" varies, so it is taken from the response itself; everything before it
    // must match exactly.
    EXPECT_EQ(resp.logData, "977 scan c=1 i=1 n=0 u=0 ms=" + resp.logData.substr(resp.logData.rfind('=') + 1));
    EXPECT_EQ(Quarantined().size(), 1u);
}

TEST_F(VerdictTest, WithoutAQuarantineTheInfectedFileIsNotKept) {
    // Set after SetUp, whose Configure call had named a directory.
    TextCopy(gSettings.QuarantineDir, "");
    FakeResponse resp = UploadFiles(FileBody("bad.txt", kEicar));
    EXPECT_EQ(resp.redirectUrl.rfind("http://host/violation.html?s=977&", 0), 0u) << resp.redirectUrl;
    EXPECT_FALSE(FileExists(Target("bad.txt")));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("977 - Virus found: ") + kSignature +
                            "; not kept: no QuarantineDir outside TargetDir"),
              std::string::npos)
        << lines[0];
}

TEST_F(VerdictTest, TheDigestIsTheStoredBytesAndAFieldOfThe200Line) {
    // The tail begins like the boundary "--AaB03x" but departs from it at the last character, so
    // it is file data. The digest must cover these bytes and the data's own final line break too.
    const std::string data = Filler(1000000) + "\r\n--AaB03 not the boundary\r\n";
    TextCopy(gSettings.Digest, "sha256");
    FakeResponse resp = UploadFiles(FileBody("d.bin", data));
    const std::string hex = Sha256Hex(data);
    EXPECT_EQ(resp.redirectUrl, "http://host/ok.html?s=200&v=clean&h=" + hex);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("c:\\temp\\d.bin - 200 - Successful upload - sha256=" + hex), std::string::npos)
        << lines[1];
    // With the scanner off, the digest alone; the verdict is "none".
    TextCopy(gSettings.ScanVerdict, "none");
    // A second upload in the same process must start a fresh digest: the expected value is that of
    // "x" alone. Its log data is the bare status, without the scan counts.
    resp = UploadFiles(FileBody("e.bin", "x"));
    EXPECT_EQ(resp.redirectUrl, "http://host/ok.html?s=200&v=none&h=" + Sha256Hex("x"));
    EXPECT_EQ(resp.logData, "200");
}

}  // namespace
