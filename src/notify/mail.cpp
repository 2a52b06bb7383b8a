// The advise mail: one message through an SMTP server, each command
// waiting for the server's reply.
#include "notify/mail.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "notify/attachment.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "records.h"
#include "text.h"

namespace {

// Bytes of the reply buffer: room for the longest reply line we accept.
constexpr size_t kReceiveSize = 9999;
// Characters of one read of the mail file.
constexpr size_t kPieceChars = 9998;

// Milliseconds of one mail's deadline; 0 means MAIL_DEADLINE_MS.
std::atomic<DWORD> gDeadlineMs{0};

// The connection, the reply bytes received but not yet taken, and the
// mail's deadline: limit milliseconds after started.
struct MailConnection {
    SOCKET sock;
    char in[kReceiveSize];
    size_t used;
    DWORD started;
    DWORD limit;
};

// Milliseconds the next socket call may wait: the socket time-out, or less
// when the mail's deadline comes first; 0 once the deadline has passed.
DWORD MailWait(const MailConnection* conn) {
    DWORD spent = GetTickCount() - conn->started;
    if (spent >= conn->limit) return 0;
    DWORD left = conn->limit - spent;
    DWORD timeout = SocketTimeout();
    return left < timeout ? left : timeout;
}

// The MailPort text as a number: leading white space, an optional sign,
// the leading digits; its low 16 bits.
uint16_t ParseMailPort(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    int negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<uint16_t>(value & 0xffffu);
}

// Sends all len bytes: 0, MAIL_SEND_FAILED when a send fails or times
// out, MAIL_NO_REPLY when the mail's deadline has passed.
int SendAll(MailConnection* conn, const char* data, size_t len) {
    while (len > 0) {
        DWORD wait = MailWait(conn);
        if (wait == 0) return MAIL_NO_REPLY;
        int piece = len < static_cast<size_t>(INT_MAX) ? static_cast<int>(len) : INT_MAX;
        int sent = SendWithin(conn->sock, data, piece, wait);
        if (sent <= 0) return MailWait(conn) == 0 ? MAIL_NO_REPLY : MAIL_SEND_FAILED;
        data += sent;
        len -= static_cast<size_t>(sent);
    }
    return 0;
}

// Reads one whole reply, its continuation lines ("250-") included, and
// tests its class: 0 when its first digit is expectedClass, MAIL_NO_REPLY
// when the receive fails, times out, the server closes or the mail's
// deadline has passed, MAIL_REFUSED when the reply is negative or
// malformed.
int ReadMailReply(MailConnection* conn, char expectedClass) {
    char code[4] = "";  // three digits of the reply's first line, zero
    for (;;) {
        char* lf = static_cast<char*>(memchr(conn->in, '\n', conn->used));
        if (lf == nullptr) {
            if (conn->used == sizeof conn->in) return MAIL_REFUSED;
            DWORD wait = MailWait(conn);
            if (wait == 0) return MAIL_NO_REPLY;
            int got =
                ReceiveWithin(conn->sock, conn->in + conn->used, static_cast<int>(sizeof conn->in - conn->used), wait);
            if (got <= 0) return MAIL_NO_REPLY;
            conn->used += static_cast<size_t>(got);
            continue;
        }
        size_t lineLen = static_cast<size_t>(lf - conn->in);
        if (lineLen > 0 && conn->in[lineLen - 1] == '\r') --lineLen;
        const char* line = conn->in;
        int wellFormed = lineLen >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
                         line[2] >= '0' && line[2] <= '9' && (lineLen == 3 || line[3] == ' ' || line[3] == '-');
        if (!wellFormed) return MAIL_REFUSED;
        if (code[0] == '\0') TextCopyBytes(code, line, 3);
        else if (memcmp(code, line, 3) != 0) return MAIL_REFUSED;
        int more = lineLen > 3 && line[3] == '-';
        size_t taken = static_cast<size_t>(lf - conn->in) + 1;
        memmove(conn->in, conn->in + taken, conn->used - taken);
        conn->used -= taken;
        if (!more) return code[0] == expectedClass ? 0 : MAIL_REFUSED;
    }
}

// Sends one command and reads its reply: 0, MAIL_SEND_FAILED,
// MAIL_NO_REPLY or MAIL_REFUSED.
int SendMailCommand(MailConnection* conn, const char* command, char expectedClass) {
    int result = SendAll(conn, command, strlen(command));
    return result != 0 ? result : ReadMailReply(conn, expectedClass);
}

// Reads the next piece of the mail file: at most kPieceChars characters, up
// to and including the next LF. Returns the number read (0 at the end); a
// read error stops it early with ferror set.
size_t ReadMailPiece(FILE* file, char* piece) {
    size_t len = 0;
    int c;
    while (len < kPieceChars && (c = getc(file)) != EOF) {
        piece[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return len;
}

// Sends the mail file's lines as message lines: CR LF line ends (a CR LF in
// the file counts as one line end), a period put before a line that begins
// with one. A line longer than one piece goes out piece after piece. 0,
// MAIL_SEND_FAILED, MAIL_NO_REPLY or MAIL_FILE_READ_FAILED.
int SendMailFile(MailConnection* conn, FILE* file) {
    char piece[kPieceChars];
    char out[1 + kPieceChars + 2];  // stuffed period, the piece, CR LF
    int atLineStart = 1;
    int heldCr = 0;  // a CR that ended the last piece, unless a LF follows
    for (;;) {
        size_t len = ReadMailPiece(file, piece);
        // A piece cut short by a read error is never sent.
        if (ferror(file)) return MAIL_FILE_READ_FAILED;
        if (len == 0) break;
        size_t used = 0;
        const char* body = piece;
        int endsLine = piece[len - 1] == '\n';
        size_t bodyLen = endsLine ? len - 1 : len;
        if (heldCr && !(bodyLen == 0 && endsLine)) out[used++] = '\r';
        heldCr = 0;
        if (bodyLen > 0 && body[bodyLen - 1] == '\r') {
            --bodyLen;
            if (!endsLine) heldCr = 1;
        }
        if (atLineStart && bodyLen > 0 && body[0] == '.') out[used++] = '.';
        memcpy(out + used, body, bodyLen);
        used += bodyLen;
        if (endsLine) {
            out[used++] = '\r';
            out[used++] = '\n';
        }
        atLineStart = endsLine;
        int result = SendAll(conn, out, used);
        if (result != 0) return result;
    }
    return heldCr ? SendAll(conn, "\r", 1) : 0;
}

// The SMTP dialogue on a connected socket: 0 when the server accepted the
// message, else MAIL_SEND_FAILED, MAIL_NO_REPLY, MAIL_REFUSED or
// MAIL_FILE_READ_FAILED.
int RunMailDialogue(MailConnection* conn, const MailSettings* mail, FILE* file) {
    int result = ReadMailReply(conn, '2');
    if (result == 0) result = SendMailCommand(conn, mail->HeloCommand, '2');
    if (result == 0) result = SendMailCommand(conn, mail->MailFromCommand, '2');
    if (result == 0) result = SendMailCommand(conn, mail->RcptCommand, '2');
    if (result == 0) result = SendMailCommand(conn, "DATA\r\n", '3');
    if (result == 0) result = SendAll(conn, mail->MessageHeader, strlen(mail->MessageHeader));
    if (result == 0) result = SendMailFile(conn, file);
    // Ends the last line of the file, or makes an empty line after a file
    // that ended with one, then the period line.
    if (result == 0) result = SendMailCommand(conn, "\r\n.\r\n", '2');
    // The message is accepted now; the reply to QUIT changes nothing.
    if (result == 0 && SendAll(conn, TEXT_LIT("QUIT\r\n")) == 0) ReadMailReply(conn, '2');
    return result;
}

}  // namespace

int OpenMailSockets(void) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return MAIL_NO_SOCKETS;
    if (LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
        WSACleanup();
        return MAIL_NO_SOCKETS_1_1;
    }
    return MAIL_SOCKETS_STARTED;
}

int PrepareMailCommands(const char* initFilePath, MailSettings* mail) {
    *mail = MailSettings{};
    GetPrivateProfileStringA("Security", "MailHost", "smtp", mail->MailHost, sizeof mail->MailHost, initFilePath);
    GetPrivateProfileStringA("Security", "MailPort", "25", mail->MailPort, sizeof mail->MailPort, initFilePath);
    GetPrivateProfileStringA("Security", "MailTo", "", mail->MailTo, sizeof mail->MailTo, initFilePath);
    GetPrivateProfileStringA("Security", "MailFrom", "nobody", mail->MailFrom, sizeof mail->MailFrom, initFilePath);
    GetPrivateProfileStringA("Security", "MailSubject", "", mail->MailSubject, sizeof mail->MailSubject, initFilePath);
    GetPrivateProfileStringA("Security", "MailFile", "", mail->MailFile, sizeof mail->MailFile, initFilePath);
    GetPrivateProfileStringA("Security", "MailUUAttFile", "no", mail->MailUUAttFile, sizeof mail->MailUUAttFile,
                             initFilePath);
    GetPrivateProfileStringA("Security", "MailUUAttType", "standard", mail->MailUUAttType, sizeof mail->MailUUAttType,
                             initFilePath);
    if (strchr(mail->MailTo, '@') == nullptr) return MAIL_NO_RECIPIENT;

    struct hostent* host = gethostbyname(mail->MailHost);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list[0] == nullptr) {
        return MAIL_NO_ADDRESS;
    }
    mail->ServerAddress.sin_family = AF_INET;
    mail->ServerAddress.sin_port = htons(ParseMailPort(mail->MailPort));
    memcpy(&mail->ServerAddress.sin_addr, host->h_addr_list[0], 4);

