// Windows Sockets names over the system's sockets, with bounded calls.
#include "platform/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include "platform/clock.h"
#include "text.h"

namespace {
// Milliseconds of every time-out; 0 means SOCKET_TIMEOUT_MS.
std::atomic<DWORD> gTimeoutMs{0};

// Sets the receive or send time-out (option) of s to ms. 1, or 0 on failure.
int SetWait(SOCKET s, int option, DWORD ms) {
    struct timeval limit;
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder is scaled to microseconds so that tv_usec stays below one million: 2500 ms
    // gives 2 s and 500000 us.
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}
}  // namespace

// Needs no setup of its own: it ignores the requested version, reports 1.1, and returns a failure
// as the result itself.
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

int WSACleanup(void) { return 0; }

int closesocket(SOCKET s) { return close(s) == 0 ? 0 : SOCKET_ERROR; }

// Reads the override on each call, so a stored 0 falls back to SOCKET_TIMEOUT_MS.
DWORD SocketTimeout(void) {
    DWORD ms = gTimeoutMs.load();
    return ms != 0 ? ms : static_cast<DWORD>(SOCKET_TIMEOUT_MS);
}

// Connects without blocking and waits for the outcome, the wait shortened
// by the time a signal took; the socket is left blocking again.
int ConnectWithin(SOCKET s, const sockaddr_in* address, DWORD ms) {
    int flags = fcntl(s, F_GETFL);
    if (ms == 0 || flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return SOCKET_ERROR;
    int result = connect(s, reinterpret_cast<const sockaddr*>(address), sizeof *address);
    // After EINTR the connection goes on in the background, so it is waited for like EINPROGRESS;
    // a second connect would fail with EALREADY.
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        DWORD start = GetTickCount();
        struct pollfd p = {s, POLLOUT, 0};
        int ready;
        for (;;) {
            DWORD spent = GetTickCount() - start;
            // With ms 5000 and 1200 spent, this waits 3800 more. Once the time is used up, ready
            // is 0 without a poll, since ms - spent would wrap below zero.
            ready = spent < ms ? poll(&p, 1, static_cast<int>(ms - spent)) : 0;
            if (ready >= 0 || errno != EINTR) break;
        }
        int error = 0;
        socklen_t len = sizeof error;
        // A refused connection also wakes poll, so only SO_ERROR tells success from failure.
        if (ready == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) result = 0;
    }
    // The time-outs that SendWithin and ReceiveWithin set need a blocking socket, so failing to
    // restore the flags fails the whole call. The socket stays open for the caller to close.
    if (fcntl(s, F_SETFL, flags) != 0) result = -1;
    return result == 0 ? 0 : SOCKET_ERROR;
}

// May send fewer than len bytes; the count returned tells the caller where to go on. The time-out
// stays set on the socket afterwards.
int SendWithin(SOCKET s, const char* data, int len, DWORD ms) {
    if (ms == 0 || len < 0 || !SetWait(s, SO_SNDTIMEO, ms)) return SOCKET_ERROR;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process.
        ssize_t sent = send(s, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno != EINTR) return SOCKET_ERROR;
    }
}

// For a len above 0, a result of 0 means the peer closed its end; a time-out gives SOCKET_ERROR.
int ReceiveWithin(SOCKET s, char* buffer, int len, DWORD ms) {
    if (ms == 0 || len < 0 || !SetWait(s, SO_RCVTIMEO, ms)) return SOCKET_ERROR;
    for (;;) {
        ssize_t got = recv(s, buffer, static_cast<size_t>(len), 0);
        if (got >= 0) return static_cast<int>(got);
        if (errno != EINTR) return SOCKET_ERROR;
    }
}

SOCKET ConnectLocalWithin(const char* hostPath, DWORD ms) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path too long for sun_path is refused before a socket exists, so there is nothing to
    // close.
    if (ms == 0 || !TextCopy(address.sun_path, sizeof address.sun_path, hostPath)) return INVALID_SOCKET;
    SOCKET s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    // A local connect either completes or fails at once (a full backlog
    // fails with EAGAIN), so the time-out bounds only the signals' retries.
    int result;
    do {
        result = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Passes the open descriptor, not the contents: the receiver gets its own descriptor, sharing the
// file offset. The caller still closes file. Returns 1 or 0, unlike the calls that give
// SOCKET_ERROR.
int SendFileWithin(SOCKET s, FILE* file, DWORD ms) {
    // Bytes still in the stdio buffer would be invisible through the descriptor, hence the flush.
    if (ms == 0 || !SetWait(s, SO_SNDTIMEO, ms) || fflush(file) != 0) return 0;
    int fd = fileno(file);
    // A stream socket needs at least one byte of real data to carry the descriptor; its value is
    // not used here.
    char byte = 0;
    struct iovec part = {&byte, 1};
    // The union gives the byte buffer the alignment of a cmsghdr.
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control = {};
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof control.space;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the buffer's size.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        ssize_t sent = sendmsg(s, &message, MSG_NOSIGNAL);
        if (sent == 1) return 1;
        if (sent < 0 && errno != EINTR) return 0;
    }
}

void SetSocketTimeoutForTesting(DWORD milliseconds) { gTimeoutMs.store(milliseconds); }
