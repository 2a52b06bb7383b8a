"""Starting brimly-host for a test and talking to it over loopback.

Every test gets its own host on a free port (the host binds port 0 and
prints the one it got) and its own fresh prefix directory.
"""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import warnings

# Tests close sockets by dropping them; the warnings would bury the results.
warnings.simplefilter("ignore", ResourceWarning)

HOST_BIN = os.environ.get("BRIMLY_HOST", "")
BRIMLY_LIB = os.environ.get("BRIMLY_LIB", "")
ECHO_LIB = os.environ.get("ECHO_LIB", "")
DEMO_DOCROOT = os.environ.get("DEMO_DOCROOT", "")
ARTIFACTS = os.environ.get("E2E_ARTIFACTS", "")
# The host runs under the address sanitizer, whose shadow memory, redzones
# and quarantine of freed blocks make its RSS say little of the host's own.
SANITIZED = os.environ.get("BRIMLY_SANITIZED", "0") == "1"

START_TIMEOUT = 30.0  # seconds for the host to say it listens
STOP_TIMEOUT = 60.0   # seconds for a clean stop


class Host:
    """A running brimly-host. Use as a context manager."""

    def __init__(self, args=(), prefix=None, mount_lib=None, mount_url="/scripts/brimly.dll",
                 docroot=None, ini=None, keep_prefix=False, preexec_fn=None):
        self.workdir = tempfile.mkdtemp(prefix="brimly-e2e-")
        self.prefix = prefix or os.path.join(self.workdir, "prefix")
        self.keep_prefix = keep_prefix
        self.args = [HOST_BIN, "--listen", "127.0.0.1:0", "--prefix", self.prefix]
        if mount_lib is not None:
            self.args += ["--mount", "%s=%s" % (mount_url, mount_lib)]
        if docroot is not None:
            self.args += ["--docroot", docroot]
        self.args += list(args)
        self.mount_url = mount_url
        self.ini = ini
        self.preexec_fn = preexec_fn  # run in the host's process before it starts (another user, a umask)
        self.proc = None
        self.port = None
        self.stdout_lines = []
        self.stderr_path = os.path.join(self.workdir, "host.stderr")

    # --- life cycle -------------------------------------------------------
    def start(self):
        if self.ini is not None:
            os.makedirs(self.windows_dir(), exist_ok=True)
            with open(os.path.join(self.windows_dir(), "brimly.ini"), "w") as f:
                f.write(self.ini)
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     stdin=subprocess.DEVNULL, preexec_fn=self.preexec_fn)
        deadline = time.monotonic() + START_TIMEOUT
        buf = b""
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    text = line.decode("utf-8", "replace")
                    self.stdout_lines.append(text)
                    m = re.match(r"listening on http://127\.0\.0\.1:(\d+)/$", text)
                    if m:
                        self.port = int(m.group(1))
                        return self
            elif self.proc.poll() is not None:
                break
        self.proc.kill()
        self.proc.wait()
        raise RuntimeError("host did not start: stdout=%r stderr=%r" % (self.stdout_lines, self.stderr()))

    def stop(self):
        """SIGTERM and wait; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rest = self.proc.stdout.read()
        if rest:
            self.stdout_lines += rest.decode("utf-8", "replace").splitlines()
        self.proc.stdout.close()
        self.stderr_file.close()
        return self.proc.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        rc = self.stop()
        stderr = self.stderr()
        if not self.keep_prefix:
            shutil.rmtree(self.workdir, ignore_errors=True)
        # Every test also checks that its host stopped cleanly on SIGTERM.
        if exc_type is None and rc != 0:
            raise AssertionError("host exited with %r; its stderr ends with:\n%s" % (rc, stderr[-3000:]))
        return False

    # --- paths ---------------------------------------------------------------
    def windows_dir(self):
        return os.path.join(self.prefix, "drive_c", "windows")

    def temp_dir(self):
        return os.path.join(self.prefix, "drive_c", "temp")

    def body_dir(self):
        """Where the host keeps request bodies too large for memory."""
        return os.path.join(self.prefix, "tmp")

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def anon_rss_kib(self):
        """Anonymous memory only (heap, stacks): what a mapping of a file
        the host reads from does not count in."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
        return 0

    def sample_anon_rss(self, interval=0.005):
        """Starts sampling anon_rss_kib() on a thread; returns a function that
        stops it and gives the largest sample, in KiB."""
        import threading
        peak = [self.anon_rss_kib()]
        done = threading.Event()

        def run():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], self.anon_rss_kib())
                except OSError:
                    return
                done.wait(interval)

        t = threading.Thread(target=run, daemon=True)
        t.start()

        def stop():
            done.set()
            t.join()
            return peak[0]
        return stop

    def reset_peak_rss(self):
        """Resets the kernel's high-water mark (VmHWM) to the current RSS."""
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    # --- raw connections -------------------------------------------------
    def connect(self, timeout=30.0):
        return Conn(socket.create_connection(("127.0.0.1", self.port), timeout=timeout))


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
            chunk = self.recv(65536)
            if not chunk:
                return data
            data += chunk

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()

    def __del__(self):
        try:
            self.sock.close()
        except Exception:
            pass


