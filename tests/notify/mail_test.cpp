// The advise mail against a scripted peer and against a real Postfix.
#include "notify/mail.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "notify/postfix_server.h"
#include "notify/smtp_peer.h"
#include "platform/sockets.h"
#include "support/test_prefix.h"

namespace {

// Calls SendAdviseMail with prepared INI, mail and upload files, then checks its result code,
// where 1 means the mail was accepted, and what the far end saw. MailTest writes those files under
// a TestPrefix. The scripted tests point MailPort at an SmtpPeer and look at the bytes or
// connections it recorded, while DeliveryTest reuses the same helpers with a Postfix instance and
// reads the delivered message. A server has to be up before the INI is written, because its port
// is known only then.
const char kIni[] = "C:\\windows\\brimly.ini";
const char kTarget[] = "c:\\temp\\upload.bin";
// No empty line ends this block: the text that follows must bring its own, which is why most mail
// files in these tests begin with a line feed.
const char kHeader[] =
    "To: <a@example.test>\r\n"
    "Subject: Brimly upload\r\n"
    "X-Mailer: Brimly HTTP Upload Extension V.1.03\r\n";

// A fixed seed gives the same bytes on each run, so a failing size can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    return bytes;
}

struct MailTest : ::testing::Test {
    TestPrefix prefix;
    // The two overrides are set through free functions and not held by the fixture, so they are
    // put back here, where GoogleTest comes even after a failed assertion. Otherwise a short limit
    // from one test would carry over into the next.
    void TearDown() override {
        SetSocketTimeoutForTesting(0);
        SetMailDeadlineForTesting(0);
    }

    // An INI with the mail on and every key pointing at port; extra lines
    // come last and so override nothing before them: callers leave out what
    // they set themselves.
    void WriteMailIni(int port, const std::string& extra = "", bool withMailFile = true) const {
        // The conditional needs its parentheses, as + binds tighter than ?:. The MailFile path is
        // the one WriteMailFile fills through drive_c.
        prefix.WriteIni("[Security]\nSendMail=yes\nMailHost=127.0.0.1\nMailPort=" + std::to_string(port) +
                        "\nMailTo=a@example.test\nMailSubject=Brimly upload\n" +
                        (withMailFile ? "MailFile=c:\\temp\\mail.txt\n" : "") + extra);
    }
    void WriteMailFile(const std::string& text) const { WriteFileBytes(prefix.Host("drive_c/temp/mail.txt"), text); }
};

// Builds the client's whole side of a successful session. The CR LF before the final period is
// added whatever the message ends with: "last" without a line end is completed by it, while
// "Hello\r\n" is followed by an empty line.
std::string Dialogue(const std::string& message) {
    return "HELO 127.0.0.1\r\nMAIL FROM:<nobody>\r\nRCPT TO:<a@example.test>\r\nDATA\r\n" + std::string(kHeader) +
           message + "\r\n.\r\nQUIT\r\n";
}

TEST_F(MailTest, TheMessageGoesOutWithCrLfAndDotStuffing) {
    struct Row {
        const char* what;
        std::string file;
        std::string message;  // what follows the X-Mailer line, before the period line
    };
    // The first period starts the line and is doubled; the second, at offset 9998, is inside it
    // and must stay single. A read that stops after 9998 bytes puts that second period first in
    // the next read, where it could be mistaken for a line start. The row with the CR at offset
    // 9997 and the LF at 9998 splits a line end at the same place.
    std::string longLine = "." + std::string(9997, 'x') + ".tail\n";
    const Row rows[] = {
        {"empty file", "", ""},
        {"body after an empty line", "\nHello\n", "\r\nHello\r\n"},
        {"last line without LF", "\nHello\nlast", "\r\nHello\r\nlast"},
        {"CR LF file", "\r\nHello\r\nbye\r\n", "\r\nHello\r\nbye\r\n"},
        {"period lines", "\n.\n..two\n.x\nin.side\n", "\r\n..\r\n...two\r\n..x\r\nin.side\r\n"},
        {"line longer than a read", longLine, ".." + std::string(9997, 'x') + ".tail\r\n"},
        {"CR at a read boundary", std::string(9997, 'y') + "\r\nz\n", std::string(9997, 'y') + "\r\nz\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PeerScript script;
        // The pause gives a client that talks before the greeting time to be caught, which
        // earlyTalk reports below.
        script.greetingDelay = std::chrono::milliseconds(100);
        SmtpPeer peer(script);
        WriteMailIni(peer.port);
        WriteMailFile(row.file);
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1);
        EXPECT_EQ(peer.Received(), Dialogue(row.message));
        EXPECT_FALSE(peer.earlyTalk);
    }
}

