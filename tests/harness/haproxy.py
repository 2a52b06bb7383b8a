"""HAProxy in front of several hosts on loopback, as a site with more than
one machine runs it: least connections, the hosts' /healthz as the health
check, and timeouts that let a slow upload finish.

The listening socket is made here (port 0, so the kernel picks a free one)
and handed to HAProxy as an inherited descriptor (bind fd@N): no port is
guessed, and none can be taken in between. HAProxy runs in the foreground
and is stopped by its process id."""
import os
import shutil
import socket
import subprocess
import tempfile

from .client import connect, request
from .wait import wait_while_running

START_TIMEOUT = 30.0


def config(listen_fd, servers, check_ms=200):
    """The configuration: servers as (name, port) on 127.0.0.1."""
    lines = [
        "global",
        "    maxconn 2000",
        "    log stdout format raw local0",
        "defaults",
        "    mode http",
        "    log global",
        "    option httplog",
        "    option forwardfor",
        "    timeout connect 5s",
        # A host that is down is found by the check within check_ms; an
        # upload sent to it before that is sent to another one.
        "    option redispatch",
        "    retries 3",
        # A slow client's body may take long; the server's answer comes
        # once the body is stored.
        "    timeout client 300s",
        "    timeout server 300s",
        "    timeout http-request 300s",
        "frontend uploads",
        "    bind fd@%d" % listen_fd,
        "    default_backend hosts",
        "backend hosts",
        "    balance leastconn",
        "    option httpchk GET /healthz",
        # Which host answered, for a test that must know.
        "    http-response set-header X-Served-By %[srv_name]",
        "    default-server check inter %dms fastinter %dms downinter %dms rise 1 fall 1" % (check_ms, check_ms,
                                                                                           check_ms),
    ]
    lines += ["    server %s 127.0.0.1:%d" % (name, port) for name, port in servers]
    return "\n".join(lines) + "\n"


class HAProxy:
    """Use as a context manager; port is where clients connect."""

    def __init__(self, servers, workdir=None, check_ms=200):
        if shutil.which("haproxy") is None:
            raise RuntimeError("haproxy is not installed (scripts/deps.sh test installs it)")
        self.owns_workdir = workdir is None
        self.work = workdir or tempfile.mkdtemp(prefix="brimly-haproxy-")
        self.servers = list(servers)
        self.check_ms = check_ms
        self.proc = None
        self.sock = None
        self.port = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        fd = self.sock.fileno()
        cfg = os.path.join(self.work, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(config(fd, self.servers, self.check_ms))
        self.log = open(os.path.join(self.work, "haproxy.out"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], pass_fds=[fd], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # Ready once a request through it reaches a host.
        if not wait_while_running(self.serves, self.proc, START_TIMEOUT, 0.05):
            raise RuntimeError("haproxy did not start: " + self.output())
        return self

    def serves(self):
        try:
            with connect(self.port, timeout=5) as c:
                return request(c, self.port, "GET", "/healthz", {}, []).status == 200
        except OSError:
            return False

    def output(self):
        try:
            with open(os.path.join(self.work, "haproxy.out"), "rb") as f:
                return f.read()[-3000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.log.close()
            self.proc = None
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.owns_workdir:
            shutil.rmtree(self.work, ignore_errors=True)
