"""Brimly behind brimly-host where data could be lost or mixed up: settings
on a file system with coarse file times, and what is sent with a request
that a redirect must not carry on."""
import os
import shutil
import subprocess
import tempfile
import unittest

import hostlib
from hostlib import BrimlyHost, brimly_ini, facts, multipart, read_response, UPLOAD_PATH

BOUNDARY = b"----brimlyIntegrity7Kd"


def post_upload(conn, body, path=UPLOAD_PATH, extra=b""):
    """Sends one upload on a keep-alive connection; returns (status, Location)."""
    conn.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                 b"boundary=" + BOUNDARY + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + extra +
                 b"\r\n" + body)
    status, headers, _ = read_response(conn)
    return status, headers.get("location", "")


class RamfsPrefix:
    """A prefix directory on a ramfs of its own, whose file times come from
    the kernel's coarse clock. Mounting needs root."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brimly-ramfs-")
        self.mounted = False
        self.why = "mounting a ramfs needs root"
        if os.geteuid() == 0:
            r = subprocess.run(["mount", "-t", "ramfs", "ramfs", self.root], capture_output=True)
            self.mounted = r.returncode == 0
            self.why = "cannot mount a ramfs: " + r.stderr.decode().strip()

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.root])
        shutil.rmtree(self.root, ignore_errors=True)


class Settings(unittest.TestCase):
    def test_counters_never_repeat_and_an_edit_reaches_every_copy(self):
        # Two copies of the library mounted under the same script name read
        # and write one INI file, each keeping its own copy of it.
        ramfs = RamfsPrefix()
        try:
            if not ramfs.mounted:
                self.skipTest(ramfs.why)
            copy = os.path.join(ramfs.root, "copy", "libbrimly.so")
            os.makedirs(os.path.dirname(copy))
            shutil.copy(hostlib.BRIMLY_LIB, copy)
            with BrimlyHost(args=["--mount", "/other/brimly.dll=" + copy],
                            prefix=os.path.join(ramfs.root, "prefix")) as h:
                h.write_ini(brimly_ini(h.port).replace("PrefixFiles=no", "PrefixFiles=yes"))
                conns = [h.connect(), h.connect()]
                paths = [UPLOAD_PATH, UPLOAD_PATH.replace("/scripts/", "/other/")]
                body = multipart(BOUNDARY, [("file", "same.txt", b"same name every time\n")])
                stored = []
                for i in range(300):
                    status, location = post_upload(conns[i % 2], body, paths[i % 2])
                    self.assertEqual(status, 302)
                    stored.append((facts(location)["status"], facts(location)["stored"]))
                self.assertEqual([s for s, _ in stored], ["200"] * 300)
                self.assertEqual(len(set(name for _, name in stored)), 300)
                # An edit of the same length, seen by the next request of each copy.
                with open(os.path.join(h.windows_dir(), "brimly.ini"), "r+b") as f:
                    data = f.read()
                    f.seek(0)
                    f.write(data.replace(b"EnableDump=1", b"EnableDump=0"))
                for conn, path in zip(conns, ["/scripts/brimly.dll/dump", "/other/brimly.dll/dump"]):
                    conn.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    status, _, page = read_response(conn)
                    self.assertIn(b"Error 602", page)
        finally:
            ramfs.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
