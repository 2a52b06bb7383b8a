"""Starting brimly-host for a test and talking to it over loopback.

Every test gets its own host on a free port (the host binds port 0 and
prints the one it got) and its own fresh prefix directory. The client, the
multipart bodies, the prefix layout and the host's start are the shared
harness's (tests/harness), which the benchmark uses too.
"""
import os
import re
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import host as _host  # noqa: E402
from harness.client import Conn, get, read_answer, request_bytes, request_head, send  # noqa: E402,F401
from harness.ports import free_port, listening  # noqa: E402,F401
from harness.wait import wait_for, wait_until, wait_while_running  # noqa: E402,F401
from harness.multipart import form_body  # noqa: E402

# Tests close sockets by dropping them; the warnings would bury the results.
warnings.simplefilter("ignore", ResourceWarning)

HOST_BIN = os.environ.get("BRIMLY_HOST", "")
VERSION = os.environ.get("BRIMLY_VERSION", "")  # the project's, which the host and the package carry
BRIMLY_LIB = os.environ.get("BRIMLY_LIB", "")
ECHO_LIB = os.environ.get("ECHO_LIB", "")
DEMO_DOCROOT = os.environ.get("DEMO_DOCROOT", "")
ARTIFACTS = os.environ.get("E2E_ARTIFACTS", "")
# The host runs under a sanitizer (address or thread), whose shadow memory,
# redzones and quarantine of freed blocks make its RSS say little of the
# host's own.
SANITIZED = os.environ.get("BRIMLY_SANITIZED", "0") == "1"

START_TIMEOUT = _host.START_TIMEOUT
STOP_TIMEOUT = _host.STOP_TIMEOUT


class Host(_host.Host):
    """A running brimly-host (the build's, BRIMLY_HOST). Use as a context
    manager."""

    def __init__(self, args=(), prefix=None, mount_lib=None, mount_url="/scripts/brimly.dll",
                 docroot=None, ini=None, keep_prefix=False, preexec_fn=None):
        super().__init__(HOST_BIN, args=args, prefix=prefix, mount_lib=mount_lib, mount_url=mount_url,
                         docroot=docroot, ini=ini, keep_prefix=keep_prefix, preexec_fn=preexec_fn)


def read_response(conn, limit=64 * 1024 * 1024):
    """Reads one response from a Conn: returns (status, headers with lower-case
    names, body). Knows Content-Length, chunked and close-delimited bodies;
    skips 100 Continue. status is None when the bytes were not an answer."""
    a = read_answer(conn, limit)
    return a.status, a.headers, a.body


# --- the echo extension -----------------------------------------------------------
def echo_host(*args, **kw):
    """A Host with the echo extension at /ext/echo.dll."""
    kw.setdefault("mount_lib", ECHO_LIB)
    kw.setdefault("mount_url", "/ext/echo.dll")
    return Host(args=args, **kw)


def post(conn, path, body, headers=()):
    """Sends one POST with a Content-Length body."""
    send(conn, "POST", path, body, headers)


def parse_echo(body):
    """What /echo reports: (cbTotalBytes, cbAvailable, bytes read, FNV-1a, read failed)."""
    m = re.search(rb"total=(\d+) available=(\d+) read=(\d+) fnv=([0-9a-f]+) failed=(\d)", body)
    assert m, body
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4), 16), int(m.group(5))


def health(host):
    """GET /healthz on a new connection: (status, parsed JSON; None for an
    answer that is not the host's state)."""
    import json
    a = get(host.port, "/healthz", host="t")
    return a.status, json.loads(a.body) if a.status in (200, 503) and a.body.startswith(b"{") else None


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
        self.layout.write_ini(text)

    def log_lines(self):
        try:
            with open(os.path.join(self.temp_dir(), "brimly.log"), "rb") as f:
                return f.read().decode("latin-1").splitlines()
        except OSError:
            return []

    def logged(self, upload_id, status, seconds=30.0):
        """The activity log's lines once the upload upload_id has its line
        with status in it. A refused upload's line is written after its
        redirect went out, so a test that has read the answer waits for the
        line before it reads the log."""
        mark = " - %s - " % upload_id

        def has_line(lines):
            return any(mark in line and line.split(" - ")[4:5] == [status] for line in lines)
        return wait_for(self.log_lines, has_line, seconds)

    def stored(self, name):
        with open(os.path.join(self.temp_dir(), name), "rb") as f:
            return f.read()


def multipart(boundary, files, fields=()):
    """A multipart/form-data body: fields as (name, value), files as
    (field, filename, bytes)."""
    return form_body(boundary, files, fields)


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
