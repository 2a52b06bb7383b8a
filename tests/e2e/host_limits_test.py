"""brimly-host under many, slow and hostile clients, against the echo
extension: idle connections, deadlines, the queue and connection caps, a
full disk while a body is buffered, /healthz, and the signals."""
import atexit
import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import hostlib
from hostlib import read_response, read_head, fnv1a, echo_host, post, parse_echo, wait_until, health
from hostlib import request_head, send


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def readable(conn):
    """True once the host has answered (or closed) conn."""
    if conn.pending:
        return True
    return bool(select.select([conn.sock], [], [], 0)[0])


class Holding:
    """Requests to /hold: each runs in the extension until released."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="brimly-hold-")
        atexit.register(shutil.rmtree, self.dir, True)

    def target(self, name):
        return b"/ext/echo.dll/hold?" + os.path.join(self.dir, name).encode()

    def start(self, host, name):
        """Sends /hold?name on a new connection and waits until it runs."""
        c = host.connect()
        send(c, "GET", self.target(name))
        assert wait_until(lambda: self.started(name)), name
        return c

    def started(self, name):
        return os.path.exists(os.path.join(self.dir, name + ".started"))

    def release(self, name):
        open(os.path.join(self.dir, name), "w").close()


def counts(host):
    """(queued, receiving) as /healthz gives them."""
    j = health(host)[1]
    return j["queued"], j["receiving"]


class Trickle(threading.Thread):
    """Sends a request header, then `piece` body bytes every `interval`
    seconds, at a steady rate, until the host answers or closes."""

    def __init__(self, host, length, piece, interval, path=b"/ext/echo.dll/echo"):
        super().__init__(daemon=True)
        self.conn = host.connect(timeout=60)
        self.conn.sendall(request_head("POST", path, length=length))
        self.length, self.piece, self.interval = length, piece, interval
        self.sent = 0

    def run(self):
        try:
            while self.sent < self.length and not readable(self.conn):
                n = min(self.piece, self.length - self.sent)
                self.conn.sendall(b"t" * n)
                self.sent += n
                time.sleep(self.interval)
        except OSError:
            pass  # the host closed its side after answering


class Connections(unittest.TestCase):
    def setUp(self):
        self.docroot = tempfile.mkdtemp(prefix="brimly-docroot-")
        self.addCleanup(shutil.rmtree, self.docroot, True)
        with open(os.path.join(self.docroot, "a.txt"), "w") as f:
            f.write("static\n")

    def test_a_thousand_idle_connections_cost_no_thread_and_little_memory(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2200:
            self.skipTest("the descriptor limit (%d) is below 2200" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2200), hard))
        # All from one address: its limit of connections is lifted.
        with echo_host("--max-connections-per-client", "0", docroot=self.docroot) as h:
            # Every kind of answer once, so what it allocates is counted before.
            for path in [b"/a.txt", b"/healthz"]:
                c = h.connect()
                send(c, "GET", path)
                self.assertEqual(read_response(c)[0], 200)
            c = h.connect()
            post(c, b"/ext/echo.dll/echo", b"x" * 100000)
            self.assertEqual(read_response(c)[0], 200)
            threads = status_field(h.proc.pid, "Threads")
            fds = len(os.listdir("/proc/%d/fd" % h.proc.pid))
            before = h.rss_kib()
            # Half of them never speak; the other half are idle after a
            # keep-alive answer.
            idle = [h.connect() for _ in range(1000)]
            for c in idle[500:]:
                send(c, "GET", b"/a.txt")
                self.assertEqual(read_response(c)[2], b"static\n")
            # (The three connections above may close meanwhile.)
            self.assertTrue(wait_until(lambda: len(os.listdir("/proc/%d/fd" % h.proc.pid)) >= fds + 997))
            # Everything still answers while they wait.
            c = h.connect()
            send(c, "GET", b"/a.txt")
            self.assertEqual(read_response(c)[2], b"static\n")
            self.assertEqual(health(h)[0], 200)
            body = os.urandom(200000)
            c = h.connect()
            post(c, b"/ext/echo.dll/echo", body)
            self.assertEqual(parse_echo(read_response(c)[2])[3], fnv1a(body))
            after = h.rss_kib()
            print("\nRSS with 1000 idle connections: %d KiB, before them %d KiB (%+d KiB); threads %d"
                  % (after, before, after - before, status_field(h.proc.pid, "Threads")))
            # No thread per connection.
            self.assertEqual(status_field(h.proc.pid, "Threads"), threads)
            # Measured: about 2 MiB more, 2 KiB a connection (its socket's
            # reactor entry, its timer, the connection record, and the
            # allocator's share of the header buffers the answered half used
            # and gave back). 5 MiB leaves room for allocator slack and
            # fails as soon as an idle connection keeps a buffer: the header
            # buffer alone is 8 KiB, 8 MiB for a thousand.
            if not hostlib.SANITIZED:
                self.assertLess(after - before, 5 * 1024)
            for c in idle:
                c.close()

    def test_oldest_idle_connection_makes_room_and_busy_ones_refuse(self):
        with echo_host("--max-connections", "3", docroot=self.docroot) as h:
            conns = []
            for _ in range(3):
                c = h.connect()
                send(c, "GET", b"/a.txt")
                self.assertEqual(read_response(c)[0], 200)
                conns.append(c)
            newest = h.connect()
            send(newest, "GET", b"/a.txt")
            self.assertEqual(read_response(newest)[0], 200)
            # The connection idle longest went for the new one.
            self.assertEqual(conns[0].read_all(), b"")
            send(conns[1], "GET", b"/a.txt")
            self.assertEqual(read_response(conns[1])[0], 200)
        # A connection whose request runs in the extension is not idle:
        # with the cap reached and none idle, a new connection is refused
        # (asked for anything but the host's state).
        hold = Holding()
        with echo_host("--max-connections", "1") as h:
            busy = hold.start(h, "a")
            refused = h.connect()
            send(refused, "GET", b"/ext/echo.dll/x")
            status, headers, _ = read_response(refused)
            self.assertEqual((status, headers.get("retry-after")), (503, "5"))
            self.assertIn("503: refused: 1 connections open, none idle", h.stderr())
            hold.release("a")
            self.assertEqual(read_response(busy)[2], b"held\n")

    def test_header_that_trickles_is_cut_after_the_header_time(self):
        with echo_host("--header-timeout-ms", "600", "--request-timeout-ms", "20000") as h:
            c = h.connect()
            c.sendall(b"GET /a.txt HTTP/1.1\r\n")
            sent = 0
            while not readable(c) and sent < 1000:
                c.sendall(b"X-Slow: %d\r\n" % sent)
                sent += 1
                time.sleep(0.05)
            status, _, _ = read_response(c)
            self.assertEqual(status, 408)
            self.assertIn("408: header not complete within 600 ms", h.stderr())


    def test_clients_that_never_read_a_static_file_hold_little_memory(self):
        data = os.urandom(4 * 1024 * 1024)
        with open(os.path.join(self.docroot, "big.bin"), "wb") as f:
            f.write(data)
        with echo_host("--max-connections-per-client", "0", docroot=self.docroot) as h:
            before = h.anon_rss_kib()
            readers = []
            for _ in range(200):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.connect(("127.0.0.1", h.port))
                sock.sendall(request_head("GET", "/big.bin"))
                readers.append(sock)
            time.sleep(1)  # every answer has filled what the sockets hold
            grown = h.anon_rss_kib() - before
            print("\n200 clients not reading a 4 MiB file: %+d KiB" % grown)
            # Measured: 15 MiB when each one's next piece waited in memory.
            if not hostlib.SANITIZED:
                self.assertLess(grown, 5 * 1024)
            # The host still serves, and the file arrives whole once read.
            c = h.connect()
            send(c, "GET", b"/big.bin", headers={"Connection": "close"})
            self.assertEqual(read_response(c)[2], data)
            readers[0].settimeout(30)
            self.assertEqual(read_response(hostlib.Conn(readers[0]))[2], data)
            for sock in readers:
                sock.close()

    def test_clients_that_close_during_an_answer_do_not_end_the_host(self):
        # Each client reads the answer's first bytes, then closes with most
        # of it still to come: the host's next write to it fails (EPIPE),
        # which, with SIGPIPE at its default action, ended the host.
        with open(os.path.join(self.docroot, "big.bin"), "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
        rows = [
            ("static file, close", b"/big.bin", False),
            ("static file, reset", b"/big.bin", True),
            ("extension's large answer, close", b"/ext/echo.dll/big?8000000", False),
            ("extension's large answer, reset", b"/ext/echo.dll/big?8000000", True),
        ]
        with echo_host(docroot=self.docroot) as h:
            for name, path, reset in rows:
                with self.subTest(shape=name):
                    for _ in range(20):
                        sock = socket.socket()
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                        sock.settimeout(30)
                        sock.connect(("127.0.0.1", h.port))
                        sock.sendall(request_head("GET", path))
                        self.assertTrue(sock.recv(100).startswith(b"HTTP/1."))
                        if reset:
                            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                    # The host is still there and answers both kinds.
                    c = h.connect()
                    send(c, "GET", b"/a.txt")
                    self.assertEqual(read_response(c)[2], b"static\n")
                    send(c, "GET", b"/ext/echo.dll/big?100000")
                    self.assertEqual(read_response(c)[2], b"b" * 100000)
                    self.assertTrue(h.alive())

    def test_static_file_without_a_descriptor_to_open_it_is_busy_not_missing(self):
        # Clients that hold the host's descriptors (each one reading a file
        # slowly holds two) leave it none to open the next file with.
        with echo_host(docroot=self.docroot) as h:
            # One request first: the sanitizers' first checks of a type need
            # a descriptor of their own. It is served by the first I/O
            # thread; the one below by the next.
            fd_dir = "/proc/%d/fd" % h.proc.pid
            fds = lambda: len(os.listdir(fd_dir))

            def links():
                names = []
                for fd in os.listdir(fd_dir):
                    try:
                        names.append(os.readlink(os.path.join(fd_dir, fd)))
                    except OSError:
                        pass  # closed while listed
                return names

            # Sockets and docroot files the request holds; the host may let
            # go of the file and of the socket in either order.
            held = lambda: (sum(n.startswith("socket:") for n in links()),
                            sum(n.startswith(self.docroot) for n in links()))
            idle = held()
            c = h.connect()
            send(c, "GET", b"/a.txt", headers={"Connection": "close"})
            self.assertEqual(read_response(c)[0], 200)
            c.close()
            self.assertTrue(wait_until(lambda: held() == idle), (held(), idle))
            limits = resource.prlimit(h.proc.pid, resource.RLIMIT_NOFILE)
            # The next connection takes the last descriptor.
            room = fds() + 1
            resource.prlimit(h.proc.pid, resource.RLIMIT_NOFILE, (room, limits[1]))
            c = h.connect()
            send(c, "GET", b"/a.txt")
            status, headers, _ = read_response(c)
            self.assertEqual((status, headers.get("retry-after")), (503, "5"))
            resource.prlimit(h.proc.pid, resource.RLIMIT_NOFILE, limits)
            c = h.connect()
            send(c, "GET", b"/a.txt")
            self.assertEqual(read_response(c)[2], b"static\n")

    def test_refused_fields_are_not_held_while_the_connection_lingers(self):
        # A header or trailer of many empty fields costs the host a record
        # per field, many times its 4 bytes: it is refused, and what the
        # parser kept goes with the refusal, not once the answer is out or
        # after the linger that follows it (the clients here never close).
        rows = [
            # Hostile bytes: thousands of empty fields in the head or the trailer.
            ("header", b"GET /a.txt HTTP/1.1\r\n" + b"a:\r\n" * 8000),
            ("trailer", b"POST /ext/echo.dll/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"1\r\nx\r\n0\r\n" + b"a:\r\n" * 20000 + b"\r\n"),
        ]
        for name, request in rows:
            with self.subTest(shape=name), echo_host("--max-connections-per-client", "0",
                                                     "--max-bodies-per-client", "0") as h:
                before = h.anon_rss_kib()
                conns = [h.connect() for _ in range(100)]
                for c in conns:
                    c.sendall(request)
                for c in conns:
                    self.assertEqual(read_head(c)[0], 431)
                grown = h.anon_rss_kib() - before
                print("\n%s: 100 refused connections lingering, %+d KiB" % (name, grown))
                # Measured: 1.4 MiB (header) and 20 MiB (trailer: what the
                # allocator keeps of the I/O threads' parses); 150 MiB for the
                # trailer when its fields stayed until the answer was out.
                if not hostlib.SANITIZED:
                    self.assertLess(grown, 64 * 1024)
                for c in conns:
                    c.close()


class Bodies(unittest.TestCase):
    def test_small_upload_passes_a_slow_one(self):
        # 3 MB at a steady 2 MB/s, no catching up; the small upload starts
        # once the slow one is under way.
        with echo_host() as h:
            slow = Trickle(h, 3 * 1000 * 1000, 40000, 0.02)
            slow.start()
            self.assertTrue(wait_until(lambda: slow.sent >= 200000))
            body = os.urandom(5000)
            c = h.connect()
            post(c, b"/ext/echo.dll/echo", body)
            total, avail, got, fnv, failed = parse_echo(read_response(c)[2])
            self.assertEqual((total, avail, got, fnv), (5000, 5000, 5000, fnv1a(body)))
            self.assertTrue(slow.is_alive() and slow.sent < slow.length, slow.sent)
            slow.join(timeout=60)
            self.assertEqual(parse_echo(read_response(slow.conn)[2])[:3], (slow.length, slow.length, slow.length))

    def test_body_below_the_minimum_rate_is_cut_and_a_quick_one_behind_it_is_not(self):
        # 10 KB/s against a minimum of 20 KB/s after 1 s: the deadline,
        # 1 s + sent / 20 KB/s, is reached at about 2 s.
        with echo_host("--min-body-rate", "20000", "--body-grace-ms", "1000", "--request-timeout-ms", "20000") as h:
            slow = Trickle(h, 10 * 1000 * 1000, 1000, 0.1)
            slow.start()
            self.assertTrue(wait_until(lambda: slow.sent >= 2000))
            body = os.urandom(100000)
            c = h.connect()
            post(c, b"/ext/echo.dll/echo", body)
            self.assertEqual(parse_echo(read_response(c)[2])[3], fnv1a(body))
            self.assertTrue(slow.is_alive())
            slow.join(timeout=60)
            status, _, page = read_response(slow.conn)
            self.assertEqual(status, 408)
            self.assertNotIn(b"total=", page)
            self.assertRegex(h.stderr(), r'"POST /ext/echo.dll/echo" 408: '
                                         r'body slower than 20000 bytes/s after 1000 ms')
            self.assertEqual(os.listdir(h.body_dir()), [])

    def test_body_is_buffered_in_an_unlinked_file_and_a_killed_host_leaves_nothing(self):
        h = echo_host().start()
        try:
            c = h.connect()
            c.sendall(request_head("POST", "/ext/echo.dll/echo", length=4000000) + b"k" * 1000000)
            self.assertTrue(wait_until(lambda: health(h)[1]["receiving"] == 1))

            def body_files():
                out = []
                for fd in os.listdir("/proc/%d/fd" % h.proc.pid):
                    try:
                        out.append(os.readlink("/proc/%d/fd/%s" % (h.proc.pid, fd)))
                    except OSError:
                        pass
                return [p for p in out if p.startswith(h.body_dir() + "/")]
            # The body is in a file below <prefix>/tmp that has no name.
            self.assertTrue(wait_until(lambda: len(body_files()) == 1), body_files())
            self.assertTrue(body_files()[0].endswith("(deleted)"), body_files())
            self.assertEqual(os.listdir(h.body_dir()), [])
            h.proc.kill()
            h.proc.wait()
        finally:
            h.stop()
        # What a host killed between creating and unlinking a file would leave.
        with open(os.path.join(h.body_dir(), "body-left"), "wb") as f:
            f.write(b"x" * 1000)
        os.mkdir(os.path.join(h.body_dir(), "odd"))
        with echo_host(prefix=h.prefix) as h2:
            self.assertEqual(os.listdir(h2.body_dir()), [])
            c = h2.connect()
            post(c, b"/ext/echo.dll/echo", b"after")
            self.assertEqual(parse_echo(read_response(c)[2])[2], 5)

    def test_full_disk_while_buffering(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system as the prefix needs root")
        mnt = tempfile.mkdtemp(prefix="brimly-small-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())
        try:
            with echo_host(prefix=os.path.join(mnt, "prefix")) as h:
                filler = os.path.join(mnt, "filler")
                with open(filler, "wb", buffering=0) as f:
                    try:
                        while True:
                            f.write(b"f" * 65536)
                    except OSError:
                        pass
                body = os.urandom(300000)
                c = h.connect()
                post(c, b"/ext/echo.dll/echo", body)
                status, _, page = read_response(c)
                self.assertEqual(status, 507)
                self.assertNotIn(b"total=", page)
                self.assertIn(": body not buffered in %s: No space left on device" % h.body_dir(), h.stderr())
                self.assertEqual(os.listdir(h.body_dir()), [])
                # Once there is room again, the next upload goes through.
                os.remove(filler)
                c = h.connect()
                post(c, b"/ext/echo.dll/echo", body)
                self.assertEqual(parse_echo(read_response(c)[2])[:4], (300000, 300000, 300000, fnv1a(body)))
                self.assertEqual(os.listdir(h.body_dir()), [])
        finally:
            subprocess.run(["umount", mnt])
            os.rmdir(mnt)


class Answers(unittest.TestCase):
    def test_head_to_the_extension_gets_the_header_only(self):
        with echo_host() as h:
            c = h.connect()
            send(c, "HEAD", "/ext/echo.dll/hello")
            self.assertEqual(c.read_all(), b"HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n")
            c = h.connect()
            send(c, "HEAD", "/ext/echo.dll/redirect")
            status, headers = read_head(c)
            self.assertEqual((status, headers["content-length"]), (302, "0"))
            send(c, "GET", b"/ext/echo.dll/redirect")
            self.assertEqual(read_response(c)[0], 302)

    def test_transfer_coding_before_chunked_is_not_implemented(self):
        with echo_host() as h:
            for coding in [b"gzip, chunked", b"deflate,chunked"]:
                with self.subTest(coding=coding):
                    c = h.connect()
                    c.sendall(request_head("POST", "/ext/echo.dll/echo", headers={"Transfer-Encoding": coding}) +
                              b"5\r\nhello\r\n0\r\n\r\n")
                    status, _, page = read_response(c)
                    self.assertEqual(status, 501)
                    self.assertNotIn(b"total=", page)
                    self.assertEqual(c.read_all(), b"")

    def test_queue_full_is_refused_with_retry_after(self):
        hold = Holding()
        with echo_host("--max-queue", "1") as h:
            running = hold.start(h, "a")
            queued = h.connect()
            post(queued, b"/ext/echo.dll/echo", b"queued")
            self.assertTrue(wait_until(lambda: health(h)[1]["queued"] == 1))
            # A full queue: busy, and still 200 for a load balancer.
            status, state = health(h)
            self.assertEqual((status, state["status"], state["mounts"][0]["state"]), (200, "busy", "busy"))
            refused = h.connect()
            post(refused, b"/ext/echo.dll/echo", b"x" * 100000)
            status, headers, _ = read_response(refused)
            self.assertEqual((status, headers.get("retry-after")), (503, "5"))
            self.assertIn(": queue of /ext/echo.dll full: --max-queue 1", h.stderr())
            hold.release("a")
            self.assertEqual(read_response(running)[2], b"held\n")
            self.assertEqual(parse_echo(read_response(queued)[2])[2], 6)

    def test_a_refused_body_is_not_counted_as_arriving(self):
        # The refused client keeps its connection open: the host lingers on
        # it, but receives no body there any more.
        chunked = request_head("POST", "/ext/echo.dll/echo", headers={"Transfer-Encoding": "chunked"})
        rows = [
            ("above --max-body", chunked + b"20\r\n" + b"x" * 32 + b"\r\n", 413),
            ("malformed chunk", chunked + b"zz\r\n", 400),
        ]
        with echo_host("--max-body", "10") as h:
            for name, request, expected in rows:
                with self.subTest(shape=name):
                    c = h.connect()
                    c.sendall(request)
                    self.assertEqual(read_response(c)[0], expected)
                    self.assertEqual(counts(h), (0, 0))
                    c.close()

    def test_health_never_waits_for_the_extension(self):
        hold = Holding()
        with echo_host() as h:
            status, first = health(h)
            self.assertEqual(status, 200)
            self.assertEqual(sorted(first), ["connections", "mounts", "queued", "receiving", "status", "uptime_s"])
            self.assertEqual((first["status"], first["queued"], first["receiving"]), ("ok", 0, 0))
            self.assertEqual(first["mounts"], [{"url": "/ext/echo.dll", "state": "ok", "last_status": None,
                                                "server_failures": 0}])
            running = hold.start(h, "a")
            waiting = h.connect()
            send(waiting, "GET", b"/ext/echo.dll/x")
            arriving = h.connect()
            arriving.sendall(request_head("POST", "/ext/echo.dll/echo", length=10) + b"abc")
            self.assertTrue(wait_until(lambda: counts(h) == (1, 1)))
            c = h.connect()
            send(c, "HEAD", "/healthz")
            status, headers = read_head(c)
            self.assertEqual((status, headers["content-type"]), (200, "application/json"))
            # No body came: the next answer on the connection starts at once.
            send(c, "GET", b"/healthz")
            self.assertEqual(read_response(c)[0], 200)
            hold.release("a")
            arriving.sendall(b"defghij")
            self.assertEqual(read_response(running)[2], b"held\n")
            self.assertEqual(read_response(waiting)[2], b"echo extension: /x\n")
            self.assertEqual(parse_echo(read_response(arriving)[2])[2], 10)


def connect_from(host, address, timeout=30):
    """A connection to host from the loopback address given (all of 127/8
    is loopback): another client, as far as the host can tell."""
    sock = socket.socket()
    sock.settimeout(timeout)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", host.port))
    return hostlib.Conn(sock)


def start_body(conn, length=1000000, headers=()):
    """A POST whose body has only begun to arrive."""
    conn.sendall(request_head("POST", "/ext/echo.dll/echo", headers=headers, length=length) + b"s" * 1000)


class ClientLimits(unittest.TestCase):
    def test_one_address_holds_at_most_its_share_of_the_connections(self):
        with echo_host("--max-connections-per-client", "3", "--max-connections", "4") as h:
            # One connection of another client, idle after its answer (the
            # host's own answers keep the connection).
            other = connect_from(h, "127.0.0.1")
            send(other, "GET", b"/healthz")
            self.assertEqual(read_response(other)[0], 200)
            mine = [connect_from(h, "127.0.0.2") for _ in range(3)]
            for c in mine:
                send(c, "GET", b"/healthz")
                self.assertEqual(read_response(c)[0], 200)
            # The fourth of that address is refused, and, though the host
            # is at its cap, it closes no one else's idle connection for it.
            refused = connect_from(h, "127.0.0.2")
            status, headers, body = read_response(refused)
            self.assertEqual((status, headers.get("retry-after")), (429, "5"))
            self.assertIn(b"Too many connections from your address", body)
            self.assertIn('127.0.0.2 "-" 429: refused: 3 connections open from 127.0.0.2 '
                          '(--max-connections-per-client)', h.stderr())
            send(other, "GET", b"/healthz")
            self.assertEqual(read_response(other)[0], 200)
            # Once one of its connections closes, the address gets one again.
            mine[0].close()

            def served():
                c = connect_from(h, "127.0.0.2")
                send(c, "GET", b"/healthz")
                return read_response(c)[0] == 200
            self.assertTrue(wait_until(served))
        # A trusted proxy speaks for many clients: its connections are not
        # counted as one client's.
        with echo_host("--max-connections-per-client", "2", "--trust-proxy", "127.0.0.3") as h:
            conns = [connect_from(h, "127.0.0.3") for _ in range(5)]
            for c in conns:
                send(c, "GET", b"/healthz")
                self.assertEqual(read_response(c)[0], 200)

    def test_one_client_holds_at_most_its_share_of_the_arriving_bodies(self):
        rows = [
            # (options, the client's connections and what names it, another client's)
            ("peer address", [], lambda h: connect_from(h, "127.0.0.2"), {},
             lambda h: connect_from(h, "127.0.0.1"), {}, "127.0.0.2"),
            ("behind a trusted proxy", ["--trust-proxy", "127.0.0.1"], lambda h: connect_from(h, "127.0.0.1"),
             {"X-Forwarded-For": "192.0.2.7"}, lambda h: connect_from(h, "127.0.0.1"),
             {"X-Forwarded-For": "192.0.2.8"}, "192.0.2.7"),
        ]
        for name, options, mine, mine_fields, others, other_fields, client in rows:
            with self.subTest(client=name), echo_host("--max-bodies-per-client", "2", *options) as h:
                arriving = []
                for _ in range(2):
                    c = mine(h)
                    start_body(c, headers=mine_fields)
                    arriving.append(c)
                self.assertTrue(wait_until(lambda: counts(h)[1] == 2))
                refused = mine(h)
                start_body(refused, headers=mine_fields)
                status, headers, page = read_response(refused)
                self.assertEqual((status, headers.get("retry-after")), (429, "5"))
                self.assertNotIn(b"total=", page)
                self.assertIn('%s "POST /ext/echo.dll/echo" 429: refused: 2 bodies arriving from %s '
                              '(--max-bodies-per-client)' % (client, client), h.stderr())
                # Another client's upload goes through meanwhile.
                c = others(h)
                post(c, b"/ext/echo.dll/echo", b"x" * 5000, other_fields)
                self.assertEqual(parse_echo(read_response(c)[2])[2], 5000)
                # Once one of its bodies is in, the client may send another.
                arriving[0].sendall(b"s" * (1000000 - 1000))
                self.assertEqual(parse_echo(read_response(arriving[0])[2])[2], 1000000)
                c = mine(h)
                post(c, b"/ext/echo.dll/echo", b"y" * 5000, mine_fields)
                self.assertEqual(parse_echo(read_response(c)[2])[2], 5000)

    def test_bytes_sent_early_earn_a_few_seconds_not_minutes(self):
        # 256 KiB at once, then silence, against 1024 bytes/s after 1 s:
        # without a cap on the credit the body would be kept for 256 s; it
        # is cut by the rate a few seconds after its last byte, long before
        # the silence limit of 10 minutes.
        with echo_host("--min-body-rate", "1024", "--body-grace-ms", "1000",
                       "--request-timeout-ms", "600000") as h:
            c = h.connect(timeout=60)
            c.sendall(request_head("POST", "/ext/echo.dll/echo", length=10000000) + b"e" * (256 * 1024))
            status, _, page = read_response(c)
            self.assertEqual(status, 408)
            self.assertNotIn(b"total=", page)
            self.assertIn('"POST /ext/echo.dll/echo" 408: body slower than 1024 bytes/s after 1000 ms', h.stderr())


def sockets(host):
    """The sockets the host holds open: its listening socket and its connections."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % host.proc.pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (host.proc.pid, fd)).startswith("socket:")
        except OSError:
            pass
    return n


