// The clamd client: INSTREAM over TCP against the real daemon of the test
// fixture (tests/harness/clamd.py, limits of 4 MiB), scripted peers for a
// daemon that fails, and the readings of its answers and of ScanVerdict.
#include "notify/clamd_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "support/test_prefix.h"

#ifndef _WIN32
#include <sys/select.h>
typedef socklen_t SockLen;
#else
typedef int SockLen;
#endif

namespace {

// Windows Sockets started for as long as the object lives.
struct Sockets {
    Sockets() {
        WSADATA data;
        WSAStartup(MAKEWORD(1, 1), &data);
    }
    ~Sockets() { WSACleanup(); }
};

// The EICAR anti-virus test file, and what the fixture's clamd calls it.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kEicarReported[] = "Eicar-Test-Signature.UNOFFICIAL";
const size_t kFixtureLimit = 4u << 20;  // the fixture's StreamMaxLength and MaxFileSize

// A host path of the fixture's folder; under Wine the host's root is Z:.
std::string FixturePath(const std::string& name) {
    const char* dir = getenv("BRIMLY_CLAMD_DIR");
    std::string path = std::string(dir != nullptr ? dir : "") + "/" + name;
#ifdef _WIN32
    path = "Z:" + path;
#endif
    return path;
}

// The fixture's TCP address as a ScanVerdict value, or "" without the fixture.
std::string FixtureTcp() {
    std::ifstream in(FixturePath("port"));
    int port = 0;
    if (!(in >> port)) return "";
    return "clamd:127.0.0.1:" + std::to_string(port);
}

// A file of the given bytes, open for reading and writing.
struct ScanFile {
    TestPrefix prefix;
    FILE* file = nullptr;
    explicit ScanFile(const std::string& bytes) {
        file = FileOpen("C:\\temp\\scan.bin", "w+b");
        if (file != nullptr && (!FileWrite(file, bytes.data(), bytes.size()) || !FileFlush(file))) {
            FileClose(file);
            file = nullptr;
        }
    }
    ~ScanFile() { FileClose(file); }
};

struct Verdict {
    int result;
    std::string detail;
    std::string reply;
};

Verdict Scan(const std::string& setting, const std::string& bytes, DWORD deadlineMs = 30000) {
    ClamdAddress address;
    EXPECT_EQ(ParseScanVerdict(setting.c_str(), &address), SCANNER_CLAMD) << setting;
    ScanFile scanned(bytes);
    EXPECT_NE(scanned.file, nullptr);
    char detail[CLAMD_DETAIL_SIZE];
    char reply[CLAMD_REPLY_SIZE];
    int result = ScanWithClamd(&address, scanned.file, static_cast<int64_t>(bytes.size()), deadlineMs, detail, reply);
    return {result, detail, reply};
}

// Bytes of length n with the EICAR file at offset at (or nowhere, at -1).
std::string Filler(size_t n, long long at = -1) {
    std::string bytes(n, 'a');
    for (size_t i = 0; i < n; i += 61) bytes[i] = '\n';
    if (at >= 0) bytes.replace(static_cast<size_t>(at), kEicar.size(), kEicar);
    return bytes;
}

TEST(ScanWithClamd, StreamsOverTcpToTheRealDaemon) {
    std::string tcp = FixtureTcp();
    ASSERT_NE(tcp, "") << "no clamd fixture (BRIMLY_CLAMD_DIR)";
    struct Row {
        const char* what;
        std::string bytes;
        int result;
        const char* detail;
        const char* reply;
    };
    const Row rows[] = {
        {"clean", Filler(100000), CLAMD_CLEAN, "", "stream: OK"},
        {"empty", "", CLAMD_CLEAN, "", "stream: OK"},
        {"EICAR alone", kEicar, CLAMD_INFECTED, kEicarReported, "stream: Eicar-Test-Signature.UNOFFICIAL FOUND"},
        // Across the boundary of the first two 64 KiB chunks.
        {"EICAR across two chunks", Filler(3u << 20, 65536 - 30), CLAMD_INFECTED, kEicarReported, nullptr},
        {"EICAR in the last chunk", Filler(kFixtureLimit - 100, kFixtureLimit - 200), CLAMD_INFECTED, kEicarReported,
         nullptr},
        // clamd stops reading at StreamMaxLength, answers and closes: the
        // sender sees a broken pipe first, and the answer is still read.
        {"past StreamMaxLength", Filler(kFixtureLimit + (1u << 20), kFixtureLimit + 1000), CLAMD_NOT_SCANNED,
         "size-limit", "INSTREAM size limit exceeded. ERROR"},
    };
    for (const Row& row : rows) {
        Verdict v = Scan(tcp, row.bytes);
        EXPECT_EQ(v.result, row.result) << row.what << ": " << v.reply;
        EXPECT_EQ(v.detail, row.detail) << row.what;
        if (row.reply != nullptr) {
            EXPECT_EQ(v.reply, row.reply) << row.what;
        }
    }
}

TEST(ScanWithClamd, NobodyListeningIsUnavailable) {
    // A port that was free a moment ago: bound, then closed.
    Sockets sockets;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SockLen len = sizeof addr;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closesocket(s);
    Verdict v = Scan("clamd:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "x");
    EXPECT_EQ(v.result, CLAMD_UNAVAILABLE);
    EXPECT_EQ(v.detail, CLAMD_REASON_NO_CONNECTION);
}

// A clamd stand-in for one connection on 127.0.0.1: it reads the INSTREAM
// command and chunks to the closing empty one, then answers with answer
// (its bytes as they are) and closes, or, when silent, holds the
// connection without a word until it is destroyed.
struct ScriptedClamd {
    ScriptedClamd(std::string scriptAnswer, bool beSilent) : answer(std::move(scriptAnswer)), silent(beSilent) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SockLen len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        worker = std::thread([this] { Serve(); });
    }
    ~ScriptedClamd() {
        done = true;
        worker.join();
        closesocket(listener);
    }
    std::string Setting() const { return "clamd:127.0.0.1:" + std::to_string(port); }

    std::string answer;
    bool silent;
    SOCKET listener;
    int port = 0;
    std::atomic<bool> done{false};
    std::thread worker;

  private:
    // 1 when s is readable within 20 ms.
    static int Readable(SOCKET s) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tick{0, 20000};
        return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tick) == 1;
    }
    void Serve() {
        SOCKET conn = INVALID_SOCKET;
        while (!done && conn == INVALID_SOCKET) {
            if (Readable(listener)) conn = accept(listener, nullptr, nullptr);
        }
        if (conn == INVALID_SOCKET) return;
        char buffer[4096];
        if (silent) {
            while (!done) {
                if (Readable(conn) && recv(conn, buffer, sizeof buffer, 0) <= 0) break;
            }
        } else {
            // The whole stream, up to its closing empty chunk, so that the
            // answer never races the client's last send.
            std::string got;
            while (!done && (got.size() < 18 || got.compare(got.size() - 4, 4, std::string(4, '\0')) != 0)) {
                if (!Readable(conn)) continue;
                int n = recv(conn, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            if (!answer.empty()) send(conn, answer.data(), static_cast<int>(answer.size()), 0);
        }
        closesocket(conn);
    }
};

TEST(ScanWithClamd, ADaemonThatFailsIsNeverTakenForAVerdictOfClean) {
    struct Row {
        const char* what;
        std::string answer;
        bool silent;
        int result;
        const char* detail;
    };
    const Row rows[] = {
        {"silent past the deadline", "", true, CLAMD_UNAVAILABLE, CLAMD_REASON_DEADLINE},
        {"closes without a word", "", false, CLAMD_UNAVAILABLE, CLAMD_REASON_NO_REPLY},
        {"OK cut short by the close", "stream: OK", false, CLAMD_NOT_SCANNED, CLAMD_REASON_ERROR},
        {"something else", std::string("UNKNOWN COMMAND\0", 16), false, CLAMD_NOT_SCANNED, CLAMD_REASON_ERROR},
        {"a whole OK", std::string("stream: OK\0", 11), false, CLAMD_CLEAN, ""},
    };
    Sockets sockets;
    for (const Row& row : rows) {
        ScriptedClamd peer(row.answer, row.silent);
        ASSERT_NE(peer.port, 0);
        Verdict v = Scan(peer.Setting(), "some bytes", 300);
        EXPECT_EQ(v.result, row.result) << row.what;
        EXPECT_EQ(v.detail, row.detail) << row.what;
    }
}

TEST(ReadClamdAnswer, SortsEveryKindOfAnswer) {
    struct Row {
        const char* answer;
        int result;
        const char* detail;
    };
    const Row rows[] = {
        {"stream: OK", CLAMD_CLEAN, ""},
        {"fd[12]: OK", CLAMD_CLEAN, ""},
        {"stream: Eicar-Test-Signature FOUND", CLAMD_INFECTED, "Eicar-Test-Signature"},
        {"fd[7]: Win.Test.EICAR_HDB-1 FOUND", CLAMD_INFECTED, "Win.Test.EICAR_HDB-1"},
        {"fd[7]: OK.Trojan FOUND", CLAMD_INFECTED, "OK.Trojan"},
        {"fd[7]: Heuristics.Limits.Exceeded.MaxFileSize FOUND", CLAMD_NOT_SCANNED, "size-limit"},
        {"stream: Heuristics.Limits.Exceeded.MaxScanSize FOUND", CLAMD_NOT_SCANNED, "size-limit"},
        {"fd[7]: Heuristics.Encrypted.Zip FOUND", CLAMD_NOT_SCANNED, "encrypted"},
        {"INSTREAM size limit exceeded. ERROR", CLAMD_NOT_SCANNED, "size-limit"},
        {"fd[7]: lstat() failed: No such file or directory. ERROR", CLAMD_NOT_SCANNED, "error"},
        {"stream:  FOUND", CLAMD_NOT_SCANNED, "error"},
        {"stream: OKAY", CLAMD_NOT_SCANNED, "error"},
        {"OK", CLAMD_CLEAN, ""},
        {"", CLAMD_NOT_SCANNED, "error"},
        {"UNKNOWN COMMAND", CLAMD_NOT_SCANNED, "error"},
    };
    for (const Row& row : rows) {
        char detail[CLAMD_DETAIL_SIZE];
        EXPECT_EQ(ReadClamdAnswer(row.answer, detail), row.result) << row.answer;
        EXPECT_STREQ(detail, row.detail) << row.answer;
    }
}

TEST(ParseScanVerdict, ReadsEachForm) {
    TestPrefix prefix;
    struct Row {
        const char* setting;
        int result;
        int local;
        unsigned port;
    };
    const Row rows[] = {
        {"none", SCANNER_OFF, 0, 0},
        {"NONE", SCANNER_OFF, 0, 0},
        {"", SCANNER_OFF, 0, 0},
        {"clamd:/run/clamav/clamd.ctl", SCANNER_CLAMD, 1, 0},
        {"CLAMD:127.0.0.1:3310", SCANNER_CLAMD, 0, 3310},
        {"clamd:localhost:3310", SCANNER_CLAMD, 0, 3310},
        {"clamd:127.0.0.1:0", SCANNER_INVALID, 0, 0},
        {"clamd:127.0.0.1:65536", SCANNER_INVALID, 0, 0},
        {"clamd:127.0.0.1:33x", SCANNER_INVALID, 0, 0},
        {"clamd:127.0.0.1:", SCANNER_INVALID, 0, 0},
        {"clamd:127.0.0.1", SCANNER_INVALID, 0, 0},
        {"clamd:", SCANNER_INVALID, 0, 0},
        {"clamd:no-such-host.invalid:3310", SCANNER_INVALID, 0, 0},
        {"clamscan", SCANNER_INVALID, 0, 0},
        {"yes", SCANNER_INVALID, 0, 0},
    };
    for (const Row& row : rows) {
        ClamdAddress address;
        EXPECT_EQ(ParseScanVerdict(row.setting, &address), row.result) << row.setting;
        if (row.result != SCANNER_CLAMD) continue;
        EXPECT_EQ(address.local, row.local) << row.setting;
        if (!row.local) {
            EXPECT_EQ(ntohs(address.Address.sin_port), row.port) << row.setting;
        }
    }
#ifndef _WIN32
    ClamdAddress address;
    ASSERT_EQ(ParseScanVerdict("clamd:/run/clamav/clamd.ctl", &address), SCANNER_CLAMD);
    EXPECT_STREQ(address.SocketPath, "/run/clamav/clamd.ctl");
#endif
}

}  // namespace
