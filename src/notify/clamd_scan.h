// The scanner's verdict on a stored file, asked of a ClamAV daemon (clamd)
// before the file gets its name.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/sockets.h"

// Where clamd listens, from a ScanVerdict setting.
struct ClamdAddress {
    int local;             // 1: the Unix-domain socket at SocketPath; 0: TCP at Address
    char SocketPath[108];  // 107: sizeof sockaddr_un::sun_path less its zero, the host path
    sockaddr_in Address;   // IPv4 address and port
};

// Results of ParseScanVerdict.
enum {
    SCANNER_OFF = 0,      // "none" (any case) or empty: no verdict is asked
    SCANNER_CLAMD = 1,    // "clamd:/path" or "clamd:host:port", address filled in
    SCANNER_INVALID = 2,  // anything else, or a host without an IPv4 address: the scanner counts as unavailable
};

// Reads a ScanVerdict value: SCANNER_OFF, SCANNER_CLAMD or SCANNER_INVALID.
// A socket path is a Windows or host path (mapped as every file path);
// host is an IPv4 address or a name, looked up at each call, outside any
// deadline (an address saves the look-up).
int ParseScanVerdict(const char* setting, ClamdAddress* address);

// Results of ScanWithClamd, the four outcomes of a scan.
enum {
    CLAMD_CLEAN = 1,        // clamd read the file whole and found nothing
    CLAMD_INFECTED = 2,     // detail: the signature clamd named
    CLAMD_NOT_SCANNED = 3,  // detail: CLAMD_REASON_SIZE_LIMIT, _ENCRYPTED or _ERROR; clamd's reply in reply
    CLAMD_UNAVAILABLE = 4,  // detail: CLAMD_REASON_NO_CONNECTION, _DEADLINE or _NO_REPLY
};

// The reasons, as the verdict text and the log line carry them.
#define CLAMD_REASON_TOO_LARGE "too-large"          // larger than ScanMaxBytes: never sent (the caller's test)
#define CLAMD_REASON_SIZE_LIMIT "size-limit"        // clamd's own limit cut the scan
#define CLAMD_REASON_ENCRYPTED "encrypted"          // an encrypted archive or document clamd cannot look into
#define CLAMD_REASON_ERROR "error"                  // clamd answered an error, or an answer that is not one of its own
#define CLAMD_REASON_NO_CONNECTION "no-connection"  // no connection (not listening, a bad address)
#define CLAMD_REASON_DEADLINE "deadline"            // no whole answer within the deadline
#define CLAMD_REASON_NO_REPLY "no-reply"            // clamd closed the connection without an answer

// A signature name or a reason: 127 characters (clamd's own names are far
// shorter; a longer one is cut, and only shown).
enum { CLAMD_DETAIL_SIZE = 128 };
// clamd's answer as it came, for the log: 255 characters.
enum { CLAMD_REPLY_SIZE = 256 };

// Asks clamd at address for its verdict on the length bytes of file (from
// offset 0), all within deadlineMs from the connect on. Over a local
// socket the file's descriptor is handed over (FILDES: clamd reads the
// file itself, no copy); over TCP the bytes are sent in chunks (INSTREAM),
// and a reply that clamd sends while cutting the stream short is still
// read. Writes the signature or the reason into detail (CLAMD_DETAIL_SIZE
// bytes) and clamd's answer into reply (CLAMD_REPLY_SIZE bytes, empty when
// none came). One of the CLAMD_ results; the file's position is unchanged.
int ScanWithClamd(const ClamdAddress* address, FILE* file, int64_t length, DWORD deadlineMs, char* detail, char* reply);

// Sorts clamd's answer (without its terminating zero, its "fd[N]: " or
// "stream: " still in front) into one of CLAMD_CLEAN, CLAMD_INFECTED or
// CLAMD_NOT_SCANNED, with the signature or reason in detail.
int ReadClamdAnswer(const char* answer, char* detail);
