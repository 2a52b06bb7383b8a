// Bounded connect, send and receive over the system's Windows Sockets 1.1
// (wsock32); everything else is the system's own. Windows Sockets report
// through WSAGetLastError and never set errno.
#include "platform/sockets.h"

#include <atomic>

namespace {
// Milliseconds of every time-out; 0 means SOCKET_TIMEOUT_MS.
std::atomic<DWORD> gTimeoutMs{0};

// Sets the receive or send time-out (option) of s to ms. 1, or 0 on failure.
int SetWait(SOCKET s, int option, DWORD ms) {
    return setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}
}  // namespace

DWORD SocketTimeout(void) {
    DWORD ms = gTimeoutMs.load();
    return ms != 0 ? ms : static_cast<DWORD>(SOCKET_TIMEOUT_MS);
}

// Connects without blocking and waits for the outcome: a blocking connect
// would wait as long as the system retries (minutes). The socket is left
// blocking again.
int ConnectWithin(SOCKET s, const sockaddr_in* address, DWORD ms) {
    u_long on = 1, off = 0;
    if (ms == 0 || ioctlsocket(s, FIONBIO, &on) != 0) return SOCKET_ERROR;
    int result = connect(s, reinterpret_cast<const sockaddr*>(address), sizeof *address);
    if (result == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit;
        limit.tv_sec = static_cast<long>(ms / 1000);
        limit.tv_usec = static_cast<long>((ms % 1000) * 1000);
        int ready = select(0, nullptr, &writable, &failed, &limit);
        result = ready == 1 && FD_ISSET(s, &writable) ? 0 : SOCKET_ERROR;
    }
    if (ioctlsocket(s, FIONBIO, &off) != 0) result = SOCKET_ERROR;
    return result == 0 ? 0 : SOCKET_ERROR;
}

int SendWithin(SOCKET s, const char* data, int len, DWORD ms) {
    if (ms == 0 || !SetWait(s, SO_SNDTIMEO, ms)) return SOCKET_ERROR;
    return send(s, data, len, 0);
}

int ReceiveWithin(SOCKET s, char* buffer, int len, DWORD ms) {
    if (ms == 0 || !SetWait(s, SO_RCVTIMEO, ms)) return SOCKET_ERROR;
    return recv(s, buffer, len, 0);
}

// Windows Sockets 1.1 know only Internet sockets.
SOCKET ConnectLocalWithin(const char* hostPath, DWORD ms) { return INVALID_SOCKET; }

int SendFileWithin(SOCKET s, FILE* file, DWORD ms) { return 0; }

void SetSocketTimeoutForTesting(DWORD milliseconds) { gTimeoutMs.store(milliseconds); }