def io_threads(host):
    """The host's I/O threads, the one that accepts first: the last threads
    it starts."""
    tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % host.proc.pid))
    return tids[-2:]


class Held:
    """Stops one thread of another process (ptrace) while the block runs;
    the process's other threads go on."""
    PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207

    def __init__(self, tid):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.tid = tid

    def __enter__(self):
        import ctypes
        for request in [self.PTRACE_SEIZE, self.PTRACE_INTERRUPT]:
            if self.libc.ptrace(request, self.tid, None, None) != 0:
                raise OSError(ctypes.get_errno(), "ptrace %#x of thread %d" % (request, self.tid))
        os.waitpid(self.tid, 0x40000000)  # __WALL: until it has stopped
        return self

    def __exit__(self, *exc):
        self.libc.ptrace(self.PTRACE_DETACH, self.tid, None, None)


def unread_bytes(host):
    """Bytes clients have sent to the host's port that it has not read yet
    (the receive queues of its connections)."""
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == host.port and fields[3] == "01":
                n += int(fields[4].split(":")[1], 16)
    return n


def gauge(conn, name):
    """A gauge of /metrics, asked on conn (kept open)."""
    send(conn, "GET", b"/metrics")
    text = read_response(conn)[2].decode()
    return int(re.search(r"^%s (\d+)$" % name, text, re.M).group(1))


