"""Brimly's post-upload actions with real peers: ClamAV's clamscan as the
virus-scan command, and Postfix on loopback receiving the advise mail."""
import base64
import hashlib
import os
import subprocess
import tempfile
import time
import unittest

import hostlib
from hostlib import BrimlyHost, facts

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
POSTFIX_RUNNER = os.environ.get("POSTFIX_RUNNER", "")


def curl_upload(host, path):
    r = subprocess.run(["curl", "-sS", "--max-time", "100", "-o", "/dev/null", "-w", "%{redirect_url}",
                        "-F", "file=@" + path, host.url(hostlib.UPLOAD_PATH)], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return facts(r.stdout.decode())


class Peers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brimly-peers-")

    def tearDown(self):
        import shutil
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_clamscan_removes_an_eicar_upload(self):
        db = os.path.join(self.tmp, "brimly-test.hdb")
        with open(db, "w") as f:
            f.write("%s:%d:Brimly.Test.EICAR\n" % (hashlib.md5(EICAR).hexdigest(), len(EICAR)))
        security = "VirusScan=clamscan --remove -d %s %%s\r\n" % db
        eicar = os.path.join(self.tmp, "eicar.com")
        clean = os.path.join(self.tmp, "clean.txt")
        with open(eicar, "wb") as f:
            f.write(EICAR)
        with open(clean, "wb") as f:
            f.write(b"nothing to see\n")
        with BrimlyHost(security=security) as h:
            self.assertEqual(curl_upload(h, clean)["status"], "200")
            self.assertEqual(curl_upload(h, eicar)["status"], "200")
            stored = os.path.join(h.temp_dir(), "eicar.com")
            self.assertTrue(hostlib.wait_until(lambda: not os.path.exists(stored), 120, 0.1),
                            "clamscan did not remove the EICAR upload")
            # The clean file was scanned as well and stays.
            time.sleep(0.5)
            self.assertEqual(h.stored("clean.txt"), b"nothing to see\n")
            lines = h.log_lines()
            self.assertTrue(any(l.endswith(" - c:\\temp\\eicar.com - 250 - Virus scanning done") for l in lines),
                            lines)
            self.assertEqual([l.split(" - ")[4] for l in lines], ["200", "250", "200", "250"])

    def test_advise_mail_arrives_through_postfix_with_the_file_attached(self):
        if os.geteuid() != 0:
            self.skipTest("the private Postfix needs root")
        runner = subprocess.Popen([POSTFIX_RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(runner.kill)
        try:
            first = runner.stdout.readline().decode()
            if not first.startswith("port="):
                self.fail("the mail server did not start: " + first + runner.stderr.read().decode())
            port = int(first.split()[0].split("=")[1])
            security = ("SendMail=yes\r\nMailHost=127.0.0.1\r\nMailPort=%d\r\nMailTo=admin@example.test\r\n"
                        "MailSubject=New upload\r\nMailUUAttFile=yes\r\nMailUUAttType=base64\r\n" % port)
            data = os.urandom(5000) + b"\r\n.\r\n..\n"
            path = os.path.join(self.tmp, "report.bin")
            with open(path, "wb") as f:
                f.write(data)
            with BrimlyHost(security=security) as h:
                self.assertEqual(curl_upload(h, path)["status"], "200")
                runner.stdin.write(b"take\n")
                runner.stdin.flush()
                size = int(runner.stdout.readline())
                message = runner.stdout.read(size).decode("latin-1")
                lines = h.log_lines()
            self.assertTrue(any(l.endswith(" - c:\\temp\\report.bin - 252 - Advise EMail successfully sent")
                                for l in lines), lines)
            self.assertIn("Subject: New upload", message)
            self.assertIn('Content-Disposition: attachment; filename="report.bin"', message)
            body = message.replace("\r\n", "\n")
            encoded = body.split("begin-base64 660 report.bin\n", 1)[1].split("\n====", 1)[0]
            self.assertEqual(base64.b64decode("".join(encoded.split("\n"))), data)
        finally:
            runner.stdin.close()
            runner.wait(timeout=120)


if __name__ == "__main__":
    unittest.main(verbosity=2)
