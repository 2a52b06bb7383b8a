// Windows Sockets 1.1 over the system's Berkeley sockets.
//
// gethostbyname, htons, socket, connect, send and recv are the system's own;
// this header adds the Windows names around them and the time-outs that
// bound every blocking call.
#pragma once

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
#define LOBYTE(w) ((BYTE)((w) & 0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))

struct WSADATA {
    WORD wVersion;       // the version granted: low byte major, high byte minor
    WORD wHighVersion;   // the highest version this implementation offers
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

// Bounds connect, send and recv on the socket by the time-out, so that a
// silent peer makes the call fail instead of waiting for ever. Call it
// before connect. Returns 0 or SOCKET_ERROR.
int ApplySocketTimeouts(SOCKET s);

// For tests: from now on ApplySocketTimeouts uses milliseconds; 0 returns to
// SOCKET_TIMEOUT_MS.
void SetSocketTimeoutForTesting(DWORD milliseconds);