TEST_F(MailTest, RepliesDecideTheResult) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> replies;
        std::string greeting;
        int expected;
        const char* notSent;  // a text that must never reach the peer
    };
    // In the refused rows notSent is what would come next, so "refused RCPT" looks for DATA. A 250
    // reply to DATA is a success code but not the go-ahead for the text, hence 1322. Once the
    // reply to the period line has accepted the message, losing the reply to QUIT no longer
    // changes the result.
    const Row rows[] = {
        {"multi-line replies", {{"HELO", "250-peer\r\n250-SIZE 1000\r\n250 HELP\r\n"}}, "220-a\r\n220 b\r\n", 1, ""},
        {"refused RCPT", {{"RCPT", "550 5.1.1 no such user\r\n"}}, "220 ok\r\n", 1322, "DATA"},
        {"refused greeting", {}, "554 go away\r\n", 1322, "HELO"},
        {"malformed greeting", {}, "hello there\r\n", 1322, "HELO"},
        {"DATA not accepted", {{"DATA", "250 ok\r\n"}}, "220 ok\r\n", 1322, "To:"},
        {"message refused", {{".", "554 5.7.1 rejected\r\n"}}, "220 ok\r\n", 1322, "QUIT"},
        {"codes differ in one reply", {{"MAIL", "250-a\r\n251 b\r\n"}}, "220 ok\r\n", 1322, "RCPT"},
        {"closed before QUIT's reply", {{"QUIT", ""}}, "220 ok\r\n", 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PeerScript script;
        script.greeting = row.greeting;
        script.replies = row.replies;
        SmtpPeer peer(script);
        WriteMailIni(peer.port);
        WriteMailFile("\nbody\n");
        SetSocketTimeoutForTesting(2000);
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), row.expected);
        // An empty notSent must be skipped: find("") returns 0, never npos, so the check would
        // fail on the successful rows.
        if (row.notSent[0] != '\0') {
            EXPECT_EQ(peer.Received().find(row.notSent), std::string::npos);
        }
    }
}

TEST_F(MailTest, ConnectionFailuresHaveTheirCodes) {
    WriteMailFile("\nbody\n");
    {
        PeerScript script;
        script.silent = true;
        SmtpPeer peer(script);
        WriteMailIni(peer.port);
        SetSocketTimeoutForTesting(300);
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1320) << "a server that never greets";
        EXPECT_EQ(peer.Received(), "");
    }
    {
        PeerScript script;
        script.closeAtOnce = true;
        SmtpPeer peer(script);
        WriteMailIni(peer.port);
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1320) << "a server that closes at once";
    }
    // The peer lives only inside the inner block. It is there to obtain a port number that has no
    // listener once the peer is destroyed.
    int freePort;
    {
        SmtpPeer gone{PeerScript{}};
        freePort = gone.port;
    }
    WriteMailIni(freePort);
    EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1317) << "nothing listening";
    prefix.WriteIni(
        "[Security]\nSendMail=yes\nMailHost=127.0.0.1\nMailPort=smtp\nMailTo=a@example.test\n"
        "MailFile=c:\\temp\\mail.txt\n");
    EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1317) << "port without digits";
}

