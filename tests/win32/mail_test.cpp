// The advise mail through Windows Sockets 1.1 against a scripted SMTP peer
// on loopback: the dialogue waits for the greeting and every reply, and
// every line goes out with CR LF, the mail file read back in text mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "notify/mail.h"
#include "platform/sockets.h"
#include "records.h"
#include "support/test_prefix.h"

namespace {

const char kIni[] = "C:\\windows\\brimly.ini";

// A socket bound to a free port of 127.0.0.1, its address in *addr;
// INVALID_SOCKET when that fails. Windows Sockets must be started.
SOCKET BindLoopback(sockaddr_in* addr) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof *addr;
    if (s != INVALID_SOCKET && (bind(s, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
                                getsockname(s, reinterpret_cast<sockaddr*>(addr), &len) != 0)) {
        closesocket(s);
        s = INVALID_SOCKET;
    }
    return s;
}

// A one-connection SMTP peer on 127.0.0.1: greets after a pause (recording
// anything a client sends before the greeting), answers each command from
// its replies (by command word, "." for the end of the message, "greeting"
// for the greeting, empty for none; others get 250, DATA 354, QUIT 221) and
// records every byte.
struct SmtpPeer {
    explicit SmtpPeer(std::map<std::string, std::string> scriptReplies) : replies(std::move(scriptReplies)) {
        WSADATA data;
        WSAStartup(MAKEWORD(1, 1), &data);
        sockaddr_in addr;
        listener = BindLoopback(&addr);
        if (listener != INVALID_SOCKET && listen(listener, 1) == 0) port = ntohs(addr.sin_port);
        worker = std::thread([this] { Serve(); });
    }
    ~SmtpPeer() {
        Join();
        closesocket(listener);
        WSACleanup();
    }
    // Waits until the peer is done with its one connection.
    void Join() {
        if (worker.joinable()) worker.join();
    }

    // 1 when s has bytes to read within ms milliseconds.
    static int Readable(SOCKET s, long ms) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval limit{ms / 1000, (ms % 1000) * 1000};
        return select(0, &set, nullptr, nullptr, &limit) == 1;
    }

    void Serve() {
        if (!Readable(listener, 20000)) return;
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        char buffer[4096];
        if (Readable(s, 300)) {
            int n = recv(s, buffer, sizeof buffer, 0);
            if (n > 0) early.append(buffer, static_cast<size_t>(n));
        }
        std::string greeting = ReplyTo("greeting", "220 peer ready\r\n");
        if (greeting.empty()) {
            // Silent: waits up to 10 s for the client to give up.
            while (Readable(s, 10000)) {
                if (recv(s, buffer, sizeof buffer, 0) <= 0) {
                    clientLeft = true;
                    break;
                }
            }
            closesocket(s);
            return;
        }
        Send(s, greeting);
        std::string pending;
        bool inData = false, done = false;
        while (!done && Readable(s, 20000)) {
            int n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t lf; !done && (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
                std::string line = pending.substr(0, lf + 1);
                if (inData) {
                    if (line != ".\r\n") continue;
                    inData = false;
                    Send(s, ReplyTo(".", "250 queued\r\n"));
                    continue;
                }
                std::string word = line.substr(0, 4);
                if (word == "DATA") {
                    std::string reply = ReplyTo(word, "354 go on\r\n");
                    inData = reply[0] == '3';
                    Send(s, reply);
                } else if (word == "QUIT") {
                    Send(s, ReplyTo(word, "221 bye\r\n"));
                    done = true;
                } else {
                    Send(s, ReplyTo(word, "250 ok\r\n"));
                }
            }
        }
        closesocket(s);
    }

    std::string ReplyTo(const std::string& word, const char* otherwise) const {
        auto it = replies.find(word);
        return it != replies.end() ? it->second : otherwise;
    }
    static void Send(SOCKET s, const std::string& text) { send(s, text.data(), static_cast<int>(text.size()), 0); }

