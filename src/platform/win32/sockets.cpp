// Time-outs for the Windows Sockets 1.1 calls; everything else is the
// system's own (wsock32).
#include "platform/sockets.h"

#include <atomic>

namespace {
// Milliseconds of every time-out; 0 means SOCKET_TIMEOUT_MS.
std::atomic<DWORD> gTimeoutMs{0};
}  // namespace

// Sets the receive and send time-outs. A blocking connect keeps the
// system's own limit (about 21 seconds without an answer). Returns 0 or
// SOCKET_ERROR.
int ApplySocketTimeouts(SOCKET s) {
    DWORD ms = gTimeoutMs.load();
    if (ms == 0) ms = SOCKET_TIMEOUT_MS;
    const char* value = reinterpret_cast<const char*>(&ms);
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, value, sizeof ms) != 0) return SOCKET_ERROR;
    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, value, sizeof ms) != 0) return SOCKET_ERROR;
    return 0;
}

// Sets the time-out length for tests; 0 restores the default.
void SetSocketTimeoutForTesting(DWORD milliseconds) { gTimeoutMs.store(milliseconds); }
