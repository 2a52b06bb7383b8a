#include "notify/clamd_scan.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "text.h"

// Bytes of one INSTREAM chunk: large enough that the four bytes of each
// chunk's length cost nothing, small enough for the stack.
#define CLAMD_CHUNK_BYTES 65536

// A ScanVerdict value's longest host name, for the look-up: 253 characters
// of a DNS name.
#define CLAMD_HOST_SIZE 254

int ParseScanVerdict(const char* setting, ClamdAddress* address) {
    *address = ClamdAddress{};
    if (setting[0] == '\0' || TextEqualsNoCase(setting, "none")) return SCANNER_OFF;
    if (!TextStartsNoCase(setting, "clamd:")) return SCANNER_INVALID;
    const char* where = setting + 6;
    const char* colon = strrchr(where, ':');
    // A path: absolute on this system, or a Windows path with a drive
    // (whose one colon is the drive's).
    int isPath = where[0] == '/' || where[0] == '\\' || (colon == where + 1 && where[0] != '\0');
    if (isPath) {
        address->local = 1;
        return MapWindowsPath(where, address->SocketPath, sizeof address->SocketPath) ? SCANNER_CLAMD : SCANNER_INVALID;
    }
    if (colon == nullptr || colon == where || colon[1] == '\0') return SCANNER_INVALID;
    char host[CLAMD_HOST_SIZE];
    if (!TextCopyBytes(host, sizeof host, where, static_cast<size_t>(colon - where))) return SCANNER_INVALID;
    char* end = nullptr;
    unsigned long port = strtoul(colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535 || colon[1] < '0' || colon[1] > '9') return SCANNER_INVALID;
    address->Address.sin_family = AF_INET;
    address->Address.sin_port = htons(static_cast<unsigned short>(port));
    unsigned long numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        address->Address.sin_addr.s_addr = static_cast<uint32_t>(numeric);
        return SCANNER_CLAMD;
    }
    // Windows Sockets look names up only while started.
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return SCANNER_INVALID;
    int result = SCANNER_INVALID;
    struct hostent* entry = gethostbyname(host);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list[0] != nullptr) {
        memcpy(&address->Address.sin_addr, entry->h_addr_list[0], 4);
        result = SCANNER_CLAMD;
    }
    WSACleanup();
    return result;
}

// 1 when text of n bytes ends with the literal suffix of suffixLen bytes.
static int EndsWith(const char* text, size_t n, const char* suffix, size_t suffixLen) {
    return n >= suffixLen && memcmp(text + n - suffixLen, suffix, suffixLen) == 0;
}

int ReadClamdAnswer(const char* answer, char* detail) {
    size_t n = strlen(answer);
    // "fd[12]: " or "stream: " names what was scanned; an error about the
    // command itself ("INSTREAM size limit exceeded. ERROR") has none.
    const char* separator = strstr(answer, ": ");
    const char* verdict = separator != nullptr ? separator + 2 : answer;
    size_t verdictLen = n - static_cast<size_t>(verdict - answer);
    if (verdictLen == 2 && memcmp(verdict, "OK", 2) == 0) {
        TextCopy(detail, CLAMD_DETAIL_SIZE, "");
        return CLAMD_CLEAN;
    }
    if (EndsWith(verdict, verdictLen, TEXT_LIT(" FOUND")) && verdictLen > 6) {
        TextCopyBytes(detail, CLAMD_DETAIL_SIZE, verdict, verdictLen - 6);
        // What AlertExceedsMax and AlertEncrypted report in place of a
        // virus: the file was not looked at whole, which is no verdict.
        if (TextStartsNoCase(detail, "Heuristics.Limits.Exceeded")) {
            TextCopy(detail, CLAMD_DETAIL_SIZE, CLAMD_REASON_SIZE_LIMIT);
            return CLAMD_NOT_SCANNED;
        }
        if (TextStartsNoCase(detail, "Heuristics.Encrypted")) {
            TextCopy(detail, CLAMD_DETAIL_SIZE, CLAMD_REASON_ENCRYPTED);
            return CLAMD_NOT_SCANNED;
        }
        return CLAMD_INFECTED;
    }
    int sizeLimit = EndsWith(answer, n, TEXT_LIT(" ERROR")) && strstr(answer, "size limit exceeded") != nullptr;
    TextCopy(detail, CLAMD_DETAIL_SIZE, sizeLimit ? CLAMD_REASON_SIZE_LIMIT : CLAMD_REASON_ERROR);
    return CLAMD_NOT_SCANNED;
}

// Milliseconds left of deadlineMs since start; 0 once it has passed.
static DWORD TimeLeft(DWORD start, DWORD deadlineMs) {
    DWORD spent = GetTickCount() - start;
    return spent < deadlineMs ? deadlineMs - spent : 0;
}