class Cap(unittest.TestCase):
    def test_a_newcomer_at_the_cap_closes_an_idle_connection_then_cuts_the_header_arriving_longest(self):
        # Two mounts, two workers: each runs one held request, so that two
        # connections are busy (neither idle nor in their header) for sure.
        # One I/O thread: the probe's answer is out before the newcomer is
        # accepted, and the handler that lists it idle again is queued
        # before the accept's; with more, the probe can still be finishing
        # its answer on another thread, and the header is cut in its place.
        hold = Holding()
        with echo_host("--max-connections", "5", "--max-connections-per-client", "0", "--threads", "1",
                       "--mount", "/ext2/echo.dll=" + hostlib.ECHO_LIB) as h:
            busy = [hold.start(h, "a")]
            probe = h.connect()
            slow = []
            for i in range(3):
                c = h.connect()
                c.sendall(b"GET /ext/echo.dll/x HTTP/1.1\r\nHost: t\r\nX-Slow: %d\r\n" % i)
                slow.append(c)
                self.assertTrue(wait_until(lambda: gauge(probe, "brimly_connections_in_header") == i + 1))
            # Five open: the first newcomer takes the idle probe's place...
            c = h.connect()
            self.assertEqual(probe.read_all(), b"")
            send(c, "GET", b"/ext2/echo.dll/hold?" + os.path.join(hold.dir, "b").encode())
            self.assertTrue(wait_until(lambda: hold.started("b")))
            busy.append(c)
            # ... and, with none idle, the next one the place of the header
            # arriving longest.
            newcomer = h.connect()
            send(newcomer, "GET", b"/ext/echo.dll/y")
            status, _, _ = read_response(slow[0])
            self.assertEqual(status, 408)
            # (The cut is logged once its answer is out.)
            self.assertTrue(wait_until(lambda: '408: header cut for a new connection: --max-connections 5 open, '
                                               'this header arriving longest' in h.stderr()))
            hold.release("a")
            hold.release("b")
            for c in busy:
                self.assertEqual(read_response(c)[2], b"held\n")
            self.assertEqual(read_response(newcomer)[2], b"echo extension: /y\n")
            # The later headers are still there and are served once whole.
            for c in slow[1:]:
                c.sendall(b"\r\n")
                self.assertEqual(read_response(c)[2], b"echo extension: /x\n")

    def test_a_connection_lingering_after_its_answer_makes_room_at_the_cap(self):
        # A connection refused or answered with a close drains what its
        # client still sends for a while (up to 2 s): at the cap it goes
        # for a newcomer as an idle one does, rather than the newcomer
        # being refused.
        hold = Holding()
        with echo_host("--max-connections", "2") as h:
            busy = hold.start(h, "a")
            lingering = h.connect()
            send(lingering, "GET", b"/nothing.txt", headers={"Connection": "close"})
            self.assertEqual(read_response(lingering)[0], 404)
            # The host has shut its side (the end of the stream is there to
            # peek at): it lingers.
            self.assertEqual((lingering.pending, lingering.sock.recv(1, socket.MSG_PEEK)), (b"", b""))
            newcomer = h.connect()
            send(newcomer, "GET", b"/ext/echo.dll/y")
            self.assertEqual(lingering.read_all(), b"")
            hold.release("a")
            self.assertEqual(read_response(busy)[2], b"held\n")
            self.assertEqual(read_response(newcomer)[2], b"echo extension: /y\n")

    def test_health_and_metrics_are_answered_at_the_cap_and_say_busy(self):
        with echo_host("--max-connections", "2") as h:
            arriving = []
            for _ in range(2):
                c = h.connect()
                start_body(c)
                arriving.append(c)
            self.assertTrue(wait_until(lambda: counts(h)[1] == 2))
            # The probes above are gone (a lingering one would make room):
            # the listening socket and the two bodies' are left.
            self.assertTrue(wait_until(lambda: sockets(h) == 3))
            # No connection is idle or in its header: the state is still
            # answered (on the reserve), anything else is refused.
            status, state = health(h)
            self.assertEqual(status, 200)
            self.assertEqual((state["status"], state["receiving"]), ("busy", 2))
            self.assertGreaterEqual(state["connections"], 2)
            self.assertTrue(wait_until(lambda: sockets(h) == 3))
            c = h.connect()
            send(c, "GET", b"/ext/echo.dll/x")
            status, headers, _ = read_response(c)
            self.assertEqual((status, headers.get("retry-after")), (503, "5"))
            self.assertIn("503: refused: 2 connections open, none idle or in its header; /healthz and /metrics "
                          "only", h.stderr())
            c = h.connect()
            self.assertEqual(gauge(c, "brimly_requests_receiving"), 2)
            # Once a body is in, the host is not busy any more.
            arriving[0].sendall(b"s" * (1000000 - 1000))
            self.assertEqual(parse_echo(read_response(arriving[0])[2])[2], 1000000)
            arriving[0].close()
            self.assertTrue(wait_until(lambda: health(h)[1]["status"] == "ok"))

    def test_a_request_that_has_arrived_is_not_closed_or_cut_for_a_newcomer_at_the_cap(self):
        # Two I/O threads: the first accepts, and serves the first body; the
        # second serves the other connection and is held (ptrace) while its
        # request arrives, whole or the rest of it, and a probe connects at
        # the cap. The request came first: the probe must not take its place
        # as if it were idle or its header still arriving.
        header = request_head("POST", "/ext/echo.dll/echo", length=1000000)
        for before in [b"", header[:20]]:
            with self.subTest(sent_before=before), \
                    echo_host("--max-connections", "2", "--threads", "2") as h:
                # No other connection before these two: the threads take
                # connections in turn, the first thread first.
                first = h.connect()
                start_body(first)
                second = h.connect()
                second.sendall(before)
                # (Time for the second thread to take its connection in:
                # waiting for a request, or in its header. Were it late, the
                # probe would be let in on the reserve and this would pass.)
                time.sleep(0.5)
                with Held(io_threads(h)[1]):
                    second.sendall(header[len(before):] + b"s" * 1000)
                    probe = h.connect()
                    send(probe, "GET", "/healthz", headers={"Connection": "close"})
                    # The first thread has let the probe in: a place was made.
                    self.assertTrue(wait_until(lambda: sockets(h) == 4))
                self.assertEqual(read_response(probe)[0], 200)
                # The second thread, let go, reads the request it was held
                # from: both bodies are then arriving.
                self.assertTrue(wait_until(lambda: counts(h)[1] == 2))
                for c in [first, second]:
                    c.sendall(b"s" * (1000000 - 1000))
                    self.assertEqual(parse_echo(read_response(c)[2])[2], 1000000)
                self.assertNotIn("header cut for a new connection", h.stderr())

    def test_health_says_busy_when_a_queue_is_full(self):
        hold = Holding()
        with echo_host("--max-queue", "1") as h:
            self.assertEqual(health(h)[1]["status"], "ok")
            running = hold.start(h, "a")
            queued = h.connect()
            post(queued, b"/ext/echo.dll/echo", b"queued")
            self.assertTrue(wait_until(lambda: health(h)[1]["queued"] == 1))
            status, state = health(h)
            self.assertEqual((status, state["status"], state["queued"]), (200, "busy", 1))
            hold.release("a")
            self.assertEqual(read_response(running)[2], b"held\n")
            self.assertEqual(parse_echo(read_response(queued)[2])[2], 6)
            self.assertTrue(wait_until(lambda: health(h)[1]["status"] == "ok"))

    def test_headers_arriving_hold_no_more_than_their_budget(self):
        # 300 headers of 30 KiB each, never finished: 9 MiB of buffers
        # against a budget of 1 MiB. The ones arriving longest are cut.
        with echo_host("--max-header-memory", "1048576", "--max-connections-per-client", "0") as h:
            before = h.anon_rss_kib()
            conns = []
            for i in range(300):
                c = h.connect()
                c.sendall(b"GET /ext/echo.dll/x HTTP/1.1\r\nHost: t\r\nX-Half: " + b"h" * (30 * 1024))
                conns.append(c)
            probe = h.connect()
            self.assertTrue(wait_until(lambda: gauge(probe, "brimly_connections_in_header") <= 40))
            # Every cut decided is carried out (its connection answered) and
            # the host has read all that was sent: no cut is on its way. (A
            # connection whose cut is still on its way may read once more and
            # count those bytes until the cut closes it.)
            reason = ("408: header cut: the headers arriving held more than --max-header-memory 1048576 bytes, "
                      "this one arriving longest")
            self.assertTrue(wait_until(lambda: unread_bytes(h) == 0 and h.stderr().count(reason) ==
                                       300 - gauge(probe, "brimly_connections_in_header")))
            held = gauge(probe, "brimly_header_buffer_bytes")
            self.assertLessEqual(held, 1048576)
            grown = h.anon_rss_kib() - before
            print("\n300 half headers of 30 KiB, 1 MiB budget: %d headers left holding %d bytes; RSS %+d KiB"
                  % (gauge(probe, "brimly_connections_in_header"), held, grown))
            cut = 0
            survivors = []
            for c in conns:
                if readable(c):
                    status, _, _ = read_response(c)
                    self.assertEqual(status, 408)
                    cut += 1
                else:
                    survivors.append(c)
            self.assertGreaterEqual(cut, 260)
            self.assertEqual(h.stderr().count(reason), cut)
            # The ones left are served once their header is whole.
            self.assertTrue(survivors)
            for c in survivors:
                c.sendall(b"\r\n\r\n")
                self.assertEqual(read_response(c)[2], b"echo extension: /x\n")


