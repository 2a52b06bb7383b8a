// The advise mail through an SMTP server.
#pragma once

#include "platform/sockets.h"

// The mail's settings, read from [Security] for each mail, and the texts
// made from them. Each capacity is the key's longest value plus one.
struct MailSettings {
    char MailHost[255];       // 254: [Security] MailHost
    char MailPort[16];        // 15: [Security] MailPort
    char MailTo[255];         // 254: [Security] MailTo
    char MailFrom[255];       // 254: [Security] MailFrom
    char MailSubject[255];    // 254: [Security] MailSubject
    char MailFile[255];       // 254: [Security] MailFile
    char MailUUAttFile[255];  // 254: [Security] MailUUAttFile
    char MailUUAttType[25];   // 24: [Security] MailUUAttType
    sockaddr_in ServerAddress;
    char HeloCommand[262];      // "HELO " 5, MailHost 254, CR LF 2, zero
    char MailFromCommand[269];  // "MAIL FROM:<" 11, MailFrom 254, ">" CR LF 3, zero
    char RcptCommand[267];      // "RCPT TO:<" 9, MailTo 254, ">" CR LF 3, zero
    // The To line (262), the Subject line (265) and the X-Mailer line (47), zero.
    char MessageHeader[575];
    char AttachmentPath[131];  // TargetPath 127, ".uu" 3, zero
};

// The longest one mail may take, from its connect to the server's last
// reply: a server that answers a byte at a time still ends it, with
// MAIL_NO_REPLY.
enum { MAIL_DEADLINE_MS = 60000 };

// Results of SendAdviseMail besides the failure codes.
enum {
    MAIL_SENT = 1,      // accepted by the server
    MAIL_OFF = 18,      // SendMail is "no": nothing done
    MAIL_NO_FILE = 19,  // the mail carries the stored file, and none was stored: nothing sent
};

// What each stage reports when it went through.
enum {
    MAIL_SOCKETS_STARTED = 800,  // OpenMailSockets
    MAIL_PREPARED = 810,         // PrepareMailCommands
    MAIL_TRANSMITTED = 820,      // TransmitMail: the server accepted the message
};

// The failure codes, which the activity log shows as the status.
enum {
    MAIL_NO_SOCKETS = 1310,        // Windows Sockets cannot start
    MAIL_NO_SOCKETS_1_1 = 1311,    // they do not offer version 1.1
    MAIL_NO_RECIPIENT = 1314,      // MailTo holds no "@"
    MAIL_NO_ADDRESS = 1316,        // no IPv4 address for MailHost
    MAIL_NO_CONNECTION = 1317,     // no socket, or the connect failed or timed out
    MAIL_SEND_FAILED = 1318,       // a send failed or timed out
    MAIL_CLOSE_FAILED = 1319,      // closing the socket failed
    MAIL_NO_REPLY = 1320,          // a receive failed or timed out, the server closed, or the deadline passed
    MAIL_FILE_UNREADABLE = 1321,   // the mail file (or the attachment in its place) cannot be opened
    MAIL_REFUSED = 1322,           // a negative or malformed reply
    MAIL_FILE_READ_FAILED = 1323,  // reading the mail file failed
};

// Reads [Security] SendMail; unless it is "no", starts Windows Sockets,
// prepares the commands and transmits the mail (the three stages below).
// One of the MAIL_ results, or a failure code.
int SendAdviseMail(const char* initFilePath, const char* targetPath);

// Starts Windows Sockets at version 1.1. MAIL_SOCKETS_STARTED,
// MAIL_NO_SOCKETS or MAIL_NO_SOCKETS_1_1 (another version granted).
int OpenMailSockets(void);

// Reads the MailSettings keys, finds the server's IPv4 address and builds
// the command texts into mail. MAIL_PREPARED, MAIL_NO_RECIPIENT or
// MAIL_NO_ADDRESS.
int PrepareMailCommands(const char* initFilePath, MailSettings* mail);

// Writes the attachment when one is configured, as a new file beside the
// stored one (targetPath and ".uu"; an existing file or link there is
// left as it is and gives MAIL_FILE_UNREADABLE before any connection),
// then holds the SMTP dialogue: each command waits for its reply, the
// message goes out after the 354 reply with CR LF line ends and
// dot-stuffing. Every socket call is bounded by the socket time-out, and
// the whole dialogue by MAIL_DEADLINE_MS. MAIL_TRANSMITTED, or one of MAIL_NO_CONNECTION to
// MAIL_FILE_READ_FAILED; MAIL_NO_FILE before anything is written or
// connected when the attachment is configured and targetPath is empty.
int TransmitMail(MailSettings* mail, const char* targetPath);

// For tests: from now on one mail's deadline is milliseconds; 0 returns to
// MAIL_DEADLINE_MS.
void SetMailDeadlineForTesting(DWORD milliseconds);
