"""The scanner's verdict through brimly-host with Debian's clamd started by
the test (its own one-line EICAR database, Debian's limits): clean,
infected (EICAR in the middle of a large file), a file over ScanMaxBytes
under both policies, clamd stopped, a clamd that accepts and never answers,
clamd restarted between uploads, and over TCP the limits that make
clamdscan report OK for an infected file. Each checks the status, the log
line, the redirect and !BRM_SCAN_VERDICT, what is in the quarantine, and,
by polling the target directory while the upload runs, that an infected
or refused file is never there under its client's name."""
import hashlib
import os
import shutil
import socket
import struct
import tempfile
import threading
import unittest
from urllib.parse import urlsplit

import hostlib
from hostlib import BrimlyHost, facts, get, multipart, read_response, send, wait_for
from harness.clamd import Clamd, EICAR, EICAR_REPORTED

BOUNDARY = b"----brimlyScan5Qz"
QUERY = ("id=!BRM_UPLOAD_ID&status=!BRM_UPLOAD_STATUS&verdict=!BRM_SCAN_VERDICT&sha=!BRM_SHA256&file=!BRM_REMOTE_FILENAME"
         "&stored=!BRM_LOCAL_FILENAME")
PATH = "/scripts/brimly.dll?" + QUERY
MIB = 1024 * 1024