TEST_F(MailTest, AServerThatDripsIsCutOffAtTheMailsDeadline) {
    WriteMailFile("\nbody\n");
    PeerScript script;
    // The greeting is 4 + 60 + 2 = 66 bytes, so at 100 ms a byte it takes about 6.6 seconds. No
    // single wait comes near the 1000 ms socket time-out; only the 1500 ms limit on the whole mail
    // can end it, after roughly 15 bytes.
    script.greeting = "220 " + std::string(60, 'd') + "\r\n";
    script.dripEvery = std::chrono::milliseconds(100);  // each byte well within the socket time-out
    SmtpPeer peer(script);
    WriteMailIni(peer.port);
    SetSocketTimeoutForTesting(1000);
    SetMailDeadlineForTesting(1500);
    EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1320);
    EXPECT_FALSE(peer.dripEnded) << "the mail ended while the server was still sending its greeting";
    EXPECT_EQ(peer.Received().find("HELO"), std::string::npos);
}

TEST_F(MailTest, AMailFileThatCannotBeReadIs1323) {
    // The memory file opens, but reading at offset 0 (never mapped) fails.
    SmtpPeer peer{PeerScript{}};
    // The default MailFile line is left out because the first of two equal keys would win over the
    // one in extra.
    WriteMailIni(peer.port, "MailFile=/proc/self/mem\n", false);
    EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1323);
    // The header lines went out without a reply to wait for: give the peer
    // time to read them.
    std::string got = peer.Received();
    // Waits at most 100 times 20 ms, two seconds in all, and stops as soon as the last header line
    // is in.
    for (int i = 0; i < 100 && got.find("X-Mailer") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = peer.Received();
    }
    EXPECT_NE(got.find(std::string("DATA\r\n") + kHeader), std::string::npos) << got;
    EXPECT_EQ(got.find(std::string(kHeader) + "\r\n.\r\n"), std::string::npos) << "the message was not ended";
    EXPECT_EQ(got.find("QUIT"), std::string::npos);
}

TEST_F(MailTest, StagesStopBeforeTheConnection) {
    struct Row {
        const char* what;
        std::string ini;  // after "[Security]\n"; MailPort is added
        int expected;
    };
    // The rows also fix the order of the stages. An empty MailTo with an unresolvable host gives
    // 1314, so the recipient is checked before the host; an unknown host without a MailFile gives
    // 1316, so the host is looked up before the mail file is needed. An empty SendMail does not
    // switch the mail off, as that row gets as far as 1314.
    const Row rows[] = {
        {"no INI at all", "", 18},
        {"SendMail no", "SendMail=no\nMailHost=127.0.0.1\nMailTo=a@example.test\n", 18},
        {"SendMail NO", "SendMail=NO\nMailHost=127.0.0.1\nMailTo=a@example.test\n", 18},
        {"empty MailTo", "SendMail=yes\nMailHost=mail.brimly.invalid\nMailUUAttFile=yes\n", 1314},
        {"MailTo without @", "SendMail=\nMailHost=127.0.0.1\nMailTo=admin\nMailUUAttFile=yes\n", 1314},
        {"empty MailFile", "SendMail=yes\nMailHost=127.0.0.1\nMailTo=a@example.test\n", 1321},
        {"unknown host", "SendMail=yes\nMailHost=mail.brimly.invalid\nMailTo=a@example.test\n", 1316},
    };
    // The stored file exists, so a missing .uu file below cannot be put down to having nothing to
    // encode.
    WriteFileBytes(prefix.Host("drive_c/temp/upload.bin"), "stored bytes");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SmtpPeer peer{PeerScript{}};
        // The row without an INI has to stay first: it merely skips the write, and the prefix is
        // shared by all rows, so an INI from an earlier row would still be there.
        if (!row.ini.empty())
            prefix.WriteIni("[Security]\n" + row.ini + "MailPort=" + std::to_string(peer.port) + "\n");
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), row.expected);
        EXPECT_EQ(peer.connections, 0);
        EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/upload.bin.uu")));
    }
}

