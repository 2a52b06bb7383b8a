"""Free loopback ports for the servers a test or the benchmark starts, and
whether one is listening yet."""
import socket


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago: a server started
    on it may still lose it to another, so callers that can retry do."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port, timeout=1.0):
    """True when something accepts a connection on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False