class Signals(unittest.TestCase):
    def test_sighup_is_logged_and_changes_nothing(self):
        with echo_host() as h:
            h.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: "brimly-host: SIGHUP: " in h.stderr()))
            c = h.connect()
            post(c, b"/ext/echo.dll/echo", b"still here")
            self.assertEqual(parse_echo(read_response(c)[2])[2], 10)

    def test_sigterm_drains_running_and_queued_requests_then_exits_0(self):
        hold = Holding()
        h = echo_host("--request-timeout-ms", "600000").start()
        try:
            idle = h.connect()
            send(idle, "GET", b"/ext/echo.dll/redirect")
            self.assertEqual(read_response(idle)[0], 302)
            running = hold.start(h, "a")
            queued = h.connect()
            post(queued, b"/ext/echo.dll/echo", b"queued")
            self.assertTrue(wait_until(lambda: health(h)[1]["queued"] == 1))
            h.proc.send_signal(signal.SIGTERM)
            # No new connections from the signal on; the idle one is closed.
            self.assertTrue(wait_until(lambda: self._refused(h)))
            self.assertEqual(idle.read_all(), b"")
            hold.release("a")
            self.assertEqual(read_response(running)[2], b"held\n")
            self.assertEqual(parse_echo(read_response(queued)[2])[2], 6)
            self.assertEqual(h.proc.wait(timeout=60), 0)
        finally:
            h.stop()

    def test_sigterm_ends_what_is_left_after_the_drain_time(self):
        hold = Holding()
        h = echo_host("--drain-ms", "1000", "--request-timeout-ms", "600000", "--min-body-rate", "0").start()
        try:
            stuck = hold.start(h, "never")
            slow = Trickle(h, 1000000, 10, 0.1)
            slow.start()
            self.assertTrue(wait_until(lambda: health(h)[1]["receiving"] == 1))
            h.proc.send_signal(signal.SIGTERM)
            self.assertEqual(h.proc.wait(timeout=60), 0)
            self.assertIn("drain time over (--drain-ms 1000)", h.stderr())
            self.assertEqual(stuck.read_all(), b"")
            slow.join(timeout=60)
        finally:
            hold.release("never")
            h.stop()

    def test_an_extension_that_returns_after_the_drain_time_is_let_go(self):
        # The host stops waiting for a request stuck in its extension when
        # the drain time is over; the request then returns while the host
        # ends. Its thread must be one the host let go, not one it forgot
        # to join (the thread sanitizer build reports that at the exit).
        hold = Holding()
        h = echo_host("--drain-ms", "200", "--request-timeout-ms", "600000").start()
        try:
            stuck = hold.start(h, "late")
            h.proc.send_signal(signal.SIGTERM)
            self.assertTrue(wait_until(lambda: "not waiting for it" in h.stderr()), h.stderr())
            hold.release("late")
            self.assertEqual(h.proc.wait(timeout=60), 0, h.stderr()[-3000:])
            self.assertEqual(stuck.read_all(), b"")
        finally:
            hold.release("late")
            h.stop()

    @staticmethod
    def _refused(h):
        # A probe still waiting in the listen queue when the host closes its
        # socket is reset; one after that is refused.
        try:
            socket.create_connection(("127.0.0.1", h.port), timeout=5).close()
            return False
        except (ConnectionRefusedError, ConnectionResetError):
            return True


if __name__ == "__main__":
    unittest.main(verbosity=2)
