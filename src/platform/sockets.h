// Windows Sockets 1.1 over the system's Berkeley sockets.
//
// gethostbyname, htons and socket are the system's own; this header adds
// the Windows names around them and the connect, send and receive calls
// bounded by a time-out.
#pragma once

#include <cstdio>

#include "wintypes.h"

#ifdef _WIN32
#include <winsock.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)((BYTE)(high))) << 8)))
#define LOBYTE(w) ((BYTE)((w)&0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))

struct WSADATA {
    WORD wVersion;      // the version granted: low byte major, high byte minor
    WORD wHighVersion;  // the highest version this implementation offers
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

// Nothing needs starting here: fills the record with version 1.1 and
// returns 0.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);

// Nothing to release: returns 0.
int WSACleanup(void);

// Closes a socket. Returns 0 or SOCKET_ERROR.
int closesocket(SOCKET s);
#endif

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

// Length of every socket time-out: 30 seconds unless a test set another.
enum { SOCKET_TIMEOUT_MS = 30000 };

// The socket time-out in force: SOCKET_TIMEOUT_MS, or what a test set.
DWORD SocketTimeout(void);

// The blocking calls, each bounded so that a silent peer makes it fail
// instead of waiting for ever; ms 0 fails at once. A call interrupted by a
// signal is made again here, so callers never look at errno.

// Connects s to address within ms milliseconds. Returns 0 or SOCKET_ERROR.
int ConnectWithin(SOCKET s, const sockaddr_in* address, DWORD ms);

// Sends up to len bytes within ms milliseconds. Returns the number sent, or
// SOCKET_ERROR when the send fails or times out.
int SendWithin(SOCKET s, const char* data, int len, DWORD ms);

// Receives up to len bytes within ms milliseconds. Returns the number
// received, 0 when the peer has closed, or SOCKET_ERROR when the receive
// fails or times out.
int ReceiveWithin(SOCKET s, char* buffer, int len, DWORD ms);

// A stream socket connected to the local (Unix-domain) socket at hostPath,
// a host path, within ms milliseconds; INVALID_SOCKET when it cannot be
// made. Windows Sockets 1.1 have no local sockets: there it always fails.
SOCKET ConnectLocalWithin(const char* hostPath, DWORD ms);

// Sends one byte over the local socket s with the open file's descriptor
// attached, so that the peer reads the file itself and no byte of it is
// copied, within ms milliseconds. Returns 1, or 0 when it was not sent
// (always on Windows).
int SendFileWithin(SOCKET s, FILE* file, DWORD ms);

// For tests: from now on SocketTimeout gives milliseconds; 0 returns to
// SOCKET_TIMEOUT_MS.
void SetSocketTimeoutForTesting(DWORD milliseconds);
