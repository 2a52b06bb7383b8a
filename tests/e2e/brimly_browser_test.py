"""The demo site in a real browser (Debian's chromium, headless, driven by
playwright-core): every state the page shows, with and without JavaScript.

The INI file is the demo's own kind: relative result URLs, the result pages
that brimly-host fills in. The advise mail goes to a mail server of the
test's that holds its first connection open, so that the first upload waits
for the server after its bytes are sent, until the browser has shown that;
meanwhile one more upload waits in the host's queue (--max-queue 1), so
the host itself answers the browser's next upload 503."""
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import unittest

import hostlib
from hostlib import BrimlyHost, facts, health, multipart, read_response, send, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_BODY = 300000  # the host's --max-body: big.bin is above it, every other file far below
BOUNDARY = b"browserTestQueued9"


def ensure_node_modules():
    """npm ci when playwright-core is not installed yet, or not the version
    package-lock.json pins (no browser download: the test uses
    /usr/bin/chromium)."""
    with open(os.path.join(HERE, "package-lock.json")) as f:
        pinned = json.load(f)["packages"]["node_modules/playwright-core"]["version"]
    try:
        with open(os.path.join(HERE, "node_modules", "playwright-core", "package.json")) as f:
            if json.load(f)["version"] == pinned:
                return
    except FileNotFoundError:
        pass
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=HERE, check=True, env=env, timeout=600,
                   stdin=subprocess.DEVNULL)