    TextFormat(mail->HeloCommand, sizeof mail->HeloCommand, "HELO %s\r\n", mail->MailHost);
    TextFormat(mail->MailFromCommand, sizeof mail->MailFromCommand, "MAIL FROM:<%s>\r\n", mail->MailFrom);
    TextFormat(mail->RcptCommand, sizeof mail->RcptCommand, "RCPT TO:<%s>\r\n", mail->MailTo);
    TextFormat(mail->MessageHeader, sizeof mail->MessageHeader, "To: <%s>\r\nSubject: %s\r\nX-Mailer: %s %s %s\r\n",
               mail->MailTo, mail->MailSubject, BRIMLY_PRODUCT, "HTTP Upload Extension", BRIMLY_VERSION_TEXT);
    return MAIL_PREPARED;
}

// Creates the attachment file beside the stored file at targetPath and
// writes it: a new file, never an existing one or a link (another
// visitor's upload of that name, or one planted to lead out of the
// target directory), which is read back through the same handle, so that
// the mail carries what was written there and nothing else. NULL when it
// cannot be created.
static FILE* MakeAttachment(MailSettings* mail, const char* targetPath) {
    if (!TextFormat(mail->AttachmentPath, sizeof mail->AttachmentPath, "%s.uu", targetPath)) return nullptr;
    FILE* file = FileOpen(mail->AttachmentPath, "w+x");
    if (file == nullptr) return nullptr;
    int encoding = TextEqualsNoCase(mail->MailUUAttType, "standard") ? ATTACH_UUENCODE : ATTACH_BASE64;
    // As the encoder leaves it: the mail goes out with whatever it holds.
    WriteAttachment(targetPath, file, encoding);
    if (FileSeek(file, 0, SEEK_SET) != 0) {
        FileClose(file);
        return nullptr;
    }
    return file;
}

