"""Brimly behind brimly-host under faults and load: clients that vanish or
stall, many uploads at once, and the host's memory during a 1 GiB upload."""
import os
import random
import re
import resource
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import hostlib
from harness.connections import open_many
from hostlib import BrimlyHost, multipart, facts, read_response, request_head, wait_until, UPLOAD_PATH

BOUNDARY = b"----brimlyFaults9Qx2"
CONTENT_TYPE = b"multipart/form-data; boundary=" + BOUNDARY
WAIT_S = 60.0  # seconds for what a request leaves to go


def upload_head(length):
    return request_head("POST", UPLOAD_PATH, host="127.0.0.1", headers={"Content-Type": CONTENT_TYPE}, length=length)


def file_part_head(name):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.encode() +
            b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")


def curl_upload(host, path, timeout=200):
    r = subprocess.run(["curl", "-sS", "--max-time", "180", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                        "-F", "file=@" + path, host.url(UPLOAD_PATH)], capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    code, _, loc = r.stdout.decode().partition(" ")
    return code, loc


ATTACKER = "127.0.0.2"


class Faults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brimly-faults-")

    def tearDown(self):
        import shutil
        shutil.rmtree(self.tmp, ignore_errors=True)

    def small_file(self, name, data):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def test_client_gone_mid_body_leaves_nothing_behind(self):
        with BrimlyHost() as h:
            s = h.connect()
            data = os.urandom(1024 * 1024)
            s.sendall(upload_head(8 * 1024 * 1024) + file_part_head("cut.bin") + data)
            s.close()
            after = self.small_file("after.txt", b"served after the disconnect\n")
            code, loc = curl_upload(h, after)
            self.assertEqual((code, facts(loc)["status"]), ("302", "200"))
            self.assertEqual(h.stored("after.txt"), b"served after the disconnect\n")
            temp = os.listdir(h.temp_dir())
            self.assertNotIn("cut.bin", temp)
            # Dump.brm goes as the request ends, after its answer left.
            self.assertTrue(wait_until(lambda: "Dump.brm" not in os.listdir(h.temp_dir()), WAIT_S), "Dump.brm stays")

    def test_stalled_client_is_cut_and_never_holds_the_next_upload(self):
        with BrimlyHost(args=["--request-timeout-ms", "1500"]) as h:
            stalled = h.connect(timeout=120)
            stalled.sendall(upload_head(2 * 1024 * 1024) + file_part_head("stalled.bin") + os.urandom(200 * 1024))
            # The stalled body is still arriving: the extension has not seen
            # it, so the next upload is served at once.
            nxt = self.small_file("next.txt", b"next\n")
            code, loc = curl_upload(h, nxt)
            self.assertEqual((code, facts(loc)["status"]), ("302", "200"))
            self.assertEqual(h.stored("next.txt"), b"next\n")
            status, _, page = read_response(stalled)
            self.assertEqual(status, 408)
            temp = os.listdir(h.temp_dir())
            self.assertNotIn("stalled.bin", temp)
            # Dump.brm goes as the request ends, after its answer left.
            self.assertTrue(wait_until(lambda: "Dump.brm" not in os.listdir(h.temp_dir()), WAIT_S), "Dump.brm stays")
            self.assertEqual(os.listdir(h.body_dir()), [])
            # The host says why; the extension logged the served upload only.
            self.assertRegex(h.stderr(), r'"POST [^"]*" 408: body silent for 1500 ms')
            self.assertEqual([l.split(" - ")[4] for l in h.log_lines()], ["200"])

    def test_stalled_client_with_a_streamed_body_fails_the_extensions_read(self):
        with BrimlyHost(args=["--request-timeout-ms", "1500", "--request-buffering", "off"]) as h:
            stalled = h.connect(timeout=120)
            stalled.sendall(upload_head(2 * 1024 * 1024) + file_part_head("stalled.bin") + os.urandom(200 * 1024))
            # The stalled upload holds the extension's lock until its read times out.
            time.sleep(0.2)
            nxt = self.small_file("next.txt", b"next\n")
            code, loc = curl_upload(h, nxt)
            self.assertEqual((code, facts(loc)["status"]), ("302", "200"))
            status, _, page = read_response(stalled)
            self.assertEqual(status, 200)
            self.assertIn(b"Error 651", page)
            self.assertIn(b"FATAL ERROR: ReadClient call return false (", page)
            temp = os.listdir(h.temp_dir())
            self.assertNotIn("stalled.bin", temp)
            # Dump.brm goes as the request ends, after its answer left.
            self.assertTrue(wait_until(lambda: "Dump.brm" not in os.listdir(h.temp_dir()), WAIT_S), "Dump.brm stays")
            # No log line for the failed read; one for the served upload.
            self.assertEqual([l.split(" - ")[4] for l in h.log_lines()], ["200"])

    def test_streamed_chunked_upload_cut_short_is_a_failed_read(self):
        # The client closes in order before the last chunk: the body did not
        # end, and the extension must not take the cut for its end. Cut
        # inside the file's data, and after the form's closing boundary
        # (every part whole, the body still not ended).
        data = os.urandom(200 * 1024)
        while b"\n--" + BOUNDARY in data:
            data = os.urandom(200 * 1024)
        whole = file_part_head("cutc.bin") + data + b"\r\n--" + BOUNDARY + b"--\r\n"
        head = request_head("POST", UPLOAD_PATH, host="127.0.0.1",
                            headers={"Content-Type": CONTENT_TYPE, "Transfer-Encoding": "chunked"})
        rows = [("inside the file", whole[:150 * 1024]), ("after the closing boundary", whole)]
        with BrimlyHost(args=["--request-buffering", "off"]) as h:
            for name, body in rows:
                with self.subTest(cut=name):
                    s = h.connect()
                    s.sendall(head + b"".join(b"%x\r\n" % len(body[i:i + 30000]) + body[i:i + 30000] + b"\r\n"
                                              for i in range(0, len(body), 30000)))
                    s.shutdown(socket.SHUT_WR)
                    status, headers, page = read_response(s)
                    self.assertEqual(status, 200)
                    self.assertIn(b"Error 651", page)
                    self.assertIn(b"FATAL ERROR: ReadClient call return false (", page)
                    self.assertNotIn("cutc.bin", os.listdir(h.temp_dir()))
            # Nothing was stored, so nothing was logged as stored (looked
            # at once the last request has ended: its Dump.brm is gone).
            self.assertTrue(wait_until(lambda: "Dump.brm" not in os.listdir(h.temp_dir()), WAIT_S), "Dump.brm stays")
            self.assertEqual(h.log_lines(), [])
            after = self.small_file("after.txt", b"after the cut\n")
            code, loc = curl_upload(h, after)
            self.assertEqual((code, facts(loc)["status"]), ("302", "200"))

    def test_small_upload_is_stored_while_a_slow_one_is_still_sending(self):
        # 3 MB at a steady 2 MB/s, never faster to catch up.
        data = os.urandom(3 * 1000 * 1000)
        while b"\n--" + BOUNDARY in data:
            data = os.urandom(3 * 1000 * 1000)
        head = file_part_head("slow.bin")
        tail = b"\r\n--" + BOUNDARY + b"--\r\n"
        sent = [0]
        with BrimlyHost() as h:
            slow = h.connect(timeout=120)
            slow.sendall(upload_head(len(head) + len(data) + len(tail)) + head)

            def send_slowly():
                for pos in range(0, len(data), 40000):
                    slow.sendall(data[pos:pos + 40000])
                    sent[0] = pos + 40000
                    time.sleep(0.02)
                slow.sendall(tail)
            sender = threading.Thread(target=send_slowly)
            sender.start()
            self.assertTrue(wait_until(lambda: sent[0] >= 200000, WAIT_S))
            small = self.small_file("small.txt", b"small\n")
            code, loc = curl_upload(h, small)
            self.assertEqual((code, facts(loc)["status"]), ("302", "200"))
            self.assertEqual(h.stored("small.txt"), b"small\n")
            # The order: the small one was stored and answered before the slow one had sent its body.
            self.assertTrue(sender.is_alive() and sent[0] < len(data), sent[0])
            sender.join(timeout=120)
            status, headers, _ = read_response(slow)
            self.assertEqual((status, facts(headers["location"])["status"]), (302, "200"))
            self.assertEqual(h.stored("slow.bin"), data)

    def test_one_address_with_many_slow_connections_keeps_no_one_else_out(self):
        # From 127.0.0.2 (all of 127/8 is loopback): 1,000 bodies that have
        # sent 1,000 bytes of a megabyte, then 10,000 headers that have sent
        # their first line and part of a field; nothing more. From
        # 127.0.0.1 meanwhile: a normal upload with curl, and /healthz.
        # First with the per-client limits as they come, then with them
        # lifted, where the connection cap, the cut of the header arriving
        # longest, the header memory budget and the queue have to do it.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 12000:
            self.skipTest("the descriptor limit (%d) is below 12000" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        data = os.urandom(100 * 1024)
        path = self.small_file("normal.bin", data)
        rows = [
            ("per-client limits as they come", [], 48 * 1024),
            ("per-client limits lifted", ["--max-connections-per-client", "0", "--max-bodies-per-client", "0"],
             96 * 1024),
        ]
        for name, args, bound_kib in rows:
            with self.subTest(limits=name), BrimlyHost(args=args) as h:
                before = h.anon_rss_kib()
                peak = h.sample_anon_rss()
                body_head = upload_head(1000 * 1000) + file_part_head("slow.bin")
                bodies, heads = [], []
                self.addCleanup(lambda: [sock.close() for sock in bodies + heads])
                bodies += open_many(h.port, 1000, lambda _: ATTACKER, body_head + b"b" * (1000 - len(body_head)))[0]
                # Heads that never end: typed here, no request builder makes them.
                heads += open_many(h.port, 10000, lambda _: ATTACKER,
                                   b"GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"h" * 100)[0]
                r = subprocess.run(["curl", "-sS", "--interface", "127.0.0.1", "--max-time", "60", "-o", "/dev/null",
                                    "-w", "%{http_code} %{time_total} %{redirect_url}", "-F", "file=@" + path,
                                    h.url(UPLOAD_PATH)], capture_output=True, timeout=120,
                                   stdin=subprocess.DEVNULL)
                code, seconds, loc = r.stdout.decode().split(" ", 2)
                status, state = hostlib.health(h)
                grown = peak() - before
                self.assertEqual((code, facts(loc).get("status")), ("302", "200"), (r.stdout, r.stderr))
                self.assertEqual(h.stored("normal.bin"), data)
                self.assertEqual(status, 200)
                print("\n%s: 1,000 slow bodies and 10,000 slow headers from %s (%d and %d connected); "
                      "a 100 KiB upload from 127.0.0.1 stored in %s s; /healthz %s with %d connections; "
                      "peak anonymous RSS %+d KiB" % (name, ATTACKER, len(bodies), len(heads), seconds,
                                                     state["status"], state["connections"], grown))
                # Each of the 11,000 connections costs a few KiB while it is
                # open (its record, timer, socket and the allocator's share:
                # about 2 KiB measured for an idle one), also when it is
                # refused with 429 and lingers: measured +25 MiB with the
                # limits as they come, 48 MiB allowed. Without them, the
                # headers may hold the 32 MiB of --max-header-memory on top:
                # measured +46 MiB, 96 MiB allowed, where 10,000 half
                # headers once took 367 MiB.
                if not hostlib.SANITIZED:
                    self.assertLess(grown, bound_kib)
                for sock in bodies + heads:
                    sock.close()
                del bodies[:], heads[:]

    def test_fifty_concurrent_uploads(self):
        rnd = random.Random(50)
        files = {}
        for i in range(50):
            data = rnd.randbytes(rnd.randint(10 * 1024, 400 * 1024)) + b"\r\nfile %d\r\n" % i
            name = "load-%02d.bin" % i
            files[name] = (self.small_file(name, data), data)
        results = {}

        def run(name):
            results[name] = curl_upload(h, files[name][0])

        # Fifty bodies of one address at once: its limit of bodies is lifted.
        with BrimlyHost(args=["--max-bodies-per-client", "0"]) as h:
            threads = [threading.Thread(target=run, args=(n,)) for n in files]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            ids = set()
            for name, (_, data) in files.items():
                with self.subTest(name=name):
                    code, loc = results[name]
                    f = facts(loc)
                    self.assertEqual((code, f["status"], f["file"], f["size"]), ("302", "200", name, str(len(data))))
                    self.assertEqual(h.stored(name), data)
                    ids.add(f["id"])
            lines = [l for l in h.log_lines() if " - 200 - Successful upload" in l]
            self.assertEqual(len(lines), 50)
            logged = [l.split(" - ")[1] for l in lines]
            self.assertEqual(set(logged), ids)
            # Every upload has an identifier of its own, however many of them
            # arrive in one second.
            self.assertEqual(len(logged), len(set(logged)))
            self.assertEqual(len(ids), 50)

    def test_memory_stays_flat_for_a_1_gib_upload(self):
        block = os.urandom(1024 * 1024)
        while b"\n--" + BOUNDARY in block + block:
            block = os.urandom(1024 * 1024)

        def send_upload(h, name, blocks):
            head = file_part_head(name)
            tail = b"\r\n--" + BOUNDARY + b"--\r\n"
            s = h.connect(timeout=600)
            s.sendall(upload_head(len(head) + blocks * len(block) + len(tail)) + head)
            for _ in range(blocks):
                s.sendall(block)
            s.sendall(tail)
            status, headers, _ = read_response(s)
            return status, facts(headers.get("location", ""))

        # The host hands the extension its buffered body as a mapping of the
        # body's file: those pages are the file's, in the page cache, and
        # count in the RSS without being the host's memory. What must stay
        # flat is the anonymous memory, sampled through the upload.
        with BrimlyHost() as h:
            status, f = send_upload(h, "one-mib.bin", 1)
            self.assertEqual((status, f["status"]), (302, "200"))
            baseline = h.anon_rss_kib()
            stop = h.sample_anon_rss()
            status, f = send_upload(h, "one-gib.bin", 1024)
            peak = stop()
            self.assertEqual((status, f["status"], f["size"]), (302, "200", str(1024 * len(block))))
            print("\nanonymous RSS after a 1 MiB upload: %d KiB; peak during a 1 GiB upload: %d KiB; growth %d KiB"
                  % (baseline, peak, peak - baseline))
            self.assertEqual(os.path.getsize(os.path.join(h.temp_dir(), "one-gib.bin")), 1024 * len(block))
            os.remove(os.path.join(h.temp_dir(), "one-gib.bin"))
            self.assertLess(peak - baseline, 32 * 1024)


class Mounts(unittest.TestCase):
    def test_two_mounts_of_the_library_take_uploads_side_by_side(self):
        # /scripts/second.dll reads second.ini: a TargetDir of its own.
        # With the body streamed, the first mount's extension holds its
        # request (and its Dump.brm) while its client has not sent all.
        data = os.urandom(300 * 1024)
        while b"\n--" + BOUNDARY in data:
            data = os.urandom(300 * 1024)
        head, tail = file_part_head("held.bin"), b"\r\n--" + BOUNDARY + b"--\r\n"
        with BrimlyHost(args=["--request-buffering", "off", "--mount", "/scripts/second.dll=" + hostlib.BRIMLY_LIB]) as h:
            second = os.path.join(h.prefix, "drive_c", "second")
            os.makedirs(second)
            h.layout.write_ini(hostlib.brimly_ini(h.port).replace("c:\\temp", "c:\\second"), name="second.ini")
            held = h.connect(timeout=120)
            held.sendall(upload_head(len(head) + len(data) + len(tail)) + head + data[:100 * 1024])
            spool = os.path.join(h.temp_dir(), "Dump.brm")
            self.assertTrue(wait_until(lambda: os.path.exists(spool)))

            other = h.connect(timeout=120)
            body = multipart(BOUNDARY, [("file", "other.txt", b"stored while the first mount waits\n")])
            other.sendall(upload_head(len(body)).replace(b"/scripts/brimly.dll", b"/scripts/second.dll") + body)
            status, headers, _ = read_response(other)
            self.assertEqual((status, facts(headers["location"])["status"]), (302, "200"))
            # Answered while the first mount's upload was still in its extension.
            self.assertTrue(os.path.exists(spool))
            with open(os.path.join(second, "other.txt"), "rb") as f:
                self.assertEqual(f.read(), b"stored while the first mount waits\n")

            held.sendall(data[100 * 1024:] + tail)
            status, headers, _ = read_response(held)
            self.assertEqual((status, facts(headers["location"])["status"]), (302, "200"))
            self.assertEqual(h.stored("held.bin"), data)
            self.assertFalse(os.path.exists(os.path.join(second, "held.bin")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
