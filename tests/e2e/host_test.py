"""brimly-host against a small echo extension: start-up, the command line,
the control block, bodies, time-outs, redirects, static files and stopping."""
import ctypes
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import hostlib
from hostlib import Host, read_response, fnv1a, echo_host, post, parse_echo, wait_until, request_head, send

CHUNKED = {"Transfer-Encoding": "chunked"}


class CommandLine(unittest.TestCase):
    def run_host(self, *args, timeout=30):
        return subprocess.run([hostlib.HOST_BIN] + list(args), capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def test_help_lists_every_option(self):
        r = self.run_host("--help")
        self.assertEqual(r.returncode, 0)
        for opt in ["--listen ADDR:PORT", "--prefix DIR", "--mount URL=LIBRARY", "--docroot DIR",
                    "--read-ahead BYTES", "--request-timeout-ms N", "--max-body BYTES", "--threads N",
                    "--request-buffering on|off", "--header-timeout-ms N", "--min-body-rate BYTES",
                    "--body-grace-ms N", "--max-queue N", "--max-connections N", "--drain-ms N", "--pass-env NAME",
                    "--max-connections-per-client N", "--max-bodies-per-client N"]:
            self.assertIn(opt.encode(), r.stdout)

    def test_bad_options_give_one_line_and_status_2(self):
        cases = [
            ["--bogus"],
            ["--listen", "nonsense"],
            ["--listen", "127.0.0.1:99999"],
            ["--listen", "localhost:80"],
            ["--threads", "0"],
            ["--threads", "x"],
            ["--read-ahead", "-1"],
            ["--max-body", "4294967295"],
            ["--request-timeout-ms", "0"],
            ["--request-buffering", "yes"],
            ["--max-queue", "0"],
            ["--max-connections", "0"],
            ["--threads", "65"],
            ["--mount", "noslash=lib.so"],
            ["--mount", "/a/"],
            ["--prefix"],
            ["--pass-env", "A=B"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_host(*args)
                self.assertEqual(r.returncode, 2, r)
                lines = r.stderr.decode().strip().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("brimly-host: "), lines[0])

    def test_port_in_use_is_refused(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            r = self.run_host("--listen", "127.0.0.1:%d" % port, "--prefix", d,
                              "--mount", "/e.dll=" + hostlib.ECHO_LIB)
        blocker.close()
        self.assertEqual(r.returncode, 2)
        self.assertEqual(len(r.stderr.decode().strip().splitlines()), 1, r.stderr)
        self.assertIn(b"cannot listen on 127.0.0.1:%d" % port, r.stderr)

    def test_missing_library_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.run_host("--listen", "127.0.0.1:0", "--prefix", d, "--mount", "/e.dll=" + d + "/none.so")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"cannot load", r.stderr)

    def test_standard_output_holds_only_the_progress_lines(self):
        with echo_host("--max-body", "10") as h:
            s = h.connect()
            post(s, b"/ext/echo.dll/echo", b"x" * 11)
            self.assertEqual(read_response(s)[0], 413)
            self.assertEqual(h.stop(), 0)
            self.assertEqual(h.stdout_lines, [
                "extension /ext/echo.dll: Echo test extension (ISAPI 2.0, %s)" % hostlib.ECHO_LIB,
                "listening on http://127.0.0.1:%d/" % h.port, "stopped"])
            # The access log and the refusal's reason are on standard error.
            err = h.stderr()
            self.assertIn('"POST /ext/echo.dll/echo HTTP/1.1" 413 ', err)
            self.assertIn("413: Content-Length above --max-body", err)
            self.assertNotIn("listening on", err)

    def test_prefix_is_created_and_locked(self):
        with echo_host() as h:
            for sub in ["drive_c/windows", "drive_c/temp"]:
                self.assertTrue(os.path.isdir(os.path.join(h.prefix, sub)), sub)
            self.assertIn("extension /ext/echo.dll: Echo test extension (ISAPI 2.0, %s)" % hostlib.ECHO_LIB,
                          h.stdout_lines)
            r = self.run_host("--listen", "127.0.0.1:0", "--prefix", h.prefix, "--mount",
                              "/e.dll=" + hostlib.ECHO_LIB)
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"is in use by another brimly-host (pid %d)" % h.proc.pid, r.stderr)
            # The first host still serves.
            s = h.connect()
            post(s, b"/ext/echo.dll/echo", b"abc")
            self.assertEqual(read_response(s)[0], 200)
        # Once it has stopped, the prefix is free again.
        with echo_host(prefix=h.prefix) as h2:
            self.assertIsNotNone(h2.port)

    def test_stop_lets_a_request_in_progress_finish(self):
        # A time-out far beyond the wait below: the idle connection must not
        # be what ends the stop.
        h = echo_host("--request-timeout-ms", "600000").start()
        try:
            # Neither a connection that never sends a request nor one idle
            # after a keep-alive answer may hold the stop up. Connections are
            # taken in the order they came, so once the second one has its
            # answer the first one is being served too.
            silent = h.connect()
            idle = h.connect()
            send(idle, "GET", "/")
            self.assertEqual(read_response(idle)[0], 200)
            s = h.connect()
            send(s, "GET", "/ext/echo.dll/sleep?1500")
            time.sleep(0.3)  # the request is inside the extension now
            h.proc.send_signal(15)
            status, _, body = read_response(s)
            self.assertEqual(status, 200)
            self.assertEqual(body, b"slept\n")
            self.assertEqual(h.proc.wait(timeout=60), 0)
            silent.close()
            idle.close()
        finally:
            h.stop()


def listening_socket_of(pid, port):
    """A duplicate, in this process, of the socket process pid listens on at
    port (pidfd_getfd: the same socket, not a copy); None when it has none."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for entry in os.listdir("/proc/%d/fd" % pid):
            try:
                if not os.readlink("/proc/%d/fd/%s" % (pid, entry)).startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(entry), 0)
            if fd < 0:
                raise OSError(ctypes.get_errno(), "pidfd_getfd of the host's descriptor %s" % entry)
            s = socket.socket(fileno=fd)
            try:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and s.getsockname()[1] == port:
                    return s
            except OSError:
                pass
            s.close()
    finally:
        os.close(pidfd)
    return None


SYS_PIDFD_GETFD = 438  # the same number on every Linux architecture


class Listener(unittest.TestCase):
    def test_a_listener_that_fails_ends_the_host_with_one_line_and_status_1(self):
        # The socket stops listening under the host (shut down through a
        # duplicate taken from the host's process), so every accept fails
        # from now on: the host must stop and say why, not live on serving
        # no one.
        h = echo_host().start()
        try:
            s = h.connect()
            send(s, "GET", "/")
            self.assertEqual(read_response(s)[0], 200)
            s.close()
            # The request's access log line is written after its answer.
            self.assertTrue(wait_until(lambda: '"GET / HTTP/1.1" 200' in h.stderr()))
            listener = listening_socket_of(h.proc.pid, h.port)
            self.assertIsNotNone(listener)
            logged = len(h.stderr())
            listener.shutdown(socket.SHUT_RD)
            listener.close()
            self.assertEqual(h.proc.wait(timeout=60), 1)
            lines = h.stderr()[logged:].splitlines()
            self.assertEqual(lines, ["brimly-host: cannot accept on 127.0.0.1:%d: Invalid argument" % h.port])
        finally:
            h.stop()


class Bodies(unittest.TestCase):
    def test_content_length_bodies(self):
        # (body size, options) -> what the extension must see in lpbData.
        # Buffered (the default), the whole body is there; streamed, the
        # read-ahead is, and ReadClient gives the rest.
        rows = [(0, [], 0), (1, [], 1), (65536, [], 65536), (65537, [], 65537), (300 * 1024 + 7, [], 300 * 1024 + 7),
                (49151, ["--request-buffering", "off"], 49151), (300 * 1024 + 7, ["--request-buffering", "off"], 49152),
                (100000, ["--request-buffering", "off", "--read-ahead", "0"], 0),
                (100000, ["--request-buffering", "off", "--read-ahead", "1000"], 1000)]
        for size, args, available in rows:
            with self.subTest(size=size, args=args):
                body = os.urandom(size)
                with echo_host(*args) as h:
                    s = h.connect()
                    post(s, b"/ext/echo.dll/echo", body)
                    status, _, out = read_response(s)
                    self.assertEqual(os.listdir(h.body_dir()), [])
                self.assertEqual(status, 200)
                total, avail, got, fnv, failed = parse_echo(out)
                self.assertEqual((total, avail, got, failed), (size, available, size, 0))
                self.assertEqual(fnv, fnv1a(body))

    def test_chunked_body(self):
        # Buffered, the extension sees the real length and the whole body;
        # streamed, the length is unknown (0xFFFFFFFF) and the reads end it.
        body = os.urandom(200 * 1024 + 3)
        for args, want in [([], (len(body), len(body))), (["--request-buffering", "off"], (0xFFFFFFFF, 49152))]:
            with self.subTest(args=args), echo_host(*args) as h:
                s = h.connect()
                s.sendall(request_head("POST", "/ext/echo.dll/echo", headers=CHUNKED))
                pos = 0
                for n in [1, 5000, 70000, 3, 200 * 1024]:
                    piece = body[pos:pos + n]
                    if not piece:
                        break
                    s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    pos += len(piece)
                s.sendall(b"0\r\n\r\n")
                status, _, out = read_response(s)
                total, avail, got, fnv, failed = parse_echo(out)
                self.assertEqual(status, 200)
                self.assertEqual((total, avail, got, failed), want + (len(body), 0))
                self.assertEqual(fnv, fnv1a(body))
        # A redirect after a whole chunked body keeps the connection.
        with echo_host() as h:
            s = h.connect()
            s.sendall(request_head("POST", "/ext/echo.dll/redirect", headers=CHUNKED) + b"3\r\nabc\r\n0\r\n\r\n")
            status, headers, _ = read_response(s)
            self.assertEqual((status, headers.get("connection")), (302, None))
            post(s, b"/ext/echo.dll/echo", b"next")
            self.assertEqual(parse_echo(read_response(s)[2])[2], 4)

    def test_refusals_keep_referer_and_user_agent_in_the_access_log(self):
        # The fields follow Content-Length, whose check ends the parse.
        who = [("Referer", "http://r.example/form"), ("User-Agent", "probe/1.0")]
        cases = [
            ("Content-Length above --max-body", "POST", b"x" * 1001, [], 413),
            ("Expect it does not understand", "POST", b"abc", [("Expect", "later")], 417),
            ("transfer coding it cannot decode", "POST", b"", [("Transfer-Encoding", "gzip, chunked")], 501),
            ("chunked body above --max-body", "POST", b"", [("Transfer-Encoding", "chunked")], 413),
        ]
        with echo_host("--max-body", "1000") as h:
            for i, (name, method, body, extra, status) in enumerate(cases):
                with self.subTest(name):
                    s = h.connect()
                    path = "/ext/echo.dll/echo?case=%d" % i
                    if extra and extra[0][1].endswith("chunked"):
                        chunks = b"" if status == 501 else b"800\r\n" + b"y" * 0x800 + b"\r\n0\r\n\r\n"
                        s.sendall(request_head(method, path, headers=who + extra) + chunks)
                    else:
                        s.sendall(request_head(method, path, headers=who + extra, length=len(body)) + body)
                    self.assertEqual(read_response(s)[0], status)
                    line = '"%s %s HTTP/1.1" %d ' % (method, path, status)
                    self.assertTrue(wait_until(lambda: line in h.stderr()), h.stderr())
                    logged = [l for l in h.stderr().splitlines() if line in l][0]
                    self.assertIn(' "http://r.example/form" "probe/1.0" ', logged)

    def test_body_over_max_body_gets_413_before_the_extension(self):
        with echo_host("--max-body", "1000") as h:
            s = h.connect()
            post(s, b"/ext/echo.dll/echo", b"x" * 1001)
            status, _, body = read_response(s)
            self.assertEqual(status, 413)
            self.assertNotIn(b"total=", body)
            # The access log names the refused request.
            self.assertTrue(wait_until(lambda: '"POST /ext/echo.dll/echo HTTP/1.1" 413 ' in h.stderr()), h.stderr())
            s = h.connect()
            post(s, b"/ext/echo.dll/echo", b"x" * 1000)
            self.assertEqual(read_response(s)[0], 200)
            # A chunked body is measured as it arrives: past the limit it is
            # answered 413 and the extension never sees it.
            s = h.connect()
            s.sendall(request_head("POST", "/ext/echo.dll/echo", headers=CHUNKED) +
                      b"300\r\n" + b"y" * 0x300 + b"\r\n300\r\n" + b"y" * 0x300 + b"\r\n0\r\n\r\n")
            status, _, body = read_response(s)
            self.assertEqual(status, 413)
            self.assertNotIn(b"total=", body)
        # Streamed, the extension's read fails once the body is too long.
        with echo_host("--max-body", "1000", "--request-buffering", "off") as h:
            s = h.connect()
            s.sendall(request_head("POST", "/ext/echo.dll/echo", headers=CHUNKED) +
                      b"800\r\n" + b"y" * 0x800 + b"\r\n0\r\n\r\n")
            status, _, body = read_response(s)
            self.assertIn(status, (200, 413))
            if status == 200:
                self.assertEqual(parse_echo(body)[4], 1)

    def test_header_over_its_limit_gets_431_before_the_extension(self):
        # One field too long, too many fields, or a chunked body's trailer
        # that takes the header past its limits: the request is refused,
        # the connection ends, the extension never runs and the host goes on.
        length = b"Content-Length: 3\r\n"
        chunked = b"Transfer-Encoding: chunked\r\n"
        rows = [
            ("one long field", b"X-Long: " + b"a" * 40000 + b"\r\n" + length, b"abc"),
            ("many fields", b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 90) for i in range(400)) + length, b"abc"),
            ("many small fields", b"a:\r\n" * 200 + length, b"abc"),
            ("long trailer", chunked, b"3\r\nabc\r\n0\r\nX-Long: " + b"a" * 40000 + b"\r\n\r\n"),
            ("many small trailer fields", chunked, b"3\r\nabc\r\n0\r\n" + b"a:\r\n" * 200 + b"\r\n"),
        ]
        with echo_host() as h:
            for name, fields, body in rows:
                with self.subTest(shape=name):
                    s = h.connect()
                    s.sendall(b"POST /ext/echo.dll/echo HTTP/1.1\r\nHost: t\r\n" + fields + b"\r\n" + body)
                    status, _, answer = read_response(s)
                    self.assertEqual(status, 431)
                    self.assertNotIn(b"total=", answer)
                    self.assertEqual(s.read_all(), b"")
            self.assertTrue(wait_until(lambda: h.stderr().count('"POST /ext/echo.dll/echo HTTP/1.1" 431 ') ==
                                       len(rows)), h.stderr())
            s = h.connect()
            post(s, b"/ext/echo.dll/echo", b"after")
            self.assertEqual(parse_echo(read_response(s)[2])[2], 5)

    def test_expect_100_continue_is_answered_once_after_the_size_check(self):
        with echo_host("--max-body", "100000") as h:
            s = h.connect()
            s.sendall(request_head("POST", "/ext/echo.dll/echo", headers={"Expect": "100-continue"}, length=5000))
            first = b""
            while b"\r\n\r\n" not in first:
                first += s.recv(1)
            self.assertEqual(first, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"z" * 5000)
            status, _, body = read_response(s)
            self.assertEqual(status, 200)
            self.assertEqual(parse_echo(body)[2], 5000)

            s = h.connect()
            s.sendall(request_head("POST", "/ext/echo.dll/echo", headers={"Expect": "100-continue"}, length=200000))
            data = s.read_all()
            self.assertTrue(data.startswith(b"HTTP/1.1 413 "), data)
            self.assertNotIn(b"100 Continue", data)

    def test_stalled_client_with_a_streamed_body(self):
        with echo_host("--request-timeout-ms", "700", "--request-buffering", "off") as h:
            # Stalls after the read-ahead: ReadClient fails, the extension reports it.
            stalled = h.connect()
            stalled.sendall(request_head("POST", "/ext/echo.dll/echo", length=1000000) + b"s" * 100000)
            status, _, body = read_response(stalled)
            self.assertEqual(status, 200)
            total, avail, got, _, failed = parse_echo(body)
            self.assertEqual((total, avail, failed), (1000000, 49152, 1))
            self.assertLess(got, 1000000)
            # Stalls inside the read-ahead: answered 408 without the extension.
            stalled = h.connect()
            stalled.sendall(request_head("POST", "/ext/echo.dll/echo", length=1000000) + b"s" * 100)
            self.assertEqual(read_response(stalled)[0], 408)
            # Stalls inside the header.
            stalled = h.connect()
            stalled.sendall(b"POST /ext/echo.dll/echo HTTP/1.1\r\nHost: t\r\n")
            self.assertEqual(read_response(stalled)[0], 408)
            # And the host still serves.
            s = h.connect()
            post(s, b"/ext/echo.dll/echo", b"after")
            self.assertEqual(parse_echo(read_response(s)[2])[2], 5)

    def test_body_length_shapes_that_could_smuggle_a_request(self):
        # Each request carries a second one in what could be taken for its
        # body: the answer is 400 and the connection ends, so the second
        # one is never served.
        smuggled = b"GET /ext/echo.dll/smuggled HTTP/1.1\r\nHost: t\r\n\r\n"
        rows = [
            ("length and chunked", b"1.1", b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"),
            ("chunked and length", b"1.1", b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"),
            ("two different lengths", b"1.1", b"Content-Length: 0\r\nContent-Length: 5\r\n", b"abcde"),
            ("coding other than chunked", b"1.1", b"Transfer-Encoding: gzip\r\n", b""),
            ("chunked not the last coding", b"1.1", b"Transfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n"),
            # HTTP/1.0 has no transfer codings: a peer of that version takes
            # the chunks for the next request.
            ("chunked in HTTP/1.0", b"1.0", b"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
             b"0\r\n\r\n"),
        ]
        with echo_host() as h:
            for name, version, fields, body in rows:
                for target in [b"/", b"/ext/echo.dll/redirect"]:
                    with self.subTest(shape=name, target=target):
                        s = h.connect()
                        s.sendall(b"GET " + target + b" HTTP/" + version + b"\r\nHost: t\r\n" + fields + b"\r\n" +
                                  body + smuggled)
                        status, _, _ = read_response(s)
                        self.assertEqual(status, 400)
                        self.assertEqual(s.read_all(), b"")
            self.assertNotIn("smuggled", h.stderr())

    def test_folded_header_lines_are_refused(self):
        # A line of the header that begins with a space or a tab continues
        # the one before (obsolete line folding): a proxy in front may read
        # it as a field of its own, or not at all, so the host refuses it.
        smuggled = b"GET /ext/echo.dll/smuggled HTTP/1.1\r\nHost: t\r\n\r\n"
        rows = [
            ("folded value", b"GET /ext/echo.dll/echo HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n"),
            ("folded with a tab", b"GET /nothing.txt HTTP/1.1\r\nHost: t\r\nX-A: one\r\n\ttwo\r\n\r\n"),
            ("Transfer-Encoding folded", b"POST /ext/echo.dll/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n"
                                         b" chunked\r\n\r\n0\r\n\r\n" + smuggled),
            ("Content-Length folded", b"POST /ext/echo.dll/echo HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n"
                                      b" 0\r\n\r\n" + smuggled),
            ("space before the first field", b"GET /ext/echo.dll/echo HTTP/1.1\r\n Host: t\r\n\r\n"),
        ]
        with echo_host() as h:
            for name, request in rows:
                with self.subTest(shape=name):
                    s = h.connect()
                    s.sendall(request)
                    status, _, body = read_response(s)
                    self.assertEqual(status, 400)
                    self.assertNotIn(b"total=", body)
                    self.assertEqual(s.read_all(), b"")
            self.assertIn("400: folded header line", h.stderr())
            self.assertNotIn("smuggled", h.stderr())
            # A value with spaces and tabs inside its line is no fold.
            s = h.connect()
            send(s, "GET", "/ext/echo.dll/vars?HTTP_X_A", headers={"X-A": "one \t two"})
            status, _, body = read_response(s)
            self.assertEqual(status, 200)
            self.assertIn(b"HTTP_X_A=one \t two", body)

    def test_a_request_names_one_host(self):
        # A request that names no host (HTTP/1.1) or two could be read one
        # way here and another way by a proxy in front.
        rows = [
            ("HTTP/1.1 without Host", b"1.1", b"", 400),
            ("HTTP/1.1 with two", b"1.1", b"Host: a\r\nHost: b\r\n", 400),
            ("HTTP/1.0 with two", b"1.0", b"Host: a\r\nHost: b\r\n", 400),
            ("HTTP/1.1 with one", b"1.1", b"Host: a\r\n", 200),
            ("HTTP/1.0 without Host", b"1.0", b"", 200),
        ]
        with echo_host() as h:
            for name, version, fields, want in rows:
                with self.subTest(shape=name):
                    s = h.connect()
                    s.sendall(b"GET /ext/echo.dll/echo HTTP/" + version + b"\r\n" + fields + b"\r\n")
                    status, _, body = read_response(s)
                    self.assertEqual(status, want)
                    self.assertEqual(b"total=" in body, want == 200)

    def test_client_gone_mid_body(self):
        # Streamed, the extension reads the close as the end of the body.
        with echo_host("--request-buffering", "off") as h:
            s = h.connect()
            s.sendall(request_head("POST", "/ext/echo.dll/echo", length=1000000) + b"g" * 200000)
            s.shutdown(socket.SHUT_WR)
            status, _, body = read_response(s)
            total, _, got, _, failed = parse_echo(body)
            self.assertEqual((status, total, got, failed), (200, 1000000, 200000, 0))
        # A chunked body has no length to read the close against: a close
        # before its last chunk (and the trailer's end) fails the read, and
        # is never the end of the body. 100 KB first, past the read-ahead,
        # so that the extension reads the cut itself.
        head = request_head("POST", "/ext/echo.dll/echo", headers=CHUNKED)
        sent = b"%x\r\n" % 100000 + b"c" * 100000 + b"\r\n"
        rows = [
            ("inside a chunk", sent + b"%x\r\n" % 5000 + b"c" * 1000, 101000),
            ("between chunks", sent, 100000),
            ("inside a chunk's size line", sent + b"1f", 100000),
            ("after the last chunk, before the trailer's end", sent + b"0\r\nX-T: 1\r\n", 100000),
        ]
        with echo_host("--request-buffering", "off") as h:
            for name, body, read in rows:
                with self.subTest(cut=name):
                    s = h.connect()
                    s.sendall(head + body)
                    s.shutdown(socket.SHUT_WR)
                    status, _, page = read_response(s)
                    total, _, got, _, failed = parse_echo(page)
                    self.assertEqual((status, total, got, failed), (200, 0xFFFFFFFF, read, 1))
            # The whole body still ends as a body.
            s = h.connect()
            s.sendall(head + sent + b"0\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(parse_echo(read_response(s)[2])[2:], (100000, fnv1a(b"c" * 100000), 0))
        # Buffered, the extension never sees a body that did not arrive whole.
        with echo_host() as h:
            s = h.connect()
            s.sendall(request_head("POST", "/ext/echo.dll/echo", length=1000000) + b"g" * 200000)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.read_all(), b"")
            logged = re.compile(r'"POST /ext/echo.dll/echo HTTP/1.1" 499 \d+ "-" "-" [\d.]+ 200000\n')
            self.assertTrue(wait_until(lambda: logged.search(h.stderr())), h.stderr())
            self.assertEqual(os.listdir(h.body_dir()), [])


class Answers(unittest.TestCase):
    def test_server_variables(self):
        names = ["SCRIPT_NAME", "PATH_INFO", "QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH",
                 "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_NAME", "SERVER_PORT", "REMOTE_ADDR", "REMOTE_HOST",
                 "HTTP_X_TEST_HEADER", "HTTP_USER_AGENT", "ALL_HTTP", "NO_SUCH_VARIABLE", "HTTP_NOT_SENT",
                 "remote_addr"]
        with echo_host() as h:
            s = h.connect()
            query = "+".join(names).encode()
            # Content-Length last, after the fields ALL_HTTP lists in order.
            s.sendall(request_head("POST", b"/EXT/Echo.dll/vars?" + query, host="myhost:1234",
                                   headers=[("User-Agent", "agent/1"), ("X-Test-Header", "one"),
                                            ("X-Test-Header", "two"), ("Content-Type", "text/x-test"),
                                            ("Content-Length", "3")]) + b"abc")
            status, _, body = read_response(s)
            port = h.port
        self.assertEqual(status, 200)
        text = body.decode()
        want = {
            "SCRIPT_NAME": "/ext/echo.dll", "PATH_INFO": "/vars", "QUERY_STRING": "+".join(names),
            "REQUEST_METHOD": "POST", "CONTENT_TYPE": "text/x-test", "CONTENT_LENGTH": "3",
            "SERVER_SOFTWARE": "brimly-host/" + hostlib.VERSION, "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_NAME": "myhost",
            "SERVER_PORT": str(port), "REMOTE_ADDR": "127.0.0.1", "REMOTE_HOST": "127.0.0.1",
            "HTTP_X_TEST_HEADER": "one, two", "HTTP_USER_AGENT": "agent/1", "remote_addr": "127.0.0.1",
        }
        for name, value in want.items():
            with self.subTest(name=name):
                needed = len(value) + 1
                self.assertIn("%s=%s [small:FALSE needs %d of %d]" % (name, value, needed, needed), text)
        self.assertIn("ALL_HTTP=HTTP_HOST:myhost:1234\nHTTP_USER_AGENT:agent/1\nHTTP_X_TEST_HEADER:one\n", text)
        self.assertIn("NO_SUCH_VARIABLE unknown", text)
        self.assertIn("HTTP_NOT_SENT unknown", text)
        self.assertIn("method=POST pathinfo=/vars", text)

    def test_extension_sees_only_the_kept_environment(self):
        start = {"BRIMLY_TEST_SECRET": "s3cret", "BRIMLY_TEST_PASSED": "passed value", "LC_TIME": "C",
                 "TZ": "UTC"}
        saved = {k: os.environ.get(k) for k in start}
        os.environ.update(start)
        try:
            with echo_host("--pass-env", "BRIMLY_TEST_PASSED") as h:
                s = h.connect()
                send(s, "GET", "/ext/echo.dll/env?BRIMLY_TEST_SECRET+BRIMLY_TEST_PASSED+PATH+LC_TIME+TZ+BRIMLY_PREFIX")
                status, _, body = read_response(s)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k)
                else:
                    os.environ[k] = v
        self.assertEqual(status, 200)
        self.assertEqual(body.decode().splitlines(),
                         ["BRIMLY_TEST_SECRET unset", "BRIMLY_TEST_PASSED=passed value", "PATH=" + os.environ["PATH"],
                          "LC_TIME=C", "TZ=UTC", "BRIMLY_PREFIX=" + os.path.realpath(h.prefix)])

    def test_redirect_location_cannot_inject_headers(self):
        with echo_host() as h:
            s = h.connect()
            send(s, "GET", "/ext/echo.dll/redirect")
            status, headers, _ = read_response(s)
        self.assertEqual(status, 302)
        self.assertEqual(headers["location"], "http://example.invalid/ok?x=1%0D%0ASet-Cookie:%20injected=1%01%20end")
        self.assertNotIn("set-cookie", headers)

    def test_extension_that_answers_nothing_gets_500(self):
        with echo_host() as h:
            s = h.connect()
            send(s, "GET", "/ext/echo.dll/silent")
            self.assertEqual(read_response(s)[0], 500)

    def test_raw_answer_reaches_client_unchanged_and_closes(self):
        with echo_host() as h:
            s = h.connect()
            send(s, "GET", "/ext/echo.dll/hello")
            data = s.read_all()
        self.assertEqual(data, b"HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\necho extension: /hello\n")

    def test_mount_matching(self):
        rows = [
            (b"/ext/echo.dll", 200, b"echo extension: \n"),
            (b"/ext/echo.dll/", 200, b"echo extension: /\n"),
            (b"/EXT/ECHO.DLL/a%20b", 200, b"echo extension: /a b\n"),
            (b"/ext/echo.dll?q=1", 200, b"echo extension: \n"),
            (b"/ext/echo.dllx", 404, None),
            (b"/ext/echo.dll/%00", 400, None),
            (b"/ext/echo.dll/%0d%0a", 400, None),
            (b"/ext/echo.dll/%zz", 400, None),
        ]
        with echo_host() as h:
            for target, status, body in rows:
                with self.subTest(target=target):
                    s = h.connect()
                    send(s, "GET", target, headers={"Connection": "close"})
                    st, _, b = read_response(s)
                    self.assertEqual(st, status)
                    if body is not None:
                        self.assertEqual(b, body)


class Instances(unittest.TestCase):
    def test_each_mount_of_one_library_is_an_instance_of_its_own(self):
        # Three mounts of the echo library (one through a symbolic link) and
        # one of a copy made by hand, a file of its own.
        work = tempfile.mkdtemp(prefix="brimly-instances-")
        try:
            link = os.path.join(work, "link.so")
            os.symlink(hostlib.ECHO_LIB, link)
            other = os.path.join(work, "other.so")
            shutil.copy(hostlib.ECHO_LIB, other)
            mounts = [("/ext/echo.dll", hostlib.ECHO_LIB), ("/ext/second.dll", hostlib.ECHO_LIB),
                      ("/ext/link.dll", link), ("/ext/other.dll", other)]
            prefix = os.path.join(work, "prefix")
            copies = os.path.join(prefix, "extensions")
            os.makedirs(copies)
            # What a killed host left, under the very name a copy now gets.
            with open(os.path.join(copies, "1-" + os.path.basename(hostlib.ECHO_LIB)), "w") as f:
                f.write("stale")
            args = [a for url, lib in mounts[1:] for a in ("--mount", url + "=" + lib)]
            with echo_host(*args, prefix=prefix) as h:
                seen = []
                for url, _ in mounts:
                    s = h.connect()
                    log = os.path.join(work, url.rsplit("/", 1)[1] + ".terminated")
                    s.sendall(b"GET " + url.encode() + b"/instance?" + log.encode() +
                              b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                    status, _, body = read_response(s)
                    self.assertEqual(status, 200)
                    m = re.fullmatch(rb"instance=(0x[0-9a-f]+) version_calls=(\d+)\n", body)
                    self.assertIsNotNone(m, body)
                    self.assertEqual(m.group(2), b"1", url)
                    seen.append((url, log, m.group(1).decode()))
                self.assertEqual(len(set(address for _, _, address in seen)), len(mounts))
                # The second and third mount run from copies; the file of its own needs none.
                names = ["%d-%s" % (i, os.path.basename(hostlib.ECHO_LIB)) for i in (1, 2)]
                self.assertEqual(sorted(os.listdir(copies)), names)
                for name in names:
                    self.assertTrue(any(line.endswith(" as " + os.path.join(os.path.realpath(copies), name) + ")")
                                        for line in h.stdout_lines), h.stdout_lines)
            # TerminateExtension ran once in every instance, and the copies are gone.
            for url, log, address in seen:
                with open(log) as f:
                    self.assertEqual(f.read(), "instance=%s flags=1 version_calls=1\n" % address, url)
            self.assertEqual(os.listdir(copies), [])
        finally:
            shutil.rmtree(work, ignore_errors=True)


class StaticFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brimly-docroot-")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "sub"))
        with open(os.path.join(self.root, "index.html"), "w") as f:
            f.write("<p>index</p>")
        with open(os.path.join(self.root, "sub", "a.css"), "w") as f:
            f.write("p{}")
        with open(os.path.join(self.dir, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(self.dir, "secret.txt"), os.path.join(self.root, "out.txt"))
        os.symlink(self.dir, os.path.join(self.root, "updir"))
        os.symlink(os.path.join(self.root, "sub", "a.css"), os.path.join(self.root, "in.css"))

    def test_paths(self):
        rows = [
            (b"/", 200, b"<p>index</p>", "text/html; charset=utf-8"),
            (b"/index.html", 200, b"<p>index</p>", "text/html; charset=utf-8"),
            (b"/sub/a.css", 200, b"p{}", "text/css; charset=utf-8"),
            (b"/sub/./a.css", 200, b"p{}", None),
            (b"//sub//a.css", 200, b"p{}", None),
            (b"/in.css", 200, b"p{}", None),
            (b"/sub/", 404, None, None),
            (b"/../secret.txt", 404, None, None),
            (b"/sub/../../secret.txt", 404, None, None),
            (b"/%2e%2e/secret.txt", 404, None, None),
            (b"/sub/%2E%2E/%2E%2E/secret.txt", 404, None, None),
            (b"/out.txt", 404, None, None),
            (b"/updir/secret.txt", 404, None, None),
            (b"/nothing", 404, None, None),
            (b"/index.html%00.png", 400, None, None),
        ]
        with Host(mount_lib=hostlib.ECHO_LIB, mount_url="/e.dll", docroot=self.root) as h:
            for target, status, body, ctype in rows:
                with self.subTest(target=target):
                    s = h.connect()
                    send(s, "GET", target)
                    st, headers, b = read_response(s)
                    self.assertEqual(st, status)
                    if body is not None:
                        self.assertEqual(b, body)
                    if ctype is not None:
                        self.assertEqual(headers["content-type"], ctype)
                    self.assertNotIn(b"secret", b)

    def test_keep_alive_and_methods(self):
        with Host(mount_lib=hostlib.ECHO_LIB, mount_url="/e.dll", docroot=self.root) as h:
            s = h.connect()
            # Two requests sent at once on one connection, then a HEAD.
            s.sendall(request_head("GET", "/sub/a.css") + request_head("GET", "/"))
            self.assertEqual(read_response(s)[2], b"p{}")
            self.assertEqual(read_response(s)[2], b"<p>index</p>")
            send(s, "HEAD", "/sub/a.css")
            data = b""
            while not data.endswith(b"\r\n\r\n"):
                chunk = s.recv(1)
                self.assertTrue(chunk, data)
                data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
            self.assertIn(b"Content-Length: 3\r\n", data)
            self.assertTrue(data.endswith(b"\r\n\r\n"))
            send(s, "DELETE", "/")
            status, headers, _ = read_response(s)
            self.assertEqual((status, headers.get("allow")), (405, "GET, HEAD"))

    def tearDown(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