    std::map<std::string, std::string> replies;
    SOCKET listener = INVALID_SOCKET;
    unsigned short port = 0;
    std::string early;        // bytes sent before the greeting
    std::string received;     // every byte after it
    bool clientLeft = false;  // silent: the client hung up before the peer stopped waiting
    std::thread worker;
};

class Win32MailTest : public ::testing::Test {
  protected:
    void SetUp() override { SetSocketTimeoutForTesting(20000); }
    void TearDown() override { SetSocketTimeoutForTesting(0); }

    void WriteSettings(unsigned short port, const std::string& more = "") {
        prefix.WriteIni("[Security]\r\nSendMail=yes\r\nMailHost=127.0.0.1\r\nMailPort=" + std::to_string(port) +
                        "\r\nMailTo=admin@example.org\r\nMailSubject=New upload\r\nMailFile=C:\\temp\\mail.txt\r\n" +
                        more);
    }

    // 1 when every LF of bytes ends a CR LF pair.
    static int OnlyCrLf(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return 0;
        }
        return 1;
    }

    TestPrefix prefix;
};

TEST_F(Win32MailTest, TheServerGetsTheDialogueWithCrLf) {
    // The mail file as a Windows editor saves it; a line of one period.
    WriteFileBytes(prefix.Host("drive_c/temp/mail.txt"), "A file arrived.\r\n.\r\nBye\r\n");
    int result;
    std::string early, received;
    {
        SmtpPeer peer({});
        WriteSettings(peer.port);
        result = SendAdviseMail(kIni, "C:\\temp\\a.txt");
        early = peer.early;
        received = peer.received;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(early, "");
    const std::string expected = std::string("HELO 127.0.0.1\r\n") +
                                 "MAIL FROM:<nobody>\r\n"
                                 "RCPT TO:<admin@example.org>\r\n"
                                 "DATA\r\n"
                                 "To: <admin@example.org>\r\n"
                                 "Subject: New upload\r\n"
                                 "X-Mailer: " BRIMLY_PRODUCT " HTTP Upload Extension " BRIMLY_VERSION_TEXT
                                 "\r\n"
                                 "A file arrived.\r\n"
                                 "..\r\n"
                                 "Bye\r\n"
                                 "\r\n"
                                 ".\r\n"
                                 "QUIT\r\n";
    EXPECT_EQ(received, expected);
}

TEST_F(Win32MailTest, TheAttachmentGoesOutAsCrLfLines) {
    WriteFileBytes(prefix.Host("drive_c/temp/a.txt"), std::string(100, 'x'));
    int result;
    std::string received;
    {
        SmtpPeer peer({});
        WriteSettings(peer.port, "MailUUAttFile=yes\r\nMailUUAttType=Base64\r\n");
        result = SendAdviseMail(kIni, "C:\\temp\\a.txt");
        received = peer.received;
    }
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(OnlyCrLf(received));
    EXPECT_NE(received.find("\r\nbegin-base64 660 a.txt\r\n"), std::string::npos);
    // The attachment file itself, written in text mode.
    std::string attachment = ReadFileBytes(prefix.Host("drive_c/temp/a.txt.uu"));
    EXPECT_TRUE(OnlyCrLf(attachment));
    EXPECT_NE(received.find(attachment), std::string::npos);
}

// The attachment is made as a new file: a visitor's upload of its name
// stays as it is, and the mail fails before any connection (1321, not the
// 1317 of the port nobody listens on).
TEST_F(Win32MailTest, AnExistingAttachmentNameIsLeftAsItIs) {
    WriteFileBytes(prefix.Host("drive_c/temp/a.txt"), "stored");
    WriteFileBytes(prefix.Host("drive_c/temp/a.txt.uu"), "visitor's bytes");
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    sockaddr_in addr;
    SOCKET s = BindLoopback(&addr);
    ASSERT_NE(s, INVALID_SOCKET);
    closesocket(s);
    WSACleanup();
    WriteSettings(ntohs(addr.sin_port), "MailUUAttFile=yes\r\n");
    EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\a.txt"), 1321);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.txt.uu")), "visitor's bytes");
    // The same name in another case is the same file here.
    EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\A.TXT"), 1321);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.txt.uu")), "visitor's bytes");
}