def filler(size, eicar_at=None):
    data = bytearray(b"0123456789abcdef" * (size // 16 + 1))[:size]
    for i in range(0, size, 4093):
        data[i:i + 2] = b"\r\n"
    if eicar_at is not None:
        data[eicar_at:eicar_at + len(EICAR)] = EICAR
    return bytes(data)


class Poller:
    """Lists a directory over and over while an upload runs and keeps
    every name it ever saw there."""

    def __init__(self, folder):
        self.folder = folder
        self.seen = set()
        self.rounds = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            try:
                self.seen.update(os.listdir(self.folder))
            except OSError:
                pass
            self.rounds += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class SilentClamd:
    """A local socket that accepts every connection and never answers: a
    clamd that hangs."""

    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(8)
        self.held = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.server.close()
        for c in self.held:
            c.close()
        os.unlink(self.path)


class ScanCase(unittest.TestCase):
    limits = None  # Debian's
    extra = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brimly-clamd-")
        cls.clamd = Clamd(os.path.join(cls.tmp, "clamd"), cls.limits, cls.extra).start()

    @classmethod
    def tearDownClass(cls):
        cls.clamd.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def host(self, security):
        return BrimlyHost(security="QuarantineDir=c:\\quarantine\r\n" + security)

    def upload(self, h, files):
        """One upload of files [(name, bytes)], the target directory polled
        meanwhile. Gives (HTTP status, the redirect's path, its facts, the
        names the poller saw) once the upload's status line is in the log:
        a refused upload's line follows its redirect."""
        body = multipart(BOUNDARY, [("file", name, data) for name, data in files])
        conn = h.connect(timeout=120)
        with Poller(h.temp_dir()) as poller:
            send(conn, "POST", PATH, body, headers={"Content-Type": b"multipart/form-data; boundary=" + BOUNDARY},
                 host="127.0.0.1")
            status, headers, _ = read_response(conn)
        conn.close()
        self.assertGreater(poller.rounds, 0)
        location = headers.get("location", "")
        found = facts(location)
        h.logged(found["id"], found["status"])
        return status, urlsplit(location).path, found, poller.seen

    def quarantine(self, h):
        folder = os.path.join(h.prefix, "drive_c", "quarantine")
        if not os.path.isdir(folder):
            return {}
        out = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                out[name] = f.read()
        return out

    def last_lines(self, h, n):
        return [line.split(" - ", 3)[3] for line in h.log_lines()[-n:]]

    def assert_refused(self, h, name, seen):
        self.assertNotIn(name, seen, "the refused file was visible under its name")
        self.assertFalse(os.path.exists(os.path.join(h.temp_dir(), name)))


class Local(ScanCase):
    """FILDES over clamd's local socket."""

    def setting(self):
        return "ScanVerdict=clamd:%s\r\n" % self.clamd.socket_path

    def test_clean_and_infected_in_a_large_file(self):
        clean = filler(3 * MIB)
        infected = filler(20 * MIB, eicar_at=11 * MIB + 7)
        with self.host(self.setting() + "Digest=sha256\r\n") as h:
            status, path, f, _ = self.upload(h, [("clean.bin", clean)])
            self.assertEqual((status, path, f["status"], f["verdict"]), (302, "/ok.html", "200", "clean"))
            self.assertEqual(f["sha"], hashlib.sha256(clean).hexdigest())
            with open(os.path.join(h.temp_dir(), "clean.bin"), "rb") as stored:
                self.assertTrue(stored.read() == clean)
            self.assertEqual(self.last_lines(h, 2), [
                "c:\\temp\\clean.bin - 254 - No virus found",
                "c:\\temp\\clean.bin - 200 - Successful upload - sha256=" + hashlib.sha256(clean).hexdigest()])

            status, path, f, seen = self.upload(h, [("infected.bin", infected)])
            self.assertEqual((status, path, f["status"], f["verdict"]),
                             (302, "/violation.html", "977", "infected:" + EICAR_REPORTED))
            self.assert_refused(h, "infected.bin", seen)
            kept = self.quarantine(h)
            self.assertEqual(len(kept), 1)
            name, data = kept.popitem()
            self.assertTrue(data == infected, "the quarantine holds other bytes")
            self.assertEqual(self.last_lines(h, 1), [
                "c:\\temp\\infected.bin - 977 - Virus found: %s; in quarantine as c:\\quarantine\\%s"
                % (EICAR_REPORTED, name)])

            # The host's counters of the scans, which it adds up once the
            # extension has returned: after the refused upload's redirect.
            metrics = wait_for(lambda: get(h.port, "/metrics", host="127.0.0.1").body,
                               lambda m: b'brimly_uploads_total{status="977"} 1\n' in m)
            self.assertIn(b'brimly_scans_total{outcome="clean"} 1\n', metrics)
            self.assertIn(b'brimly_scans_total{outcome="infected"} 1\n', metrics)
            self.assertIn(b'brimly_uploads_total{status="977"} 1\n', metrics)

    def test_a_file_over_scan_max_bytes_by_both_policies(self):
        # Debian's MaxFileSize is 25M: clamd would skip the rest of a 30 MB
        # file and answer OK, as clamdscan --fdpass shows it.
        big = filler(30 * 1000 * 1000, eicar_at=27 * 1000 * 1000)
        self.assertEqual(self.fildes(big), b"OK")
        for policy, http_path, status, line in (
                ("refuse", "/violation.html", "978", "c:\\temp\\big.bin - 978 - File not scanned: too-large"),
                ("accept", "/ok.html", "200", "c:\\temp\\big.bin - 255 - File not scanned, accepted: too-large")):
            with self.host(self.setting() + "ScanUnavailable=%s\r\n" % policy) as h:
                _, path, f, seen = self.upload(h, [("big.bin", big)])
                self.assertEqual((path, f["status"], f["verdict"]), (http_path, status, "not-scanned:too-large"))
                self.assertIn(line, self.last_lines(h, 2))
                self.assertEqual(self.quarantine(h), {})
                if policy == "refuse":
                    self.assert_refused(h, "big.bin", seen)
                else:
                    self.assertTrue(os.path.exists(os.path.join(h.temp_dir(), "big.bin")))

    def fildes(self, data):
        """clamd's own answer for data handed over by descriptor, as
        clamdscan --fdpass asks."""
        fd = os.open(self.tmp, os.O_TMPFILE | os.O_RDWR, 0o600)
        try:
            os.write(fd, data)
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(self.clamd.socket_path)
                s.sendall(b"zFILDES\0")
                s.sendmsg([b"\0"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))])
                answer = s.recv(4096).rstrip(b"\0")
        finally:
            os.close(fd)
        return answer.split(b": ", 1)[1]

    def test_stopped_hanging_and_restarted(self):
        infected = filler(MIB, eicar_at=MIB // 2)
        hanging = os.path.join(self.tmp, "hanging.sock")
        silent = SilentClamd(hanging)
        try:
            with self.host("ScanVerdict=clamd:%s\r\nScanDeadlineMs=700\r\n" % hanging) as h:
                _, path, f, seen = self.upload(h, [("late.bin", infected)])
                self.assertEqual((path, f["status"], f["verdict"]), ("/error.html", "979", "unavailable"))
                self.assertEqual(self.last_lines(h, 1),
                                 ["c:\\temp\\late.bin - 979 - Virus scanner unavailable: deadline"])
                self.assert_refused(h, "late.bin", seen)
        finally:
            silent.close()

        with self.host(self.setting()) as h:
            _, _, f, _ = self.upload(h, [("one.txt", b"first\n")])
            self.assertEqual(f["verdict"], "clean")
            self.clamd.stop()
            try:
                _, path, f, seen = self.upload(h, [("two.bin", infected)])
                self.assertEqual((path, f["status"], f["verdict"]), ("/error.html", "979", "unavailable"))
                self.assertEqual(self.last_lines(h, 1),
                                 ["c:\\temp\\two.bin - 979 - Virus scanner unavailable: no-connection"])
                self.assert_refused(h, "two.bin", seen)
                # Accepting while clamd is down keeps the file and says so.
                h.write_ini(hostlib.brimly_ini(h.port, "", "QuarantineDir=c:\\quarantine\r\n" + self.setting() +
                                               "ScanUnavailable=accept\r\n"))
                _, path, f, _ = self.upload(h, [("three.txt", b"third\n")])
                self.assertEqual((path, f["status"], f["verdict"]), ("/ok.html", "200", "unavailable"))
                self.assertIn("c:\\temp\\three.txt - 256 - Virus scanner unavailable, accepted: no-connection",
                              self.last_lines(h, 2))
                h.write_ini(hostlib.brimly_ini(h.port, "", "QuarantineDir=c:\\quarantine\r\n" + self.setting()))
            finally:
                self.clamd.start()
            _, path, f, seen = self.upload(h, [("four.bin", infected)])
            self.assertEqual((path, f["status"], f["verdict"]), ("/violation.html", "977", "infected:" + EICAR_REPORTED))
            self.assert_refused(h, "four.bin", seen)
            self.assertEqual(len(self.quarantine(h)), 1)

    def test_the_demo_pages_say_what_the_scanner_found(self):
        import re
        pages = ("Ok=/ok.shtml\r\nError=/error.shtml\r\nViolation=/violation.shtml\r\n")
        cases = (
            ("", [("v.txt", EICAR)], "Refused: a virus was found (infected:%s). The file was not stored." % EICAR_REPORTED),
            ("ScanMaxBytes=10\r\nScanUnavailable=accept\r\n", [("big.txt", b"more than ten bytes")],
             "Your file has been stored, but not scanned: it is larger than the virus scanner takes."),
            ("ScanMaxBytes=10\r\n", [("big.txt", b"more than ten bytes")],
             "Refused: the file could not be scanned for viruses whole (not-scanned:too-large), so it was not stored."),
            ("", [("fine.txt", b"fine")], "Your file has been stored; no virus was found."),
        )
        for security, files, reason in cases:
            with self.host(self.setting() + security) as h:
                ini = hostlib.brimly_ini(h.port, "", "QuarantineDir=c:\\quarantine\r\n" + self.setting() + security)
                h.write_ini(re.sub(r"Ok=.*\r\nError=.*\r\nViolation=.*\r\n", pages.replace("\\", "\\\\"), ini))
                body = multipart(BOUNDARY, [("file", name, data) for name, data in files])
                conn = h.connect()
                demo_query = "/scripts/brimly.dll?status=!BRM_UPLOAD_STATUS&file=!BRM_REMOTE_FILENAME&verdict=!BRM_SCAN_VERDICT"
                send(conn, "POST", demo_query, body, host="127.0.0.1")
                _, headers, _ = read_response(conn)
                send(conn, "GET", headers["location"], host="127.0.0.1")
                status, _, page = read_response(conn)
                self.assertEqual(status, 200)
                shown = re.search(rb'<p class="lead" id="reason">(.*?)</p>', page).group(1).decode()
                self.assertEqual(shown, reason, headers["location"])

    def test_a_file_before_the_infected_one_stays(self):
        with self.host(self.setting()) as h:
            _, path, f, seen = self.upload(h, [("a.txt", b"harmless\n"), ("b.txt", EICAR)])
            self.assertEqual((path, f["status"], f["file"]), ("/violation.html", "977", "b.txt"))
            self.assert_refused(h, "b.txt", seen)
            with open(os.path.join(h.temp_dir(), "a.txt"), "rb") as kept:
                self.assertEqual(kept.read(), b"harmless\n")


class Stream(ScanCase):
    """INSTREAM over TCP, as the Win32 build asks."""

    def setting(self):
        return "ScanVerdict=clamd:%s\r\n" % self.clamd.tcp

    def test_infected_and_past_stream_max_length(self):
        with self.host(self.setting() + "ScanMaxBytes=40M\r\n") as h:
            _, path, f, seen = self.upload(h, [("mid.bin", filler(10 * MIB, eicar_at=5 * MIB + 3))])
            self.assertEqual((path, f["status"], f["verdict"]), ("/violation.html", "977", "infected:" + EICAR_REPORTED))
            self.assert_refused(h, "mid.bin", seen)
            # Debian's StreamMaxLength is 25M: clamd cuts the stream with an
            # error that the client reads after its broken pipe.
            _, path, f, seen = self.upload(h, [("past.bin", filler(30 * MIB, eicar_at=28 * MIB))])
            self.assertEqual((path, f["status"], f["verdict"]), ("/violation.html", "978", "not-scanned:size-limit"))
            self.assertEqual(self.last_lines(h, 1), ["c:\\temp\\past.bin - 978 - File not scanned: size-limit"])
            self.assert_refused(h, "past.bin", seen)


class LargeStream(ScanCase):
    """clamd's limits raised past 100 MiB: clamdscan --stream stops sending
    at 100 MiB and reports OK for EICAR beyond it; Brimly sends it all."""
    limits = {"MaxFileSize": "200M", "StreamMaxLength": "200M", "MaxScanSize": "200M"}

    def test_eicar_past_100_mib_is_found(self):
        with self.host("ScanVerdict=clamd:%s\r\nScanMaxBytes=200M\r\n" % self.clamd.tcp) as h:
            _, path, f, seen = self.upload(h, [("huge.bin", filler(101 * MIB, eicar_at=100 * MIB + 4096))])
            self.assertEqual((path, f["status"], f["verdict"]), ("/violation.html", "977", "infected:" + EICAR_REPORTED))
            self.assert_refused(h, "huge.bin", seen)


if __name__ == "__main__":
    unittest.main()
