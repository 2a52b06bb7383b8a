"""Many client connections at once: opened without blocking and waited for
together, as a crowd of clients would open them, each from a loopback
address of its own choosing."""
import errno
import select
import socket
import time

OPEN_TIMEOUT_S = 60


def open_many(port, n, source, first=b""):
    """n connections to 127.0.0.1:port, the i-th from the loopback address
    source(i); each one that connects sends first once (when given).
    Returns (the sockets that connected, how many did not)."""
    socks, failed, waiting = [], 0, {}
    poller = select.epoll()
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source(i), 0))
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", port)) in (0, errno.EINPROGRESS):
            waiting[s.fileno()] = s
            poller.register(s, select.EPOLLOUT)
        else:
            s.close()
            failed += 1
    deadline = time.monotonic() + OPEN_TIMEOUT_S
    while waiting and time.monotonic() < deadline:
        for fd, _ in poller.poll(0.2):
            s = waiting.pop(fd)
            poller.unregister(fd)
            try:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    if first:
                        s.send(first)
                    socks.append(s)
                    continue
            except OSError:
                pass
            s.close()
            failed += 1
    for s in waiting.values():
        s.close()
    poller.close()
    return socks, failed + len(waiting)
