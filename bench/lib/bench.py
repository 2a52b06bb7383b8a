#!/usr/bin/python3
"""Side-by-side upload benchmark: Brimly (brimly-host), nginx WebDAV PUT,
nginx + PHP-FPM and dd, each started here on free loopback ports.

Every figure is measured in this run; ratios compare systems measured in
the same run, round-robin, so that the noise of a shared machine falls on
all of them alike. Started by bench/run, which builds the release binaries
and the load generator first.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH)
PEERS = os.path.join(BENCH, "peers")
RESULTS = os.path.join(BENCH, "results")

KIB = 1024
MIB = 1024 * 1024
GIB = 1024 * MIB
CLK_TCK = os.sysconf("SC_CLK_TCK")
BOUNDARY = "----brimlybench3f9a61d2c8e7"
SMALL_SIZE = 4096
SMALL_PAD = 64
REQUEST_TIMEOUT_S = 300
START_TIMEOUT_S = 30

# The issue's targets, as (label, system, other system or None, case, ratio).
TARGETS = [
    ("1 GiB file: Brimly / nginx PUT", "1gib", "brimly", "nginx-put", 0.7),
    ("1 GiB file: Brimly / nginx+PHP-FPM", "1gib", "brimly", "nginx-php", 3.0),
    ("100-file form: Brimly / nginx+PHP-FPM", "form100", "brimly", "nginx-php", 2.0),
    ("4 KiB uploads: Brimly / nginx+PHP-FPM req/s", "small", "brimly", "nginx-php", 2.0),
]
RSS_SLACK = 32 * MIB


def log(*args):
    print(*args, flush=True)


# ---------------------------------------------------------------- processes

class Started:
    """A process this run started, in its own session so that it and its
    children can be stopped together by its own process-group id."""

    def __init__(self, name, argv, logfile, env=None, cwd=None):
        self.name = name
        self.logfile = logfile
        self.out = open(logfile, "ab")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                     start_new_session=True)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=15)
        else:
            # The leader is gone; its group may still hold children.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.out.close()

    def tail(self, n=5):
        try:
            with open(self.logfile, "rb") as f:
                return b"".join(f.readlines()[-n:]).decode(errors="replace").strip()
        except OSError:
            return ""


def process_tree(root_pids):
    """The given pids and all their descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], list(root_pids)
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / CLK_TCK
        except (OSError, IndexError, ValueError):
            pass
    return total


def reset_peak_rss(pids):
    ok = True
    for pid in pids:
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            ok = False
    return ok


def peak_rss(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1]) * KIB
        except OSError:
            pass
    return total


