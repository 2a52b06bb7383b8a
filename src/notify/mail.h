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
    char AttachmentPath[131];   // TargetPath 127, ".uu" 3, zero
};

// The longest one mail may take, from its connect to the server's last
// reply: a server that answers a byte at a time still ends it, with 1320.
enum { MAIL_DEADLINE_MS = 60000 };

// Results of SendAdviseMail besides the failure codes 1310 to 1323.
enum {
    MAIL_SENT = 1,      // accepted by the server
    MAIL_OFF = 18,      // SendMail is "no": nothing done
    MAIL_NO_FILE = 19,  // the mail carries the stored file, and none was stored: nothing sent
};

// One of the MAIL_ results, or a failure code from 1310 to 1323.
int SendAdviseMail(const char* initFilePath, const char* targetPath);

// Starts Windows Sockets at version 1.1. 800, 1310 (no start) or 1311
// (another version granted).
int OpenMailSockets(void);

// Reads the MailSettings keys, finds the server's IPv4 address and builds
// the command texts into mail. 810, 1314 (MailTo without "@") or 1316 (no
// address for MailHost).
int PrepareMailCommands(const char* initFilePath, MailSettings* mail);

// Writes the attachment when one is configured, then holds the SMTP
// dialogue: each command waits for its reply, the message goes out after
// the 354 reply with CR LF line ends and dot-stuffing. Every socket call is
// bounded by the socket time-out, and the whole dialogue by
// MAIL_DEADLINE_MS. 820 when the server accepted the message; 1317 (socket
// or connect), 1318 (send), 1319 (close), 1320 (receive, closed or timed
// out, or the deadline passed), 1321 (mail file not readable), 1322
// (negative or malformed reply), 1323 (mail file read error); MAIL_NO_FILE
// before anything is written or connected when the attachment is configured
// and targetPath is empty.
int TransmitMail(MailSettings* mail, const char* targetPath);

// For tests: from now on one mail's deadline is milliseconds; 0 returns to
// MAIL_DEADLINE_MS.
void SetMailDeadlineForTesting(DWORD milliseconds);