// Sends all n bytes within the deadline. 1, or 0 when a send failed.
static int SendAll(SOCKET s, const char* bytes, size_t n, DWORD start, DWORD deadlineMs) {
    while (n > 0) {
        int sent = SendWithin(s, bytes, static_cast<int>(n), TimeLeft(start, deadlineMs));
        if (sent <= 0) return 0;
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
    return 1;
}

// Sends the file as INSTREAM chunks and the closing empty chunk. 1, or 0
// when a send failed (clamd may have cut the stream: its answer follows)
// or the file could not be read (*readFailed set).
static int SendStream(SOCKET s, FILE* file, int64_t length, DWORD start, DWORD deadlineMs, int* readFailed) {
    static const char kCommand[] = "zINSTREAM";
    char chunk[4 + CLAMD_CHUNK_BYTES];
    if (!SendAll(s, kCommand, sizeof kCommand, start, deadlineMs)) return 0;
    for (int64_t at = 0; at < length;) {
        size_t want = length - at < CLAMD_CHUNK_BYTES ? static_cast<size_t>(length - at) : CLAMD_CHUNK_BYTES;
        int64_t got = FileReadAt(file, at, chunk + 4, want);
        if (got <= 0) {
            *readFailed = 1;
            return 0;
        }
        uint32_t size = static_cast<uint32_t>(got);
        chunk[0] = static_cast<char>(size >> 24);
        chunk[1] = static_cast<char>(size >> 16);
        chunk[2] = static_cast<char>(size >> 8);
        chunk[3] = static_cast<char>(size);
        if (!SendAll(s, chunk, 4 + static_cast<size_t>(got), start, deadlineMs)) return 0;
        at += got;
    }
    static const char kEnd[4] = {0, 0, 0, 0};
    return SendAll(s, kEnd, sizeof kEnd, start, deadlineMs);
}

// Owns the socket and Windows Sockets and releases both on the one way out.
int ScanWithClamd(const ClamdAddress* address, FILE* file, int64_t length, DWORD deadlineMs, char* detail,
                  char* reply) {
    static const char kFildes[] = "zFILDES";
    WSADATA data;
    DWORD start = GetTickCount();
    int result = CLAMD_UNAVAILABLE;
    const char* reason = CLAMD_REASON_NO_CONNECTION;
    int readFailed = 0;
    int whole = 0;     // the answer came with its terminating zero
    int timedOut = 0;  // the deadline passed before it did
    size_t got = 0;
    TextCopy(detail, CLAMD_DETAIL_SIZE, "");
    TextCopy(reply, CLAMD_REPLY_SIZE, "");
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
        TextCopy(detail, CLAMD_DETAIL_SIZE, reason);
        return result;
    }
    SOCKET s = INVALID_SOCKET;
    if (address->local) {
        s = ConnectLocalWithin(address->SocketPath, deadlineMs);
    } else {
        s = socket(AF_INET, SOCK_STREAM, 0);
        if (s != INVALID_SOCKET && ConnectWithin(s, &address->Address, deadlineMs) != 0) {
            closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    if (s != INVALID_SOCKET) {
        // A send that fails may be clamd ending the stream at its limit,
        // with its answer already on the way: the answer is read whatever
        // happened to the sending.
        if (address->local) {
            if (SendAll(s, kFildes, sizeof kFildes, start, deadlineMs)) {
                SendFileWithin(s, file, TimeLeft(start, deadlineMs));
            }
        } else {
            SendStream(s, file, length, start, deadlineMs, &readFailed);
        }
        // The answer ends with its zero (the "z" of the command), or where
        // clamd closes the connection.
        while (got + 1 < CLAMD_REPLY_SIZE) {
            DWORD left = TimeLeft(start, deadlineMs);
            if (left == 0) {
                timedOut = 1;
                break;
            }
            int n = ReceiveWithin(s, reply + got, static_cast<int>(CLAMD_REPLY_SIZE - 1 - got), left);
            if (n < 0 && TimeLeft(start, deadlineMs) == 0) timedOut = 1;
            if (n <= 0) break;
            void* zero = memchr(reply + got, '\0', static_cast<size_t>(n));
            got += static_cast<size_t>(n);
            if (zero != nullptr) {
                got = static_cast<size_t>(static_cast<char*>(zero) - reply);
                whole = 1;
                break;
            }
        }
        reply[got] = '\0';
        closesocket(s);
        reason = timedOut ? CLAMD_REASON_DEADLINE : CLAMD_REASON_NO_REPLY;
    }
    WSACleanup();
    if (readFailed) {
        // The file could not be read back: clamd saw only part of it.
        TextCopy(detail, CLAMD_DETAIL_SIZE, CLAMD_REASON_ERROR);
        return CLAMD_NOT_SCANNED;
    }
    if (got == 0 || (!whole && timedOut)) {
        TextCopy(detail, CLAMD_DETAIL_SIZE, reason);
        return result;
    }
    result = ReadClamdAnswer(reply, detail);
    // An answer cut short ("fd[5]: OK" of "fd[5]: OK.Name FOUND") is never
    // taken for a clean file.
    if (!whole && result == CLAMD_CLEAN) {
        TextCopy(detail, CLAMD_DETAIL_SIZE, CLAMD_REASON_ERROR);
        result = CLAMD_NOT_SCANNED;
    }
    return result;
}
