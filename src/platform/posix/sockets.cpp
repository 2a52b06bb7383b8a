// Windows Sockets names over the system's sockets, with bounded calls.
#include "platform/sockets.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "text.h"

namespace {
// Milliseconds of every time-out; 0 means SOCKET_TIMEOUT_MS.
std::atomic<DWORD> gTimeoutMs{0};
}  // namespace

// Grants version 1.1, the only one the extension asks for; returns 0.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    (void)wVersionRequested;
    if (lpWSAData == nullptr) return EFAULT;
    *lpWSAData = WSADATA{};
    lpWSAData->wVersion = MAKEWORD(1, 1);
    lpWSAData->wHighVersion = MAKEWORD(1, 1);
    TextCopy(lpWSAData->szDescription, "Berkeley sockets");
    TextCopy(lpWSAData->szSystemStatus, "Running");
    return 0;
}

// Releases nothing; returns 0.
int WSACleanup(void) { return 0; }

// Closes the descriptor; returns 0 or SOCKET_ERROR.
int closesocket(SOCKET s) { return close(s) == 0 ? 0 : SOCKET_ERROR; }

// Sets the receive and send time-outs; the send time-out also bounds a
// blocking connect on this system. Returns 0 or SOCKET_ERROR.
int ApplySocketTimeouts(SOCKET s) {
    DWORD ms = gTimeoutMs.load();
    if (ms == 0) ms = SOCKET_TIMEOUT_MS;
    struct timeval limit;
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return SOCKET_ERROR;
    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return SOCKET_ERROR;
    return 0;
}

// Sets the time-out length for tests; 0 restores the default.
void SetSocketTimeoutForTesting(DWORD milliseconds) { gTimeoutMs.store(milliseconds); }