TEST_F(MailTest, TheAttachmentTakesThePlaceOfTheMailFile) {
    struct Row {
        const char* type;  // MailUUAttType, or nullptr for the default
        const char* beginLine;
    };
    // A missing MailUUAttType and an empty one differ: the first gives uuencode, the second
    // Base64. Upper and lower case are both accepted.
    const Row rows[] = {
        {nullptr, "begin 660 upload.bin\r\n"},
        {"STANDARD", "begin 660 upload.bin\r\n"},
        {"", "begin-base64 660 upload.bin\r\n"},
        {"base64", "begin-base64 660 upload.bin\r\n"},
    };
    WriteFileBytes(prefix.Host("drive_c/temp/upload.bin"), "stored bytes");
    WriteMailFile("\nTHE MAIL FILE\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type ? row.type : "default");
        // The .uu file of the previous row has to go, since an existing one makes the mail fail
        // with 1321.
        std::filesystem::remove(prefix.Host("drive_c/temp/upload.bin.uu"));
        SmtpPeer peer{PeerScript{}};
        // MailFile is set here too, so the check for its text shows that the attachment wins when
        // both are given.
        WriteMailIni(peer.port, std::string("MailUUAttFile=yes\n") +
                                    (row.type ? "MailUUAttType=" + std::string(row.type) + "\n" : ""));
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1);
        std::string got = peer.Received();
        EXPECT_NE(got.find(std::string(kHeader) + "MIME-Version: 1.0\r\n"), std::string::npos);
        EXPECT_NE(got.find("\r\n\r\n" + std::string(row.beginLine)), std::string::npos);
        EXPECT_EQ(got.find("THE MAIL FILE"), std::string::npos);
        EXPECT_TRUE(FileExists(prefix.Host("drive_c/temp/upload.bin.uu")));
    }
}

// The attachment file is made anew beside the stored file: where a file or
// link of its name is already (a visitor's upload of that name, a link out
// of the target directory), nothing is written or sent: 1321, no
// connection, and the mail carries no byte of what lies there.
TEST_F(MailTest, AnExistingAttachmentNameIsAFailureAndStaysUntouched) {
    const std::string attachment = prefix.Host("drive_c/temp/upload.bin.uu");
    const std::string outside = prefix.Host("outside.txt");
    struct Row {
        const char* what;
        bool link;  // a link to outside, else the visitor's own file
    };
    const Row rows[] = {{"a visitor's file of that name", false}, {"a link to a file outside", true}};
    WriteFileBytes(prefix.Host("drive_c/temp/upload.bin"), "stored bytes");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // On a symbolic link this removes the link and not its target. The name must be free, or
        // create_symlink would throw.
        std::filesystem::remove(attachment);
        WriteFileBytes(outside, "outside secret");
        if (row.link) {
            std::filesystem::create_symlink(outside, attachment);
        } else {
            WriteFileBytes(attachment, "visitor's bytes");
        }
        SmtpPeer peer{PeerScript{}};
        WriteMailIni(peer.port, "MailUUAttFile=yes\n");
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1321);
        EXPECT_EQ(peer.connections, 0);
        // is_symlink looks at the name itself without following it, so a link replaced by a
        // regular file would be noticed.
        EXPECT_EQ(std::filesystem::is_symlink(attachment), row.link);
        EXPECT_EQ(ReadFileBytes(outside), "outside secret");
        if (!row.link) {
            EXPECT_EQ(ReadFileBytes(attachment), "visitor's bytes");
        }
    }
}

// Against a real mail server that refuses bare LF line ends and commands
// sent ahead of their turn.
struct DeliveryTest : MailTest {
    static PostfixServer* server;
    static void SetUpTestSuite() {
        server = new PostfixServer;
        // Stop clears away a half-started instance but leaves error set, and SetUp reads that
        // before each test.
        if (!server->Start()) {
            server->Stop();
        }
    }
    static void TearDownTestSuite() {
        server->Stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // Without root the tests are skipped; with root a server that did not start is a failure,
        // so a broken setup cannot pass unnoticed.
        if (!server->error.empty() && geteuid() != 0) GTEST_SKIP() << server->error;
        ASSERT_TRUE(server->error.empty()) << server->error;
    }
};
PostfixServer* DeliveryTest::server = nullptr;

