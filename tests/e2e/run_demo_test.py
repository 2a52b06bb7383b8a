"""scripts/run-demo as README tells a new user to start it: it builds, writes
its INI on the first start, prints where to go, serves the demo site under
the address asked for, stores an upload and answers with the result page,
and stops on Ctrl-C."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
import urllib.request

from hostlib import free_port, get

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_SECONDS = 900


class Demo:
    """scripts/run-demo in its own process group, its output collected."""

    def __init__(self, args, env):
        self.lines = []
        self.listening = threading.Event()
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "run-demo")] + args, cwd=ROOT, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        threading.Thread(target=self.collect, daemon=True).start()

    def collect(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("listening on "):
                self.listening.set()

    def output(self):
        return "\n".join(self.lines)

    def interrupt(self):
        """Ctrl-C, as a terminal sends it: to the whole group."""
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.proc.wait(timeout=60)

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def upload(port, name, data):
    boundary = "demoBoundary4f1c"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    query = ("id=!BRM_UPLOAD_ID&status=!BRM_UPLOAD_STATUS&file=!BRM_REMOTE_FILENAME&size=!BRM_LOCAL_FILESIZE"
             "&stored=!BRM_LOCAL_FILENAME")
    req = urllib.request.Request(f"http://127.0.0.1:{port}/scripts/brimly.dll?{query}", data=body, method="POST",
                                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    try:
        urllib.request.build_opener(NoRedirect).open(req, timeout=60)
    except urllib.error.HTTPError as answer:
        return answer.code, answer.headers.get("Location", "")
    return None, ""


class RunDemo(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="brimly-demo-")
        self.env = dict(os.environ, BRIMLY_PREFIX=self.prefix)
        self.env.pop("BRIMLY_LISTEN", None)
        self.demos = []

    def tearDown(self):
        for demo in self.demos:
            demo.kill()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def start(self, args, env):
        demo = Demo(args, env)
        self.demos.append(demo)
        self.assertTrue(demo.listening.wait(BUILD_SECONDS) or demo.proc.poll() is not None, demo.output())
        self.assertTrue(demo.listening.is_set(), demo.output())
        return demo

    def test_first_start_upload_result_page_and_ctrl_c(self):
        port = free_port()
        demo = self.start(["--listen", f"127.0.0.1:{port}"], self.env)
        out = demo.output()
        ini = os.path.join(self.prefix, "drive_c", "windows", "brimly.ini")
        self.assertIn(f"run-demo: wrote {ini}", out)
        self.assertIn(f"open http://127.0.0.1:{port}/ in a browser; Ctrl-C stops the server", out)
        self.assertIn(f"listening on http://127.0.0.1:{port}/", out)

        page = get(port, "/")
        self.assertEqual(page.status, 200)
        self.assertIn(b"/scripts/brimly.dll?", page.body)

        data = bytes(range(256)) * 40
        status, location = upload(port, "notes 1.bin", data)
        self.assertEqual(status, 302)
        # Relative, so that the demo works under whatever name the browser used.
        self.assertTrue(location.startswith("/ok.shtml?"), location)
        with open(os.path.join(self.prefix, "drive_c", "uploads", "notes 1.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        with open(os.path.join(self.prefix, "drive_c", "logs", "brimly.log")) as f:
            self.assertRegex(f.read(), r" - c:\\uploads\\notes 1\.bin - 200 - Successful upload\n")
        page = get(port, location)
        self.assertEqual(page.status, 200)
        self.assertIn(b'<dd class="fact-file">notes 1.bin</dd>', page.body)
        self.assertIn(f'<dd class="fact-size">{len(data)} bytes</dd>'.encode(), page.body)
        self.assertNotIn(b"BRM_", page.body)

        self.assertEqual(demo.interrupt(), 0, demo.output())

        # The second start keeps the INI as the user left it, and takes its
        # address from the environment.
        with open(ini, "a") as f:
            f.write("; edited\n")
        port = free_port()
        demo = self.start([], dict(self.env, BRIMLY_LISTEN=f"127.0.0.1:{port}"))
        self.assertIn(f"run-demo: using {ini} as it is", demo.output())
        self.assertEqual(get(port, "/").status, 200)
        with open(ini) as f:
            self.assertTrue(f.read().endswith("; edited\n"))
        self.assertEqual(demo.interrupt(), 0, demo.output())

    def test_bad_arguments_give_one_line_and_status_2(self):
        for args in (["--bogus"], ["--listen"]):
            with self.subTest(args=args):
                r = subprocess.run([os.path.join(ROOT, "scripts", "run-demo")] + args, cwd=ROOT, env=self.env,
                                   capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertTrue(re.match(r"run-demo: ", r.stderr), r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
