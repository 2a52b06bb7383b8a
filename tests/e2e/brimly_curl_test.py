"""Brimly behind brimly-host, driven by curl as a user's client would."""
import hashlib
import os
import re
import subprocess
import tempfile
import unittest

import hostlib
from hostlib import BrimlyHost, multipart, facts, tricky_binary, UPLOAD_PATH

BOUNDARY = b"----brimlyE2eBoundary7MA4YWxkTrZu0gW"


def curl(*args, timeout=120):
    return subprocess.run(["curl", "-sS", "--max-time", "100"] + list(args), capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def header(output, name):
    m = re.search(rb"^" + name.encode() + rb":\s*(.*?)\r?$", output, re.M | re.I)
    return m.group(1).decode("latin-1") if m else None


class CurlUploads(unittest.TestCase):
    def setUp(self):
        self.host = BrimlyHost().start()
        self.tmp = tempfile.mkdtemp(prefix="brimly-curl-")

    def tearDown(self):
        self.host.__exit__(None, None, None)
        import shutil
        shutil.rmtree(self.tmp, ignore_errors=True)

    def post_body(self, body, *extra):
        path = os.path.join(self.tmp, "body.bin")
        with open(path, "wb") as f:
            f.write(body)
        return curl("-i", "--data-binary", "@" + path, "-H",
                    "Content-Type: multipart/form-data; boundary=" + BOUNDARY.decode(), *extra,
                    self.host.url(UPLOAD_PATH))

    def test_large_binary_is_stored_byte_identical(self):
        data = tricky_binary(10 * 1024 * 1024, BOUNDARY)
        body = multipart(BOUNDARY, [("file", "big.bin", data)], [("note", "ten MiB")])
        r = self.post_body(body)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"HTTP/1.1 302 Found", r.stdout)
        loc = header(r.stdout, "Location")
        self.assertTrue(loc.startswith(self.host.url("/ok.html?")), loc)
        f = facts(loc)
        self.assertRegex(f["id"], r"^\d{10}$")
        self.assertEqual((f["status"], f["file"], f["size"], f["note"]), ("200", "big.bin", str(len(data)),
                                                                         "ten MiB"))
        self.assertEqual(f["stored"], "c:\\temp\\big.bin")
        stored = self.host.stored("big.bin")
        self.assertEqual(len(stored), len(data))
        self.assertEqual(hashlib.sha256(stored).digest(), hashlib.sha256(data).digest())
        line = [l for l in self.host.log_lines() if " - 200 - " in l]
        self.assertEqual(len(line), 1, self.host.log_lines())
        self.assertRegex(line[0], r"^\w{3} \w{3} \d\d \d\d:\d\d:\d\d [AP]M - " + f["id"] +
                         r" - 127\.0\.0\.1 - c:\\temp\\big\.bin - 200 - Successful upload$")
        # Dump.brm goes as the request ends, after its answer left.
        spool = os.path.join(self.host.temp_dir(), "Dump.brm")
        self.assertTrue(hostlib.wait_until(lambda: not os.path.exists(spool)), "Dump.brm stays")

    def test_curl_form_upload_then_same_name_and_rejected_extension(self):
        path = os.path.join(self.tmp, "report one.txt")
        with open(path, "wb") as f:
            f.write(b"first\r\nversion\0\n")
        rows = [
            # (file to send, status, result page, stored content)
            (path, "200", "/ok.html", b"first\r\nversion\0\n"),
            (path, "940", "/violation.html", b"first\r\nversion\0\n"),
        ]
        for sent, status, page, content in rows:
            with self.subTest(status=status):
                r = curl("-i", "-F", "file=@" + sent, "-F", "note=a b", self.host.url(UPLOAD_PATH))
                loc = header(r.stdout, "Location")
                self.assertTrue(loc.startswith(self.host.url(page + "?")), loc)
                self.assertEqual(facts(loc)["status"], status)
                self.assertEqual(facts(loc)["file"], "report one.txt")
                self.host.logged(facts(loc)["id"], status)
                self.assertEqual(self.host.stored("report one.txt"), content)
        with open(path, "wb") as f:
            f.write(b"changed")
        exe = os.path.join(self.tmp, "setup.EXE")
        with open(exe, "wb") as f:
            f.write(b"MZ")
        r = curl("-i", "-F", "file=@" + exe, self.host.url(UPLOAD_PATH))
        loc = header(r.stdout, "Location")
        self.assertTrue(loc.startswith(self.host.url("/violation.html?")), loc)
        self.assertEqual(facts(loc)["status"], "975")
        self.assertFalse(os.path.exists(os.path.join(self.host.temp_dir(), "setup.EXE")))
        # A refused upload's line follows its redirect.
        lines = self.host.logged(facts(loc)["id"], "975")
        self.assertEqual([l.split(" - ")[4] for l in lines], ["200", "940", "975"])
        self.assertTrue(lines[1].endswith(" - c:\\temp\\report one.txt - 940 - Target file already exist"))
        self.assertTrue(lines[2].endswith(" - c:\\temp\\setup.EXE - 975 - File extension rejected"))

    def test_names_and_notes_with_query_bytes_reach_the_result_page_exactly(self):
        rows = [
            # (file name, note)
            ("a&b#c.txt", "Q3 & Q4 #1"),
            ("%41 + 1=2.txt", "100% sure + a=b & c; d?e#f"),
            ("caf\u00e9 \u20ac.txt", "na\u00efve \u00bd"),
        ]
        for name, note in rows:
            with self.subTest(name=name):
                body = multipart(BOUNDARY, [("file", name, b"stored bytes")], [("note", note), ("a&b=c%", "+")])
                r = self.post_body(body)
                loc = header(r.stdout, "Location")
                self.assertTrue(loc.startswith(self.host.url("/ok.html?")), r.stdout[:300])
                f = facts(loc)
                self.assertEqual((f["status"], f["file"], f["stored"], f["note"], f["a&b=c%"]),
                                 ("200", name, "c:\\temp\\" + name, note, "+"), loc)
                self.assertEqual(self.host.stored(name), b"stored bytes")

    def test_about_and_dump_pages(self):
        r = curl("-i", self.host.url("/scripts/brimly.dll/about"))
        self.assertTrue(r.stdout.startswith(b"HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<HTML>"), r.stdout[:200])
        self.assertIn(b"Brimly V.1.03", r.stdout)
        self.assertIn(b"<LI>Server Software: brimly-host/%s<BR>" % hostlib.VERSION.encode(), r.stdout)
        self.assertIn(b"<LI>Server Protocol: HTTP/1.1<BR>", r.stdout)
        r = curl("-i", "-A", "e2e-agent", self.host.url("/scripts/brimly.dll/DUMP"))
        self.assertIn(b"Dump Page", r.stdout)
        self.assertIn(b"<LI>---> OK: Ini file reached!<P>", r.stdout)
        self.assertIn(b"<LI>Client Software: e2e-agent<BR>", r.stdout)
        self.assertIn(("<LI>Ok Redirection URL: %s<BR>" % self.host.url("/ok.html")).encode(), r.stdout)
        self.host.write_ini(hostlib.brimly_ini(self.host.port).replace("EnableDump=1", "EnableDump=0"))
        r = curl("-i", self.host.url("/scripts/brimly.dll/dump"))
        self.assertIn(b"Dump Service Disabled!.", r.stdout)

    def test_chunked_and_expect_100_continue_uploads(self):
        rows = [
            ("chunked.bin", ["-H", "Transfer-Encoding: chunked"], None),
            ("expect.bin", ["-H", "Expect: 100-continue", "-v"], b"HTTP/1.1 100 Continue"),
        ]
        for i, (name, extra, verbose) in enumerate(rows):
            with self.subTest(name=name):
                data = tricky_binary(300 * 1024 + i, BOUNDARY, seed=i + 5)
                r = self.post_body(multipart(BOUNDARY, [("file", name, data)]), *extra)
                loc = header(r.stdout, "Location")
                self.assertEqual(facts(loc)["status"], "200", r.stdout[:300])
                self.assertEqual(self.host.stored(name), data)
                if verbose:
                    self.assertEqual(r.stderr.count(verbose), 1, r.stderr)

    def test_two_uploads_on_one_keep_alive_connection(self):
        paths = []
        for i in range(2):
            p = os.path.join(self.tmp, "keep%d.txt" % i)
            with open(p, "wb") as f:
                f.write(b"keep-alive %d\n" % i)
            paths.append(p)
        r = curl("-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", "-F", "file=@" + paths[0],
                 self.host.url(UPLOAD_PATH), "--next",
                 "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", "-F", "file=@" + paths[1],
                 self.host.url(UPLOAD_PATH))
        self.assertEqual(r.stdout.decode().split("\n")[:2], ["302 1", "302 0"], r.stderr)
        for i in range(2):
            self.assertEqual(self.host.stored("keep%d.txt" % i), b"keep-alive %d\n" % i)


if __name__ == "__main__":
    unittest.main(verbosity=2)
