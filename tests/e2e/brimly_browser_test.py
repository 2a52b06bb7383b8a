"""The demo site in a real browser (Debian's chromium, headless, driven by
playwright-core): pick a file, send it, see it stored."""
import json
import os
import subprocess
import tempfile
import unittest
from urllib.parse import urlsplit, parse_qs

import hostlib
from hostlib import BrimlyHost

HERE = os.path.dirname(os.path.abspath(__file__))


def ensure_node_modules():
    """npm ci when playwright-core is not installed yet (no browser download:
    the test uses /usr/bin/chromium)."""
    if os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
        return
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=HERE, check=True, env=env, timeout=600,
                   stdin=subprocess.DEVNULL)


class Browser(unittest.TestCase):
    def test_demo_upload_in_chromium(self):
        ensure_node_modules()
        shots = hostlib.ARTIFACTS or tempfile.mkdtemp()
        os.makedirs(shots, exist_ok=True)
        with tempfile.TemporaryDirectory() as d, BrimlyHost() as h:
            with_js = os.path.join(d, "holiday photo.jpg")
            without_js = os.path.join(d, "plain.txt")
            data = os.urandom(123457)
            with open(with_js, "wb") as f:
                f.write(data)
            with open(without_js, "wb") as f:
                f.write(b"no script\r\n")
            r = subprocess.run(["node", os.path.join(HERE, "browser_upload.mjs"), h.url("").rstrip("/"), with_js,
                                without_js, shots], capture_output=True, timeout=240, stdin=subprocess.DEVNULL,
                               cwd=HERE)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            seen = json.loads(r.stdout.decode().strip().splitlines()[-1])
            self.assertEqual(seen["inPlace"]["state"], "Stored.")
            self.assertEqual(seen["inPlace"]["file"], "holiday photo.jpg")
            self.assertEqual(seen["inPlace"]["size"], "120.6 KiB (123457 bytes)")
            self.assertEqual(seen["okPage"]["title"], "Upload complete")
            self.assertEqual(seen["okPage"]["file"], "holiday photo.jpg")
            self.assertEqual(seen["okPage"]["size"], "120.6 KiB (123457 bytes)")
            self.assertEqual(seen["okPage"]["note"], "sent from chromium")
            q = parse_qs(urlsplit(seen["withoutScript"]["url"]).query)
            self.assertEqual((q["status"][0], q["file"][0], q["size"][0]), ("200", "plain.txt", "11"))
            self.assertEqual(seen["withoutScript"]["title"], "Upload complete")
            self.assertEqual(h.stored("holiday photo.jpg"), data)
            self.assertEqual(h.stored("plain.txt"), b"no script\r\n")
            self.assertTrue(os.path.getsize(os.path.join(shots, "demo-ok-page.png")) > 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