// The body of a delivered message (after its first empty line).
std::string BodyOf(const std::string& message) {
    // Delivered messages are stored with bare LF line ends, so the empty line is "\n\n" here and
    // not the CR LF pair sent on the wire.
    size_t end = message.find("\n\n");
    return end == std::string::npos ? "<no body>" : message.substr(end + 2);
}

TEST_F(DeliveryTest, PostfixDeliversTheAdviseMail) {
    WriteMailIni(server->port);
    // The lone period and "..two" must arrive unchanged: they are doubled for sending and the
    // server takes the extra period off. The last line gains the line end it lacks.
    WriteMailFile("\nA file was uploaded.\n.\n..two\nlast line");
    ASSERT_EQ(SendAdviseMail(kIni, kTarget), 1) << server->Log();
    std::string message = server->TakeMessage();
    ASSERT_FALSE(message.empty()) << server->Log();
    EXPECT_NE(message.find("\nTo: <a@example.test>\n"), std::string::npos) << message;
    EXPECT_NE(message.find("\nSubject: Brimly upload\n"), std::string::npos) << message;
    EXPECT_NE(message.find("\nX-Mailer: Brimly HTTP Upload Extension V.1.03\n"), std::string::npos) << message;
    EXPECT_EQ(BodyOf(message), "A file was uploaded.\n.\n..two\nlast line\n");
}

// A test beside this one may bind the port chosen for Postfix before
// Postfix does; the mail must still reach the instance started, not the
// other listener (which never greets, so the mail would end in 1320).
TEST_F(DeliveryTest, APortTakenBeforePostfixBindsItIsLeftForAnother) {
    // This socket listens but never accepts. The backlog still lets a connect succeed, so only the
    // absent greeting tells it from Postfix.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 16), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int takenPort = ntohs(addr.sin_port);
    PostfixServer own;
    bool started = own.Start(takenPort);
    EXPECT_TRUE(started) << own.error;
    // A plain if, since a failed ASSERT would return at once and skip Stop and close below.
    if (started) {
        EXPECT_NE(own.port, takenPort);
        WriteMailIni(own.port);
        WriteMailFile("sent beside a taken port");
        EXPECT_EQ(SendAdviseMail(kIni, kTarget), 1) << own.Log();
        EXPECT_EQ(BodyOf(own.TakeMessage()), "sent beside a taken port\n") << own.Log();
    }
    own.Stop();
    close(taken);
}

TEST_F(DeliveryTest, DeliveredAttachmentsDecodeToTheStoredBytes) {
    struct Row {
        const char* what;
        size_t size;
        const char* type;
    };
    // 45 bytes fill one uuencoded line. The first size leaves 14 over, and the length character 32
    // + 14 = 46 is a period, so that line must be doubled for sending and restored on arrival. The
    // second size, 135, ends exactly on a full line.
    const Row rows[] = {
        {"uuencode, last data line begins with a period", 45 * 20 + 14, "standard"},
        {"uuencode, whole lines", 45 * 3, "standard"},
        {"Base64", 1000, "base64"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string bytes = RandomBytes(row.size, static_cast<unsigned>(row.size));
        WriteFileBytes(prefix.Host("drive_c/temp/upload.bin"), bytes);
        std::filesystem::remove(prefix.Host("drive_c/temp/upload.bin.uu"));
        WriteMailIni(server->port, std::string("MailUUAttFile=yes\nMailUUAttType=") + row.type + "\n", false);
        ASSERT_EQ(SendAdviseMail(kIni, kTarget), 1) << server->Log();
        std::string message = server->TakeMessage();
        ASSERT_FALSE(message.empty()) << server->Log();
        std::string delivered = prefix.Host("delivered.eml"), decoded = prefix.Host("decoded.bin");
        WriteFileBytes(delivered, message);
        ASSERT_EQ(std::system(("uudecode -o " + decoded + " " + delivered).c_str()), 0) << message;
        // Compared inside EXPECT_TRUE so that a mismatch prints the message and not two runs of
        // binary data.
        EXPECT_TRUE(ReadFileBytes(decoded) == bytes) << message;
    }
}

}  // namespace