TEST_F(Win32MailTest, FailuresHaveTheirCodes) {
    WriteFileBytes(prefix.Host("drive_c/temp/mail.txt"), "body\r\n");
    {
        SmtpPeer peer(std::map<std::string, std::string>{{"RCPT", "550 no such user\r\n"}});
        WriteSettings(peer.port);
        EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\a.txt"), 1322);
    }
    // A port nobody listens on any more.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    sockaddr_in addr;
    SOCKET s = BindLoopback(&addr);
    ASSERT_NE(s, INVALID_SOCKET);
    closesocket(s);
    WSACleanup();
    WriteSettings(ntohs(addr.sin_port));
    EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\a.txt"), 1317);

    {
        SmtpPeer peer(std::map<std::string, std::string>{{"greeting", ""}});
        WriteSettings(peer.port);
        SetSocketTimeoutForTesting(500);
        EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\a.txt"), 1320);
    }

    prefix.WriteIni("[Security]\r\nSendMail=NO\r\n");
    EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\a.txt"), 18);
    prefix.WriteIni("[Security]\r\nSendMail=yes\r\nMailTo=nobody\r\n");
    EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\a.txt"), 1314);
}

TEST_F(Win32MailTest, AStaleErrnoDoesNotKeepATimedOutReceiveGoing) {
    // Windows Sockets report through WSAGetLastError; an errno left by
    // anything before must not make a timed-out receive try again.
    WriteFileBytes(prefix.Host("drive_c/temp/mail.txt"), "body\r\n");
    SmtpPeer peer(std::map<std::string, std::string>{{"greeting", ""}});
    WriteSettings(peer.port);
    SetSocketTimeoutForTesting(500);
    errno = EINTR;
    EXPECT_EQ(SendAdviseMail(kIni, "C:\\temp\\a.txt"), 1320);
    peer.Join();
    EXPECT_TRUE(peer.clientLeft) << "the mail gave up before the silent server did";
}

TEST_F(Win32MailTest, AConnectNobodyAnswersEndsAtTheTimeOut) {
    WriteFileBytes(prefix.Host("drive_c/temp/mail.txt"), "body\r\n");
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    // A listener that accepts nobody, its queue filled: a further connect
    // gets no answer at all while the queue stays full.
    sockaddr_in addr;
    SOCKET listener = BindLoopback(&addr);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_EQ(listen(listener, 1), 0);
    std::vector<SOCKET> fillers;
    bool queueFull = false;
    for (int i = 0; i < 16 && !queueFull; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        u_long on = 1;
        ioctlsocket(s, FIONBIO, &on);
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(s);
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        timeval wait{0, 800000};  // a connect the queue takes completes far sooner
        queueFull = select(0, nullptr, &writable, nullptr, &wait) == 0;
    }
    ASSERT_TRUE(queueFull) << "the listener's queue never filled";
    // From 3 s on the queue is emptied as connections arrive, so a connect
    // that still waits by then gets through (and then hears no greeting).
    std::atomic<bool> mailDone{false};
    std::thread releaser([&] {
        for (int i = 0; i < 30 && !mailDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (!mailDone) {
            if (SmtpPeer::Readable(listener, 100)) fillers.push_back(accept(listener, nullptr, nullptr));
        }
    });
    WriteSettings(ntohs(addr.sin_port));
    SetSocketTimeoutForTesting(500);
    int result = SendAdviseMail(kIni, "C:\\temp\\a.txt");
    mailDone = true;
    releaser.join();
    EXPECT_EQ(result, 1317) << "the connect waited past its time-out";
    for (SOCKET s : fillers) closesocket(s);
    closesocket(listener);
    WSACleanup();
}

}  // namespace