def read_response(conn, limit=64 * 1024 * 1024):
    """Reads one response from a Conn: returns (status, headers with lower-case
    names, body). Knows Content-Length framing and close-delimited bodies;
    skips 100 Continue."""
    while True:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        head, sep, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if not sep or not lines[0].startswith("HTTP/"):
            return None, {}, data
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if status == 100:
            conn.unread(rest)
            continue
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(rest) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
            conn.unread(rest[n:])
            return status, headers, rest[:n]
        while len(rest) < limit:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, headers, rest


def wait_until(predicate, seconds=30.0):
    """Polls predicate until it holds or the time is up; gives its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


# --- the echo extension -----------------------------------------------------------
def echo_host(*args, **kw):
    """A Host with the echo extension at /ext/echo.dll."""
    kw.setdefault("mount_lib", ECHO_LIB)
    kw.setdefault("mount_url", "/ext/echo.dll")
    return Host(args=args, **kw)


def post(conn, path, body, extra=b""):
    """Sends one POST with a Content-Length body."""
    conn.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: t\r\nContent-Length: " + str(len(body)).encode() +
                 b"\r\n" + extra + b"\r\n" + body)


def parse_echo(body):
    """What /echo reports: (cbTotalBytes, cbAvailable, bytes read, FNV-1a, read failed)."""
    m = re.search(rb"total=(\d+) available=(\d+) read=(\d+) fnv=([0-9a-f]+) failed=(\d)", body)
    assert m, body
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4), 16), int(m.group(5))


def health(host):
    """GET /healthz on a new connection: (status, parsed JSON)."""
    import json
    c = host.connect()
    c.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    status, _, body = read_response(c)
    c.close()
    return status, json.loads(body) if status == 200 else None


def read_head(conn):
    """Reads the answer to a HEAD request, up to its blank line: (status,
    headers with lower-case names). read_response would wait for a body
    that Content-Length announces and HEAD never gets."""
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    lines = data.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/"):
        return None, {}
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers


def fnv1a(data, h=1469598103934665603):
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


# --- Brimly -------------------------------------------------------------------
FACTS_QUERY = ("id=!BRM_UPLOAD_ID&status=!BRM_UPLOAD_STATUS&file=!BRM_REMOTE_FILENAME"
               "&size=!BRM_LOCAL_FILESIZE&stored=!BRM_LOCAL_FILENAME")
UPLOAD_PATH = "/scripts/brimly.dll?" + FACTS_QUERY


def brimly_ini(port, extra_brimly="", security=""):
    """The INI file for a test host: the demo pages on the host's own
    address as result pages, the dump page on."""
    return ("[Brimly]\r\nTargetDir=c:\\temp\r\nLogFile=c:\\temp\\brimly.log\r\nPrefixFiles=no\r\n"
            "EnableDump=1\r\n" + extra_brimly +
            "[Redirection]\r\nOk=http://127.0.0.1:%d/ok.html\r\nError=http://127.0.0.1:%d/error.html\r\n"
            "Violation=http://127.0.0.1:%d/violation.html\r\n"
            "[Security]\r\nRejectExt=.exe.bat\r\n" % (port, port, port) + security)


class BrimlyHost(Host):
    """brimly-host with Brimly at /scripts/brimly.dll and the demo site."""

    def __init__(self, args=(), extra_brimly="", security="", **kw):
        kw.setdefault("docroot", DEMO_DOCROOT)
        super().__init__(args=args, mount_lib=BRIMLY_LIB, **kw)
        self.extra_brimly = extra_brimly
        self.security = security

    def start(self):
        super().start()
        self.write_ini(brimly_ini(self.port, self.extra_brimly, self.security))
        return self

    def write_ini(self, text):
        with open(os.path.join(self.windows_dir(), "brimly.ini"), "w", newline="") as f:
            f.write(text)

    def log_lines(self):
        try:
            with open(os.path.join(self.temp_dir(), "brimly.log"), "rb") as f:
                return f.read().decode("latin-1").splitlines()
        except OSError:
            return []

    def stored(self, name):
        with open(os.path.join(self.temp_dir(), name), "rb") as f:
            return f.read()


def multipart(boundary, files, fields=()):
    """A multipart/form-data body: fields as (name, value), files as
    (field, filename, bytes)."""
    out = b""
    for name, value in fields:
        out += (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + name.encode() + b"\"\r\n\r\n" +
                value.encode() + b"\r\n")
    for field, filename, data in files:
        out += (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + field.encode() +
                b"\"; filename=\"" + filename.encode() + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                data + b"\r\n")
    return out + b"--" + boundary + b"--\r\n"


def facts(location):
    """The query pairs of a redirect Location, decoded as a browser would."""
    from urllib.parse import urlsplit, parse_qs
    q = parse_qs(urlsplit(location).query, keep_blank_values=True)
    return {k: v[0] for k, v in q.items()}


def tricky_binary(size, boundary, seed=1):
    """Random bytes with CR LF pairs, NUL runs and the boundary's text inside
    (never at the start of a line, where it would really be a boundary)."""
    import random
    rnd = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        piece = rnd.randbytes(rnd.randint(100, 5000))
        piece += rnd.choice([b"\r\n", b"\0\0\0", b"x--" + boundary, b"\r\n\r\n", b"\0\r\n" + b"-" + boundary,
                             b"y--" + boundary + b"--", b"\n"])
        parts.append(piece)
        total += len(piece)
    data = b"".join(parts)[:size]
    # Whatever follows a line feed must not begin with the boundary text.
    marker = b"\n--" + boundary
    assert marker not in data
    return data