class RssSampler:
    """Samples the summed RSS every few milliseconds: a cross-check for the
    kernel's peak counter, and the figure used where it cannot be reset."""

    def __init__(self, pids):
        self.pids = pids
        self.peak = 0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_flag.is_set():
            total = 0
            for pid in self.pids:
                try:
                    with open(f"/proc/{pid}/statm") as f:
                        total += int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
                except OSError:
                    pass
            self.peak = max(self.peak, total)
            self.stop_flag.wait(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=START_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.alive():
            raise RuntimeError(f"{proc.name} exited at start: {proc.tail()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{proc.name} did not listen on {port} within {timeout} s")


def wait_log(proc, pattern, timeout=START_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(proc.logfile, "rb") as f:
            if pattern in f.read():
                return
        if not proc.alive():
            raise RuntimeError(f"{proc.name} exited at start: {proc.tail()}")
        time.sleep(0.05)
    raise RuntimeError(f"{proc.name} did not print {pattern!r} within {timeout} s")


# ------------------------------------------------------------------- HTTP

class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def brief(self):
        loc = self.headers.get("location", "")
        return f"{self.status} {loc[:80]} {self.body[:80]!r}"


def read_answer(sock):
    """Reads one HTTP answer. Returns (Answer, reusable connection?)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before the answer ({buf[:80]!r})")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    closes = lines[0].startswith("HTTP/1.0") or headers.get("connection", "").lower() == "close"
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return Answer(status, headers, rest[:n]), not closes
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while not rest.endswith(b"0\r\n\r\n"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return Answer(status, headers, rest), not closes
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return Answer(status, headers, rest), False


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_pieces(sock, pieces):
    """Sends bytes pieces as they are and (path, offset, count) pieces with
    sendfile, so a 1 GiB body never passes through this process."""
    for p in pieces:
        if isinstance(p, (bytes, bytearray)):
            sock.sendall(p)
        else:
            path, offset, count = p
            with open(path, "rb") as f:
                if sock.sendfile(f, offset, count) != count:
                    raise ConnectionError("sendfile sent less than asked")


def pieces_length(pieces):
    return sum(len(p) if isinstance(p, (bytes, bytearray)) else p[2] for p in pieces)


def request(sock, port, method, path, headers, pieces):
    head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}",
            f"Content-Length: {pieces_length(pieces)}"]
    head += [f"{k}: {v}" for k, v in headers.items()]
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
    send_pieces(sock, pieces)
    return read_answer(sock)


def multipart(parts):
    """parts: list of (field name, file name or None, pieces). Returns the
    body as pieces: the part headers as bytes, file data as file ranges."""
    out = []
    for name, filename, data in parts:
        disp = f'Content-Disposition: form-data; name="{name}"'
        if filename is not None:
            disp += f'; filename="{filename}"\r\nContent-Type: application/octet-stream'
        out.append(f"--{BOUNDARY}\r\n{disp}\r\n\r\n".encode())
        out.extend(data)
        out.append(b"\r\n")
    out.append(f"--{BOUNDARY}--\r\n".encode())
    # Merge neighbouring byte pieces into one send.
    merged = []
    for p in out:
        if merged and isinstance(p, bytes) and isinstance(merged[-1], bytes):
            merged[-1] += p
        else:
            merged.append(p)
    return merged


FORM_TYPE = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}


# ------------------------------------------------------------- test data

class Data:
    """The bytes every system receives, made once per run."""

    def __init__(self, root, cases):
        self.root = root
        os.makedirs(root)
        self.files = {}
        for case in cases:
            if case.kind == "single":
                self.files[case.key] = self.make(f"single-{case.key}.bin", case.size)
        if any(c.kind == "form" for c in cases):
            self.form_blob = self.make("form-files.bin", FORM_FILES * FORM_FILE_SIZE)
        if any(c.kind == "small" for c in cases):
            self.small_block = self.make("small-block.bin", SMALL_SIZE)

    def make(self, name, size):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 16 * MIB)
                f.write(os.urandom(n))
                left -= n
        return path


def same_bytes(path, src, offset=0, size=None):
    """True when the file at path holds exactly size bytes of src from offset."""
    if size is None:
        size = os.path.getsize(src) - offset
    try:
        if os.path.getsize(path) != size:
            return False
        with open(path, "rb") as a, open(src, "rb") as b:
            b.seek(offset)
            left = size
            while left:
                n = min(left, 16 * MIB)
                if a.read(n) != b.read(n):
                    return False
                left -= n
        return True
    except OSError:
        return False


def small_content(name, block):
    pad = name.encode().ljust(SMALL_PAD, b" ")
    return pad + block[:SMALL_SIZE - SMALL_PAD]


# ------------------------------------------------------------------ cases

FORM_FILES = 100
FORM_FILE_SIZE = 64 * KIB


class Case:
    def __init__(self, key, title, kind, size=0, requests=0, clients=0):
        self.key, self.title, self.kind = key, title, kind
        self.size, self.requests, self.clients = size, requests, clients

    def payload(self):
        if self.kind == "single":
            return self.size
        if self.kind == "form":
            return FORM_FILES * FORM_FILE_SIZE
        return self.requests * SMALL_SIZE


def all_cases(quick):
    small_n = 400 if quick else 2000
    return [
        Case("1mib", "1 MiB file", "single", size=MIB),
        Case("64mib", "64 MiB file", "single", size=64 * MIB),
        Case("1gib", "1 GiB file", "single", size=GIB),
        Case("form100", "form: 100 files of 64 KiB + 100 text fields", "form"),
        Case("small", f"4 KiB uploads, {small_n} requests, 8 clients", "small",
             requests=small_n, clients=8),
    ]


# ---------------------------------------------------------------- systems

class System:
    key = ""
    title = ""

    def __init__(self, work, tools):
        self.work = os.path.join(work, self.key)
        self.store = os.path.join(self.work, "store")
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.store)
        os.makedirs(self.tmp)
        os.chmod(self.work, 0o755)
        self.tools = tools
        self.procs = []
        self.port = None

    def start(self):
        pass

    def prepare(self, case, tag, data):
        pass

    def stop(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []

    def alive(self):
        return all(p.alive() for p in self.procs)

    def pids(self):
        return process_tree([p.proc.pid for p in self.procs])

    def clear_store(self):
        for d in (self.store, self.tmp):
            for name in os.listdir(d):
                path = os.path.join(d, name)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)

    def stored_names(self, tag=None):
        names = os.listdir(self.store)
        if tag is not None:
            # Files of earlier runs of the case stay until the case ends; the
            # system's own leftovers (a spool file, say) are never skipped.
            names = [n for n in names if n.startswith(tag + "-") or not n.startswith(self.case_prefix)]
        return sorted(names)

    case_prefix = "\0"

    # Each returns None on success or a text saying what went wrong.
    def check_single(self, name, src, tag=None):
        names = self.stored_names(tag)
        if names != [name]:
            return f"store holds {names[:5]} (expected [{name!r}])"
        if not same_bytes(os.path.join(self.store, name), src):
            return f"{name} differs from the sent bytes"
        return None

    def check_form(self, tag, blob):
        expected = [f"{tag}-{k:03d}.bin" for k in range(FORM_FILES)]
        names = self.stored_names(tag)
        if names != sorted(expected):
            return f"store holds {len(names)} files, expected {FORM_FILES} ({names[:3]})"
        for k, name in enumerate(expected):
            if not same_bytes(os.path.join(self.store, name), blob, k * FORM_FILE_SIZE, FORM_FILE_SIZE):
                return f"{name} differs from the sent bytes"
        return None

    def check_small(self, tag, n, block_path):
        with open(block_path, "rb") as f:
            block = f.read()
        expected = [f"{tag}-{i:05d}.bin" for i in range(n)]
        names = self.stored_names(tag)
        if names != expected:
            return f"store holds {len(names)} files, expected {n}"
        for name in expected:
            with open(os.path.join(self.store, name), "rb") as f:
                if f.read() != small_content(name, block):
                    return f"{name} differs from the sent bytes"
        return None

    def run_loadgen(self, mode, path, case, tag, block, expect, location=None):
        argv = [self.tools["loadgen"], str(self.port), mode, path, str(case.requests),
                str(case.clients), tag, block, str(expect)]
        if location:
            argv.append(location)
        t0 = time.monotonic()
        r = subprocess.run(argv, capture_output=True, text=True, timeout=180)
        wall = time.monotonic() - t0
        m = re.search(r"ok=(\d+) fail=(\d+) seconds=([\d.]+)(?: error=(.*))?", r.stdout)
        if not m:
            return wall, f"load generator failed: {r.stdout.strip()} {r.stderr.strip()}"
        if int(m.group(2)):
            return float(m.group(3)), f"{m.group(2)} requests failed; first: {m.group(4)}"
        return float(m.group(3)), None


class Brimly(System):
    key = "brimly"
    title = "Brimly (brimly-host)"

    def start(self):
        self.port = free_port()
        prefix = os.path.join(self.work, "prefix")
        windows = os.path.join(prefix, "drive_c", "windows")
        os.makedirs(windows, exist_ok=True)
        os.makedirs(os.path.join(prefix, "drive_c", "temp"), exist_ok=True)
        self.ok_url = f"http://127.0.0.1:{self.port}/bench-ok.html"
        with open(os.path.join(windows, "brimly.ini"), "w") as f:
            # As a user would leave it, scan and mail off (their defaults),
            # with the target directory and the log in this run's folder.
            f.write("[Brimly]\n"
                    f"TargetDir={self.store}\n"
                    f"LogFile={os.path.join(self.work, 'brimly.log')}\n"
                    "[Redirection]\n"
                    f"Ok={self.ok_url}\n"
                    f"Error=http://127.0.0.1:{self.port}/bench-error.html\n"
                    f"Violation=http://127.0.0.1:{self.port}/bench-violation.html\n"
                    "[Security]\nVirusScan=none\nSendMail=no\n")
        argv = [self.tools["brimly-host"], "--listen", f"127.0.0.1:{self.port}",
                "--prefix", prefix, "--mount", f"/scripts/brimly.dll={self.tools['libbrimly']}"]
        p = Started("brimly-host", argv, os.path.join(self.work, "host.log"))
        self.procs = [p]
        wait_log(p, b"listening on http://")
        wait_port(self.port, p)

    def clear_store(self):
        super().clear_store()

    def answer_ok(self, ans):
        return ans.status == 302 and ans.headers.get("location", "").startswith(self.ok_url)

    def upload(self, pieces):
        with connect(self.port) as s:
            ans, _ = request(s, self.port, "POST", "/scripts/brimly.dll?bench=1", FORM_TYPE, pieces)
        return None if self.answer_ok(ans) else f"answer {ans.brief()}"

    def run_single(self, case, src, name):
        return self.upload(multipart([("file", name, [(src, 0, case.size)])]))

    def run_form(self, tag, blob):
        return self.upload(form_parts(tag, blob))

    def run_small(self, case, tag, block):
        return self.run_loadgen("post", "/scripts/brimly.dll?bench=1", case, tag, block, 302, self.ok_url)


def form_parts(tag, blob):
    parts = []
    for k in range(FORM_FILES):
        parts.append((f"note{k:03d}", None, [f"note for file {k} of the form".encode()]))
        parts.append((f"file{k:03d}", f"{tag}-{k:03d}.bin",
                      [(blob, k * FORM_FILE_SIZE, FORM_FILE_SIZE)]))
    return multipart(parts)


def nginx_conf(template, out, values):
    with open(os.path.join(PEERS, template)) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace(f"@{k}@", v)
    with open(out, "w") as f:
        f.write(text)


def user_line(nginx):
    if os.geteuid() != 0:
        return ""
    return "user root root;" if nginx else "user = root\ngroup = root"


class NginxPut(System):
    key = "nginx-put"
    title = "nginx WebDAV PUT"

    def start(self):
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        nginx_conf("nginx-put.conf", conf, {"USER_LINE": user_line(True), "RUN": self.work,
                                            "TMP": self.tmp, "STORE": self.store,
                                            "PORT": str(self.port)})
        p = Started("nginx (PUT)", ["nginx", "-e", "stderr", "-p", self.work, "-c", conf,
                                    "-g", "daemon off;"], os.path.join(self.work, "nginx.out"))
        self.procs = [p]
        wait_port(self.port, p)

    def put(self, sock, name, pieces):
        ans, keep = request(sock, self.port, "PUT", f"/store/{name}",
                            {"Content-Type": "application/octet-stream"}, pieces)
        return (None if ans.status == 201 else f"answer {ans.brief()}"), keep

    def run_single(self, case, src, name):
        with connect(self.port) as s:
            err, _ = self.put(s, name, [(src, 0, case.size)])
        return err

    def run_form(self, tag, blob):
        # The same 100 files as 100 PUTs on one kept-alive connection (PUT
        # has no form, so the text fields are not sent).
        s = connect(self.port)
        try:
            for k in range(FORM_FILES):
                err, keep = self.put(s, f"{tag}-{k:03d}.bin", [(blob, k * FORM_FILE_SIZE, FORM_FILE_SIZE)])
                if err:
                    return err
                if not keep:
                    s.close()
                    s = connect(self.port)
        finally:
            s.close()
        return None

    def run_small(self, case, tag, block):
        return self.run_loadgen("put", "/store/", case, tag, block, 201)


class NginxPhp(System):
    key = "nginx-php"
    title = "nginx + PHP-FPM"

    def start(self):
        self.port = free_port()
        fpm_conf = os.path.join(self.work, "php-fpm.conf")
        nginx_conf("php-fpm.conf", fpm_conf, {"USER_LINE": user_line(False), "RUN": self.work,
                                              "TMP": self.tmp})
        argv = [self.tools["php-fpm"], "-F", "-y", fpm_conf]
        if os.geteuid() == 0:
            argv.append("-R")
        fpm = Started("php-fpm", argv, os.path.join(self.work, "php-fpm.out"))
        self.procs = [fpm]
        sock = os.path.join(self.work, "php-fpm.sock")
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(sock):
            if not fpm.alive():
                raise RuntimeError(f"php-fpm exited at start: {fpm.tail()}")
            if time.monotonic() > deadline:
                raise RuntimeError("php-fpm did not open its socket")
            time.sleep(0.05)
        conf = os.path.join(self.work, "nginx.conf")
        nginx_conf("nginx-php.conf", conf, {"USER_LINE": user_line(True), "RUN": self.work,
                                            "TMP": self.tmp, "STORE": self.store,
                                            "PEERS": PEERS, "PORT": str(self.port)})
        ngx = Started("nginx (PHP)", ["nginx", "-e", "stderr", "-p", self.work, "-c", conf,
                                      "-g", "daemon off;"], os.path.join(self.work, "nginx.out"))
        self.procs.append(ngx)
        wait_port(self.port, ngx)

    def upload(self, pieces):
        with connect(self.port) as s:
            ans, _ = request(s, self.port, "POST", "/upload.php", FORM_TYPE, pieces)
        return None if ans.status == 200 else f"answer {ans.brief()}"

    def run_single(self, case, src, name):
        return self.upload(multipart([("file", name, [(src, 0, case.size)])]))

    def run_form(self, tag, blob):
        return self.upload(form_parts(tag, blob))

    def run_small(self, case, tag, block):
        return self.run_loadgen("post", "/upload.php", case, tag, block, 200)


class Disk(System):
    """dd of the same bytes into the same file system: the floor."""
    key = "dd"
    title = "dd (the disk)"

    def start(self):
        self.last_rusage = None

    def pids(self):
        return []

    def dd(self, src, name):
        r = subprocess.run([self.tools["runstat"], "dd", f"if={src}",
                            f"of={os.path.join(self.store, name)}", "bs=1M", "status=none"],
                           capture_output=True, text=True, timeout=REQUEST_TIMEOUT_S)
        m = re.search(r"runstat: user=([\d.]+) system=([\d.]+) maxrss_kib=(\d+)", r.stderr)
        if r.returncode != 0 or not m:
            return f"dd failed: {r.stderr.strip()}"
        self.last_rusage = (float(m.group(1)) + float(m.group(2)), int(m.group(3)) * KIB)
        return None

    def run_single(self, case, src, name):
        return self.dd(src, name)

    def run_form(self, tag, blob):
        # One stream of the same bytes as the form's 100 files.
        return self.dd(blob, f"{tag}-all.bin")

    def prepare(self, case, tag, data):
        if case.kind != "small":
            return
        # One stream of the same bytes as all the small files, made before
        # the clock starts.
        cat = os.path.join(self.tmp, "small-all.src")
        with open(data.small_block, "rb") as f:
            b = f.read()
        with open(cat, "wb") as f:
            for i in range(case.requests):
                f.write(small_content(f"{tag}-{i:05d}.bin", b))
        self.small_src = cat

    def run_small(self, case, tag, block):
        return None, self.dd(self.small_src, f"{tag}-all.bin")

    def check_form(self, tag, blob):
        return self.check_single(f"{tag}-all.bin", blob, tag)

    def check_small(self, tag, n, block_path):
        return self.check_single(f"{tag}-all.bin", self.small_src, tag)

    def clear_store(self):
        for name in os.listdir(self.store):
            os.unlink(os.path.join(self.store, name))


SYSTEMS = [Brimly, NginxPut, NginxPhp, Disk]


# ------------------------------------------------------------ measurement

def measure(system, case, data, tag):
    """One timed run with its check. Returns a dict of figures or an error.

    The stored files of the form and the small uploads stay until the case
    ends (each run has names of its own): deleting thousands of files
    between runs would only make the file system's inode allocation slower
    for whoever comes next. A single large file is removed after its run."""
    system.case_prefix = case.key + "-"
    system.prepare(case, tag, data)
    os.sync()  # earlier runs' dirty pages go out before the clock starts
    pids = system.pids()
    exact = reset_peak_rss(pids) if pids else True
    cpu0 = cpu_seconds(pids)
    t_small = None
    with RssSampler(pids) as sampler:
        t0 = time.monotonic()
        try:
            if case.kind == "single":
                err = system.run_single(case, data.files[case.key], f"{tag}.bin")
            elif case.kind == "form":
                err = system.run_form(tag, data.form_blob)
            else:
                t_small, err = system.run_small(case, tag, data.small_block)
        except (OSError, ConnectionError, ValueError, subprocess.SubprocessError) as e:
            err = f"{type(e).__name__}: {e}"
        wall = time.monotonic() - t0
    if case.kind == "small" and not err and t_small is not None:
        wall = t_small  # the load generator's own clock, without its start
    cpu = cpu_seconds(pids) - cpu0
    rss = peak_rss(pids) if exact else sampler.peak
    if isinstance(system, Disk) and system.last_rusage is not None:
        cpu, rss = system.last_rusage
    if not err:
        if case.kind == "single":
            err = system.check_single(f"{tag}.bin", data.files[case.key])
        elif case.kind == "form":
            err = system.check_form(tag, data.form_blob)
        else:
            err = system.check_small(tag, case.requests, data.small_block)
    if case.kind == "single" or err:
        system.clear_store()
    if err:
        return {"error": err}
    return {"wall": wall, "cpu": cpu, "rss": rss, "rss_sampled": sampler.peak,
            "one_stream": isinstance(system, Disk)}


def summarize(runs, case):
    good = [r for r in runs if "error" not in r]
    if len(good) < len(runs) or not good:
        errors = [r["error"] for r in runs if "error" in r]
        return {"error": errors[0] if errors else "no run", "runs": len(runs)}
    wall = statistics.median(r["wall"] for r in good)
    out = {
        "wall": wall,
        "mbps": case.payload() / wall / 1e6,
        "cpu": statistics.median(r["cpu"] for r in good),
        "rss": max(r["rss"] for r in good),
        "walls": [r["wall"] for r in good],
        "runs": len(good),
    }
    if case.kind == "small" and not good[0].get("one_stream"):
        out["rps"] = case.requests / wall
    return out


# ---------------------------------------------------------------- reports

def fmt_mib(n):
    return f"{n / MIB:.1f}"


def table_rows(results, cases, systems):
    rows = []
    for case in cases:
        for sys_ in systems:
            r = results.get(case.key, {}).get(sys_.key)
            if r is None:
                continue
            if "error" in r:
                rows.append([case.title, sys_.title, "failed: " + r["error"][:70], "", "", "", ""])
                continue
            rps = f"{r['rps']:.0f}" if "rps" in r else ""
            rows.append([case.title, sys_.title, f"{r['wall']:.3f}", f"{r['mbps']:.1f}", rps,
                         f"{r['cpu']:.2f}", fmt_mib(r["rss"])])
    return rows


HEAD = ["case", "system", "wall s (median)", "MB/s", "req/s", "server CPU s", "server peak RSS MiB"]


def ratio_lines(results):
    out = []
    for label, case, a, b, want in TARGETS:
        ra = results.get(case, {}).get(a)
        rb = results.get(case, {}).get(b)
        if not ra or not rb or "error" in ra or "error" in rb:
            out.append((label, None, want, "not measured"))
            continue
        key = "rps" if case == "small" else "mbps"
        ratio = ra[key] / rb[key]
        out.append((label, ratio, want, "met" if ratio >= want else "MISSED"))
    small = results.get("1mib", {}).get("brimly")
    big = results.get("1gib", {}).get("brimly")
    mem = None
    if small and big and "error" not in small and "error" not in big:
        mem = big["rss"] - small["rss"]
        out.append(("brimly-host peak RSS, 1 GiB minus 1 MiB (MiB)", mem / MIB, RSS_SLACK / MIB,
                    "met" if mem <= RSS_SLACK else "MISSED"))
    else:
        out.append(("brimly-host peak RSS, 1 GiB minus 1 MiB (MiB)", None, RSS_SLACK / MIB,
                    "not measured"))
    return out


def print_table(rows):
    widths = [max(len(str(x)) for x in col) for col in zip(HEAD, *rows)] if rows else [len(h) for h in HEAD]
    line = "  ".join(h.ljust(w) for h, w in zip(HEAD, widths))
    log(line)
    log("-" * len(line))
    for r in rows:
        log("  ".join(str(x).ljust(w) for x, w in zip(r, widths)))


def chart(results, cases, systems, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colors = {"brimly": "#1f77b4", "nginx-put": "#2ca02c", "nginx-php": "#d62728", "dd": "#7f7f7f"}
    bw_cases = [c for c in cases if c.kind in ("single", "form")]
    small = [c for c in cases if c.kind == "small"]
    fig, axes = plt.subplots(1, 3, figsize=(16, 5.2),
                             gridspec_kw={"width_ratios": [max(len(bw_cases), 1) * 1.2, 1.1, 1.6]})
    ax = axes[0]
    n = len(systems)
    width = 0.8 / n
    for i, s in enumerate(systems):
        xs, ys = [], []
        for j, c in enumerate(bw_cases):
            r = results.get(c.key, {}).get(s.key)
            if r and "error" not in r:
                xs.append(j + (i - (n - 1) / 2) * width)
                ys.append(r["mbps"])
        ax.bar(xs, ys, width, label=s.title, color=colors.get(s.key))
        for x, y in zip(xs, ys):
            ax.text(x, y * 1.04, f"{y:.0f}", ha="center", va="bottom", fontsize=7)
    ax.set_xticks(range(len(bw_cases)))
    ax.set_xticklabels([c.title.replace("form: ", "form:\n").replace(" + ", "\n+ ") for c in bw_cases],
                       fontsize=8)
    ax.set_yscale("log")
    lo, hi = ax.get_ylim()
    ax.set_ylim(lo / 2, hi * 4)
    ax.set_ylabel("MB/s of file data (log scale, median of runs)")
    ax.set_title("Throughput")
    ax.legend(fontsize=8, loc="upper left", ncol=2)

    ax = axes[1]
    if small:
        c = small[0]
        names, vals, cols = [], [], []
        for s in systems:
            r = results.get(c.key, {}).get(s.key)
            if r and "rps" in r:
                names.append(s.title.split(" (")[0].replace("nginx + ", "nginx+\n").replace("nginx WebDAV ", "nginx\n"))
                vals.append(r["rps"])
                cols.append(colors.get(s.key))
        ax.bar(range(len(vals)), vals, color=cols)
        for x, y in enumerate(vals):
            ax.text(x, y, f"{y:.0f}", ha="center", va="bottom", fontsize=8)
        ax.set_xticks(range(len(vals)))
        ax.set_xticklabels(names, fontsize=8)
        ax.set_title(f"4 KiB uploads, {c.clients} clients")
        ax.set_ylabel("requests per second")

    ax = axes[2]
    server_systems = [s for s in systems if s.key != "dd"]
    m = len(server_systems)
    width = 0.8 / max(m, 1)
    for i, s in enumerate(server_systems):
        xs, ys = [], []
        for j, c in enumerate(cases):
            r = results.get(c.key, {}).get(s.key)
            if r and "error" not in r:
                xs.append(j + (i - (m - 1) / 2) * width)
                ys.append(r["rss"] / MIB)
        ax.bar(xs, ys, width, label=s.title, color=colors.get(s.key))
    ax.set_xticks(range(len(cases)))
    ax.set_xticklabels([c.key for c in cases], fontsize=8)
    ax.set_ylabel("MiB (sum over the server's processes)")
    ax.set_title("Peak RSS of the server processes")
    lo, hi = ax.get_ylim()
    ax.set_ylim(0, hi * 1.5)
    ax.legend(fontsize=7, loc="upper left", ncol=2)
    fig.suptitle("Uploads over loopback, measured side by side in one run", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def versions(tools, systems):
    out = {}
    keys = {s.key for s in systems}
    def first_line(argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"
    if keys & {"nginx-put", "nginx-php"}:
        out["nginx"] = first_line(["nginx", "-v"])
    if "nginx-php" in keys:
        out["php-fpm"] = first_line([tools["php-fpm"], "-v"])
    if "dd" in keys:
        out["dd"] = first_line(["dd", "--version"])
    if "brimly" in keys:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        out["brimly"] = f"git {rev}, release build"
    return out


def write_markdown(path, chart_name, results, cases, systems, meta, ratios, notes):
    rows = table_rows(results, cases, systems)
    lines = ["# Upload benchmark: Brimly beside nginx, nginx + PHP-FPM and dd", "",
             f"Run {meta['date']} on {meta['machine']}; {meta['mode']}. "
             f"Each figure is the median of {meta['runs']} runs after {meta['warmup']} warm-up "
             "run(s), systems taken in turn within each round; every stored file was checked "
             "against the sent bytes before its figure counted. Made by `bench/run`.", "",
             "Versions: " + "; ".join(f"{k}: {v}" for k, v in meta["versions"].items()), "",
             "| " + " | ".join(HEAD) + " |", "|" + "---|" * len(HEAD)]
    for r in rows:
        lines.append("| " + " | ".join(str(x) for x in r) + " |")
    lines += ["", "## Targets (ratios from this run)", "",
              "| target | measured | wanted | result |", "|---|---|---|---|"]
    for label, ratio, want, verdict in ratios:
        if "RSS" in label:
            m = "—" if ratio is None else f"{ratio:+.1f} MiB"
            lines.append(f"| {label} | {m} | ≤ {want:.0f} MiB | {verdict} |")
        else:
            m = "—" if ratio is None else f"{ratio:.2f}×"
            lines.append(f"| {label} | {m} | ≥ {want:g}× | {verdict} |")
    lines += ["", f"![chart]({chart_name})", "", "## How it was measured", ""]
    lines += [f"- {n}" for n in notes]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="development run: 1 run, no warm-up, no 1 GiB case, 400 small requests")
    ap.add_argument("--runs", type=int, help="measured runs per case (default 5)")
    ap.add_argument("--warmup", type=int, help="warm-up runs per case (default 1)")
    ap.add_argument("--cases", help="comma-separated subset of 1mib,64mib,1gib,form100,small")
    ap.add_argument("--systems", help="comma-separated subset of brimly,nginx-put,nginx-php,dd")
    ap.add_argument("--dir", default=tempfile.gettempdir(),
                    help="where the run's temporary folder goes (default: the system's temp dir)")
    ap.add_argument("--out", default=RESULTS, help="folder for latest.md and the chart")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--time-limit", type=float, default=40 * 60,
                    help="seconds after which the remaining runs are skipped (default 2400)")
    ap.add_argument("--tools", required=True, help="JSON with the paths of the built tools")
    args = ap.parse_args()

    tools = json.loads(args.tools)
    runs = args.runs or (1 if args.quick else 5)
    warmup = args.warmup if args.warmup is not None else (0 if args.quick else 1)
    cases = all_cases(args.quick)
    if args.cases:
        want = args.cases.split(",")
        cases = [c for c in cases if c.key in want]
    elif args.quick:
        cases = [c for c in cases if c.key != "1gib"]
    systems_cls = SYSTEMS
    if args.systems:
        want = args.systems.split(",")
        systems_cls = [s for s in SYSTEMS if s.key in want]
    if not tools.get("brimly-host"):
        systems_cls = [s for s in systems_cls if s is not Brimly]
        log("bench: Brimly is not built; measuring the peers only")

    # Short paths: Brimly's target paths hold at most 127 characters.
    work = tempfile.mkdtemp(prefix="brb.", dir=args.dir)
    os.chmod(work, 0o755)
    systems = []
    t_begin = time.monotonic()
    deadline = t_begin + args.time_limit
    interrupted = []

    def on_signal(sig, frame):
        interrupted.append(sig)
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)

    results = {}
    try:
        log(f"bench: making test data in {work}")
        data = Data(os.path.join(work, "data"), cases)
        for cls in systems_cls:
            s = cls(work, tools)
            log(f"bench: starting {s.title}")
            s.start()
            systems.append(s)
        for case in cases:
            log(f"\n== {case.title}")
            per = {s.key: [] for s in systems}
            for rnd in range(warmup + runs):
                if time.monotonic() > deadline:
                    log("bench: time limit reached, skipping the remaining runs")
                    break
                for s in systems:
                    if not s.alive():
                        log(f"  {s.title} is not running; starting it again")
                        s.stop()
                        s.start()
                    tag = f"{case.key}-r{rnd}"
                    r = measure(s, case, data, tag)
                    label = "warm-up" if rnd < warmup else f"run {rnd - warmup + 1}"
                    if "error" in r:
                        log(f"  {label:8} {s.title:22} FAILED: {r['error']}")
                    else:
                        log(f"  {label:8} {s.title:22} {r['wall']:8.3f} s  cpu {r['cpu']:6.2f} s"
                            f"  peak rss {fmt_mib(r['rss']):>7} MiB")
                    if rnd >= warmup:
                        per[s.key].append(r)
            results[case.key] = {k: summarize(v, case) for k, v in per.items() if v}
            for s in systems:
                s.clear_store()
    except KeyboardInterrupt:
        log("bench: interrupted; cleaning up")
    finally:
        for s in systems:
            s.stop()
        if args.keep:
            log(f"bench: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if interrupted or not results:
        return 130 if interrupted else 1

    elapsed = time.monotonic() - t_begin
    rows = table_rows(results, cases, systems)
    log("")
    print_table(rows)
    ratios = ratio_lines(results)
    log("\nTargets (ratios measured side by side in this run):")
    for label, ratio, want, verdict in ratios:
        if ratio is None:
            log(f"  {label}: not measured")
        elif "RSS" in label:
            log(f"  {label}: {ratio:+.1f} MiB (want <= {want:.0f})  {verdict}")
        else:
            log(f"  {label}: {ratio:.2f}x (want >= {want:g}x)  {verdict}")

    os.makedirs(args.out, exist_ok=True)
    chart_name = "latest.png"
    chart(results, cases, systems, os.path.join(args.out, chart_name))
    uname = platform.uname()
    meta = {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "machine": f"{os.cpu_count()} CPUs, Linux {uname.release}, "
                   f"{subprocess.run(['df', '--output=fstype', args.dir], capture_output=True, text=True).stdout.split()[-1]} "
                   f"file system under {args.dir}",
        "mode": ("quick mode" if args.quick else "full mode") + f", {elapsed / 60:.1f} minutes in all",
        "runs": runs, "warmup": warmup,
        "versions": versions(tools, systems),
    }
    notes = [
        "All traffic is on 127.0.0.1; every system writes into its own folder of one temporary "
        "directory, so all of them, dd included, write to the same file system. Nothing is "
        "fsynced; the dirty pages of earlier runs are synced before each run's clock starts.",
        "Wall time is the client's, from connecting to reading the whole answer (for the 4 KiB case, "
        "the load generator's clock over all requests). MB/s counts the file data only (10^6 bytes).",
        "Server CPU is user + system time of the server's processes during the run (brimly-host; "
        "nginx master and workers; nginx and the PHP-FPM pool; dd itself), median of the runs. Peak RSS "
        "is the kernel's high-water mark (VmHWM, reset before each run), summed over those processes, "
        "the largest of the runs.",
        "Brimly: brimly-host with its default options and the extension as a user would leave it "
        "(no virus scan, no mail, no file prefix), release build. A run counts when the answer is the "
        "302 to the Ok URL.",
        "nginx PUT: `dav_methods PUT` into the folder, 4 workers. For the form it gets the same 100 files "
        "as 100 PUTs on one kept-alive connection, without the text fields.",
        "nginx + PHP-FPM: Debian's php.ini with upload_max_filesize and post_max_size 2G, "
        "max_file_uploads 1000; a static pool of 8 workers; upload.php moves every $_FILES entry "
        "under its client name and refuses overwrites.",
        "dd: `dd bs=1M` of the same bytes; for the form and the 4 KiB case one stream of all the "
        "files' bytes.",
        "The 4 KiB case: 8 client threads (bench/lib/loadgen.c) share one request counter; each body "
        "carries a unique file name, and the file's first 64 bytes carry that name.",
    ]
    write_markdown(os.path.join(args.out, "latest.md"), chart_name, results, cases, systems, meta,
                   ratios, notes)
    with open(os.path.join(args.out, "latest.json"), "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1)
    log(f"\nbench: wrote {os.path.relpath(os.path.join(args.out, 'latest.md'))} and {chart_name} "
        f"({elapsed / 60:.1f} minutes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