def chromium_version():
    """The version Debian's chromium says it is, e.g. "156.0.8078.159"."""
    out = subprocess.run(["/usr/bin/chromium", "--version"], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    found = re.search(r"Chromium (\d+(?:\.\d+)+)", out)
    if not found:
        raise AssertionError("no version in chromium --version: %r" % out)
    return found.group(1)


class HoldingMailServer:
    """Accepts on a loopback port; holds the first connection, without a
    word, until release(); closes every later one at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.released = threading.Event()
        self.held = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        first = True
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if first:
                first = False
                self.held.set()
                self.released.wait(120)
            conn.close()

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.sock.close()


def demo_ini(mail_port):
    return ("[Brimly]\r\nTargetDir=c:\\temp\r\nLogFile=c:\\temp\\brimly.log\r\nPrefixFiles=no\r\n"
            "[Redirection]\r\nOk=/ok.shtml\r\nError=/error.shtml\r\nViolation=/violation.shtml\r\n"
            "[Security]\r\nRejectExt=.exe\r\nSendMail=yes\r\nMailHost=127.0.0.1\r\nMailPort=%d\r\n"
            "MailTo=admin@uploads.example\r\nMailFrom=brimly@uploads.example\r\nMailFile=c:\\windows\\advise.txt\r\n"
            % mail_port)


class Browser(unittest.TestCase):
    def test_every_state_of_the_demo_page(self):
        ensure_node_modules()
        shots = hostlib.ARTIFACTS or tempfile.mkdtemp()
        os.makedirs(shots, exist_ok=True)
        mail = HoldingMailServer()
        files = {"wait.txt": b"waited for\r\n", "busy.txt": b"refused as busy\n", "photo.jpg": os.urandom(123457),
                 "tool.exe": b"MZ\0\0", "big.bin": os.urandom(MAX_BODY + 100000), "small.txt": b"small\n",
                 "plain.txt": b"no script\r\n", "bad.exe": b"MZ"}
        try:
            with tempfile.TemporaryDirectory() as d, \
                    BrimlyHost(args=["--max-body", str(MAX_BODY), "--max-queue", "1"]) as h:
                h.write_ini(demo_ini(mail.port))
                with open(os.path.join(h.windows_dir(), "advise.txt"), "w") as f:
                    f.write("A file was uploaded.\r\n")
                for name, data in files.items():
                    with open(os.path.join(d, name), "wb") as f:
                        f.write(data)
                node = subprocess.Popen(["node", os.path.join(HERE, "browser_upload.mjs"), h.url("").rstrip("/"), d,
                                         shots], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.PIPE, cwd=HERE, text=True)
                lines = []
                queued_data = b"queued behind the held upload\n"
                try:
                    for text in node.stdout:
                        lines.append(text.strip())
                        if text.strip() == "WAITING":
                            # The browser shows the waiting state once the bytes
                            # are sent, before the server has answered; the
                            # extension may not have reached the mail yet.
                            self.assertTrue(mail.held.wait(60))
                            self.assertFalse(mail.released.is_set())
                            # With the extension held, one upload waiting for it fills the queue.
                            body = multipart(BOUNDARY, [("file", "queued.txt", queued_data)])
                            queued = h.connect(timeout=120)
                            send(queued, "POST", "/scripts/brimly.dll?status=!BRM_UPLOAD_STATUS", body, host="x",
                                 headers={"Connection": "close",
                                          "Content-Type": b"multipart/form-data; boundary=" + BOUNDARY})
                            self.assertTrue(wait_until(lambda: health(h)[1]["queued"] == 1))
                            node.stdin.write("FULL\n")
                            node.stdin.close()
                        elif text.strip() == "REFUSED":
                            self.assertFalse(mail.released.is_set())
                            mail.release()
                    node.wait(timeout=240)
                finally:
                    if node.poll() is None:
                        node.kill()
                        node.wait()
                    errors = node.stderr.read()
                    for pipe in (node.stdin, node.stdout, node.stderr):
                        pipe.close()
                self.assertEqual(node.returncode, 0, errors)
                self.assertEqual([l for l in lines if l in ("WAITING", "REFUSED")], ["WAITING", "REFUSED"])
                seen = json.loads(lines[-1])
                # The queued upload was served once the held one was done.
                status, headers, _ = read_response(queued)
                self.assertEqual((status, facts(headers["location"])["status"]), (302, "200"))
                stored = {name: h.stored(name) for name in ("wait.txt", "photo.jpg", "plain.txt", "queued.txt")}
                refusals = [l for l in h.stderr().splitlines() if '" 503: ' in l]
                self.assertFalse(os.path.exists(os.path.join(h.temp_dir(), "busy.txt")))
        finally:
            mail.close()

        # The pages were shown by Debian's chromium itself, not a browser the driver brought.
        version = chromium_version()
        self.assertEqual(seen["browser"]["version"], version)
        self.assertIn("Chrome/%s." % version.split(".")[0], seen["browser"]["userAgent"])

        self.assertEqual(seen["waiting"]["state"], "Sent — waiting for the server")
        self.assertEqual((seen["waited"]["done"], seen["waited"]["state"]), (True, "Your file has been stored."))
        self.assertEqual(stored["queued.txt"], queued_data)

        ok = seen["stored"]
        self.assertEqual((ok["done"], ok["state"], ok["file"], ok["size"], ok["status"]),
                         (True, "Your file has been stored.", "photo.jpg", "123457 bytes", "200"))
        self.assertEqual(ok["stored"], "c:\\temp\\photo.jpg")

        refused = seen["refused"]
        self.assertEqual((refused["done"], refused["state"], refused["file"], refused["status"], refused["stored"]),
                         (False, "Files of this kind are not accepted.", "tool.exe", "975", None))

        self.assertEqual((seen["tooLarge"]["done"], seen["tooLarge"]["state"]),
                         (False, "HTTP 413: The file is larger than the server accepts."))
        expected = {"400": "HTTP 400: The server could not understand the upload.",
                    "408": "HTTP 408: The upload took too long: the server stopped waiting for it.",
                    "500": "HTTP 500: The server failed while handling the upload.",
                    "502": "HTTP 502: The server behind this site did not answer properly.",
                    "503": "HTTP 503: The server is busy; try again in a moment."}
        for status, sentence in expected.items():
            self.assertEqual((seen["answers"][status]["done"], seen["answers"][status]["state"]), (False, sentence))
        # The busy answer from the host itself, as the routed one showed it.
        self.assertEqual((seen["busy"]["done"], seen["busy"]["state"]), (False, expected["503"]))
        self.assertEqual(len(refusals), 1, refusals)
        self.assertIn("queue of /scripts/brimly.dll full: --max-queue 1", refusals[0])
        for item in [seen["tooLarge"], seen["busy"]] + list(seen["answers"].values()):
            self.assertNotIn("BRM_", item["text"])
            self.assertIsNone(item["stored"])

        self.assertEqual(seen["okPage"], {"title": "Upload complete", "reason": "Your file has been stored.",
                                          "file": "photo.jpg", "note": "sent from chromium"})

        plain = seen["withoutScript"]["plain.txt"]
        self.assertEqual((plain["title"], plain["reason"], plain["file"], plain["size"], plain["stored"]),
                         ("Upload complete", "Your file has been stored.", "plain.txt", "11 bytes",
                          "c:\\temp\\plain.txt"))
        bad = seen["withoutScript"]["bad.exe"]
        self.assertEqual((bad["title"], bad["reason"], bad["file"], bad["stored"]),
                         ("Upload refused", "Files of this kind are not accepted.", "bad.exe", None))
        for page in (plain, bad):
            self.assertNotIn("BRM_", page["text"])
            self.assertNotIn("<!--#", page["text"])

        self.assertEqual(stored["photo.jpg"], files["photo.jpg"])
        self.assertEqual(stored["wait.txt"], files["wait.txt"])
        self.assertEqual(stored["plain.txt"], files["plain.txt"])
        self.assertTrue(os.path.getsize(os.path.join(shots, "demo-in-place.png")) > 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