// Owns the mail file and the socket and releases both on the one way out;
// the deadline runs from the connect to the last reply.
int TransmitMail(MailSettings* mail, const char* targetPath) {
    MailConnection conn;
    FILE* file;
    if (!TextEqualsNoCase(mail->MailUUAttFile, "no")) {
        // Without a stored file there is nothing to attach, and a mail
        // made of an empty attachment would tell of an upload that holds
        // no file.
        if (targetPath[0] == '\0') return MAIL_NO_FILE;
        file = MakeAttachment(mail, targetPath);
    } else {
        file = mail->MailFile[0] != '\0' ? FileOpen(mail->MailFile, "r") : nullptr;
    }
    if (file == nullptr) return MAIL_FILE_UNREADABLE;
    int result = 0;
    conn.used = 0;
    conn.started = GetTickCount();
    conn.limit = gDeadlineMs.load();
    if (conn.limit == 0) conn.limit = MAIL_DEADLINE_MS;
    conn.sock = socket(AF_INET, SOCK_STREAM, 0);
    if (conn.sock == INVALID_SOCKET || ConnectWithin(conn.sock, &mail->ServerAddress, MailWait(&conn)) != 0) {
        result = MAIL_NO_CONNECTION;
    }
    if (result == 0) result = RunMailDialogue(&conn, mail, file);
    if (conn.sock != INVALID_SOCKET && closesocket(conn.sock) != 0 && result == 0) result = MAIL_CLOSE_FAILED;
    FileClose(file);
    return result == 0 ? MAIL_TRANSMITTED : result;
}

// Windows Sockets are released after every start.
int SendAdviseMail(const char* initFilePath, const char* targetPath) {
    char sendMail[16];  // 15: [Security] SendMail
    MailSettings mail;
    GetPrivateProfileStringA("Security", "SendMail", "no", sendMail, sizeof sendMail, initFilePath);
    if (TextEqualsNoCase(sendMail, "no")) return MAIL_OFF;
    int result = OpenMailSockets();
    if (result != MAIL_SOCKETS_STARTED) return result;
    result = PrepareMailCommands(initFilePath, &mail);
    if (result == MAIL_PREPARED) result = TransmitMail(&mail, targetPath);
    WSACleanup();
    return result == MAIL_TRANSMITTED ? MAIL_SENT : result;
}

void SetMailDeadlineForTesting(DWORD milliseconds) { gDeadlineMs.store(milliseconds); }
