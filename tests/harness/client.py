"""An HTTP/1.1 client for loopback: a connection that keeps what it read past
one answer for the next, an answer reader, the bytes of an ordinary request
(request_head, request_bytes) and their senders, one of which can pass a
file range to the kernel (sendfile) instead of through Python, and a GET on
a connection of its own. A test about malformed or hostile bytes types them
itself; every other request is made here."""
import socket

READ_SIZE = 65536


class Conn:
    """A client socket that keeps bytes read past the end of a response for
    the next one, so pipelined and keep-alive answers can be read in turn."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def sendall(self, data):
        self.sock.sendall(data)

    def recv(self, n):
        if self.pending:
            d, self.pending = self.pending[:n], self.pending[n:]
            return d
        return self.sock.recv(n)

    def unread(self, data):
        self.pending = data + self.pending

    def read_all(self):
        data = b""
        while True:
            chunk = self.recv(READ_SIZE)
            if not chunk:
                return data
            data += chunk

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.sock.close()
        except Exception:
            pass


def connect(port, timeout=30.0, nodelay=False):
    """A Conn to 127.0.0.1:port."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if nodelay:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Conn(sock)


class Answer:
    """One HTTP answer: status (None when the bytes were not one), headers
    with lower-case names, body, and whether the connection may carry the
    next request."""

    def __init__(self, status, headers, body, reusable):
        self.status, self.headers, self.body, self.reusable = status, headers, body, reusable

    def brief(self):
        return "%s %s %r" % (self.status, self.headers.get("location", "")[:80], self.body[:80])


def read_more(conn, have, want):
    """have extended from conn until it holds want bytes or the peer closed."""
    while len(have) < want:
        chunk = conn.recv(READ_SIZE)
        if not chunk:
            break
        have += chunk
    return have


def read_chunked(conn, rest):
    """Decodes a chunked body that starts in rest; what follows it stays
    unread on conn. Returns (body, complete?)."""
    body = b""
    while True:
        while b"\r\n" not in rest:
            chunk = conn.recv(READ_SIZE)
            if not chunk:
                return body, False
            rest += chunk
        size_line, rest = rest.split(b"\r\n", 1)
        size = int(size_line.split(b";")[0], 16)
        rest = read_more(conn, rest, size + 2)
        if size == 0:
            # No trailers are expected: the empty line ends the body.
            conn.unread(rest[2:])
            return body, True
        if len(rest) < size + 2:
            return body + rest[:size], False
        body += rest[:size]
        rest = rest[size + 2:]


def read_answer(conn, limit=64 * 1024 * 1024):
    """Reads one answer from a Conn. Knows Content-Length, chunked and
    close-delimited bodies (the last up to limit bytes); skips 100 Continue."""
    while True:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(READ_SIZE)
            if not chunk:
                break
            data += chunk
        head, sep, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if not sep or not lines[0].startswith("HTTP/"):
            return Answer(None, {}, data, False)
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if status == 100:
            conn.unread(rest)
            continue
        closes = lines[0].startswith("HTTP/1.0") or headers.get("connection", "").lower() == "close"
        if "content-length" in headers:
            n = int(headers["content-length"])
            rest = read_more(conn, rest, n)
            conn.unread(rest[n:])
            return Answer(status, headers, rest[:n], not closes and len(rest) >= n)
        if headers.get("transfer-encoding", "").lower().endswith("chunked"):
            body, complete = read_chunked(conn, rest)
            return Answer(status, headers, body, not closes and complete)
        while len(rest) < limit:
            chunk = conn.recv(READ_SIZE)
            if not chunk:
                break
            rest += chunk
        return Answer(status, headers, rest, False)


def pieces_length(pieces):
    """The byte count of a body given as pieces: bytes, or (path, offset,
    count) file ranges."""
    return sum(len(p) if isinstance(p, (bytes, bytearray)) else p[2] for p in pieces)


def send_pieces(conn, pieces):
    """Sends bytes pieces as they are and file ranges with sendfile, so a
    large body never passes through this process."""
    for p in pieces:
        if isinstance(p, (bytes, bytearray)):
            conn.sendall(p)
        else:
            path, offset, count = p
            with open(path, "rb") as f:
                if conn.sock.sendfile(f, offset, count) != count:
                    raise ConnectionError("sendfile sent less than asked")


def _text(value):
    return value.decode("latin-1") if isinstance(value, (bytes, bytearray)) else str(value)


def request_head(method, path, port=None, headers=(), length=None, host=None, version="HTTP/1.1"):
    """The request line and header block of an ordinary request: Host (host,
    else 127.0.0.1:port, else "t") and Content-Length (when length is not
    None) first, then headers (a dict or (name, value) pairs, str or bytes)
    in their order."""
    host = host if host is not None else "127.0.0.1:%d" % port if port is not None else "t"
    head = ["%s %s %s" % (_text(method), _text(path), version), "Host: " + _text(host)]
    if length is not None:
        head.append("Content-Length: %d" % length)
    pairs = headers.items() if isinstance(headers, dict) else headers
    head += ["%s: %s" % (_text(k), _text(v)) for k, v in pairs]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")


def request_bytes(method, path, body=b"", headers=(), host=None, port=None):
    """A whole request with a Content-Length body (none for an empty body
    of a GET or HEAD)."""
    bare = not body and _text(method) in ("GET", "HEAD", "DELETE")
    return request_head(method, path, port, headers, None if bare else len(body), host) + body


def request(conn, port, method, path, headers, pieces):
    """Sends one request with a body of pieces and reads its answer."""
    conn.sendall(request_head(method, path, port, headers, pieces_length(pieces)))
    send_pieces(conn, pieces)
    return read_answer(conn)


def send(conn, method, path, body=b"", headers=(), host=None):
    """Sends one ordinary request (request_bytes) on conn; the caller reads
    the answer when it wants it."""
    conn.sendall(request_bytes(method, path, body, headers, host))


def get(port, path, headers=(), host=None, source=None, timeout=60.0):
    """One GET on a connection of its own (from the loopback address source
    when given) that asks the server to close after it: the Answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0) if source else None)
    with Conn(sock) as conn:
        pairs = list(headers.items() if isinstance(headers, dict) else headers) + [("Connection", "close")]
        conn.sendall(request_head("GET", path, port, pairs, host=host))
        return read_answer(conn)
