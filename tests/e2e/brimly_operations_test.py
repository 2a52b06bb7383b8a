"""brimly-host as an operator runs it: behind a real nginx (started here on a
free loopback port, buffering on, X-Forwarded-For set), the access log in
a file reopened on SIGHUP, and /metrics scraped after a few uploads.

The client reaches nginx from 127.0.0.23, an address of the loopback
network that the test picks, so that the address the host logs is the one
nginx saw, not nginx's own 127.0.0.1."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import hostlib
from hostlib import BrimlyHost, free_port, get, listening, read_response, request_bytes, multipart, facts
from hostlib import wait_until, wait_while_running

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CLIENT = "127.0.0.23"
BOUNDARY = b"operationsBoundary5"
ACCESS_LINE = re.compile(r'^(\S+) - - \[(\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "([^"]*)" (\d{3}) (\d+) '
                         r'"([^"]*)" "([^"]*)" (\d+\.\d{3}) (\d+)$')


def ini_text():
    return ("[Brimly]\r\nTargetDir=c:\\temp\r\nLogFile=c:\\logs\\brimly.log\r\nPrefixFiles=no\r\n"
            "[Redirection]\r\nOk=/ok.shtml\r\nError=/error.shtml\r\nViolation=/violation.shtml\r\n"
            "[Security]\r\nRejectExt=.exe\r\n")


def upload(port, name, data, source=None, extra=()):
    """One upload over a new connection (from source when given), extra
    header fields after the form's: (status, headers, body length)."""
    body = multipart(BOUNDARY, [("file", name, data)], [("note", "ops")])
    sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0) if source else None)
    fields = [("User-Agent", "ops-test/1"), ("Connection", "close"),
              ("Content-Type", b"multipart/form-data; boundary=" + BOUNDARY)] + list(extra)
    sock.sendall(request_bytes("POST", "/scripts/brimly.dll?status=!BRM_UPLOAD_STATUS&file=!BRM_REMOTE_FILENAME", body,
                               fields, host="uploads.test"))
    status, headers, _ = read_response(hostlib.Conn(sock))
    sock.close()
    return status, headers, len(body)


def access_lines(path):
    with open(path) as f:
        return [ACCESS_LINE.match(l.rstrip("\n")) for l in f if l.strip()]


class Nginx:
    """nginx in the foreground, one process, on a free loopback port, in
    front of the host, as README's server block has it (without TLS)."""

    def __init__(self, upstream_port):
        self.dir = tempfile.mkdtemp(prefix="brimly-nginx-")
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off;
master_process off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        client_max_body_size 64m;
        location / {
            proxy_pass http://127.0.0.1:%(up)d;
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }
    }
}
""" % {"d": self.dir, "port": self.port, "up": upstream_port})
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", self.dir], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_while_running(lambda: listening(self.port), self.proc, 30):
            return
        self.stop()
        raise RuntimeError("nginx did not start: " + self.error_log())

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class BehindNginx(unittest.TestCase):
    def test_upload_through_nginx_names_the_client(self):
        work = tempfile.mkdtemp(prefix="brimly-ops-")
        access = os.path.join(work, "access.log")
        try:
            with BrimlyHost(args=["--trust-proxy", "127.0.0.1", "--access-log", access]) as h:
                h.write_ini(ini_text())
                os.makedirs(os.path.join(h.prefix, "drive_c", "logs"))
                nginx = Nginx(h.port)
                try:
                    data = hostlib.tricky_binary(3 * 1024 * 1024, BOUNDARY)
                    status, headers, sent = upload(nginx.port, "through nginx.bin", data, source=CLIENT)
                    # A client that talks to the host itself is not believed.
                    direct = upload(h.port, "direct.txt", b"direct\n", source="127.0.0.5",
                                    extra=[("X-Forwarded-For", "198.51.100.66")])
                    page = get(nginx.port, headers["location"], headers={"Referer": "http://uploads.test/"},
                               host="uploads.test", source=CLIENT)
                finally:
                    nginx.stop()
                stored = h.stored("through nginx.bin")
                with open(os.path.join(h.prefix, "drive_c", "logs", "brimly.log"), "rb") as f:
                    activity = f.read().decode("latin-1").splitlines()
        finally:
            lines = access_lines(access) if os.path.exists(access) else []
            shutil.rmtree(work, ignore_errors=True)

        self.assertEqual(status, 302)
        # The relative result URL passes through nginx as it is.
        self.assertTrue(headers["location"].startswith("/ok.shtml?"), headers)
        self.assertEqual(facts(headers["location"])["status"], "200")
        self.assertEqual(hashlib.sha256(stored).digest(), hashlib.sha256(data).digest())
        self.assertEqual(page.status, 200)
        self.assertIn(b'<dd class="fact-file">through nginx.bin</dd>', page.body)
        self.assertEqual(direct[0], 302)

        ok = [l for l in activity if " - 200 - " in l]
        self.assertEqual(len(ok), 2, activity)
        self.assertIn(" - %s - " % CLIENT, ok[0])
        self.assertIn(" - 127.0.0.5 - ", ok[1])

        self.assertTrue(all(lines), lines)
        posts = [m for m in lines if m.group(3).startswith("POST ")]
        self.assertEqual([m.group(1) for m in posts], [CLIENT, "127.0.0.5"])
        self.assertEqual((posts[0].group(4), posts[0].group(9)), ("302", str(sent)))
        shown = [m for m in lines if m.group(3).startswith("GET /ok.shtml")]
        self.assertEqual(len(shown), 1)
        self.assertEqual((shown[0].group(1), shown[0].group(4), shown[0].group(6)),
                         (CLIENT, "200", "http://uploads.test/"))
        self.assertEqual(int(shown[0].group(5)), len(page.body))


class AccessLogAndMetrics(unittest.TestCase):
    def test_sighup_reopens_the_moved_access_log(self):
        work = tempfile.mkdtemp(prefix="brimly-ops-")
        access = os.path.join(work, "access.log")
        try:
            with BrimlyHost(args=["--access-log", access]) as h:
                self.assertEqual(get(h.port, "/no-such-page").status, 404)
                os.rename(access, access + ".1")
                self.assertEqual(get(h.port, "/still-the-old-file").status, 404)
                h.proc.send_signal(signal.SIGHUP)
                self.assertTrue(hostlib.wait_until(lambda: "access log " + access + " opened again" in h.stderr()),
                                h.stderr())
                self.assertEqual(get(h.port, "/index.html").status, 200)
            old = access_lines(access + ".1")
            new = access_lines(access)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual([m.group(3) for m in old], ["GET /no-such-page HTTP/1.1", "GET /still-the-old-file HTTP/1.1"])
        self.assertEqual([(m.group(3), m.group(4)) for m in new], [("GET /index.html HTTP/1.1", "200")])
        self.assertEqual(int(new[0].group(5)), os.path.getsize(os.path.join(hostlib.DEMO_DOCROOT, "index.html")))

    def test_metrics_count_the_uploads(self):
        with BrimlyHost() as h:
            h.write_ini(ini_text())
            os.makedirs(os.path.join(h.prefix, "drive_c", "logs"))
            sent = 0
            for name in ("a.txt", "b.txt", "refused.exe"):
                status, _, n = upload(h.port, name, b"x" * 1000)
                self.assertEqual(status, 302)
                sent += n
            self.assertEqual(get(h.port, "/missing").status, 404)

            def scrape():
                metrics = get(h.port, "/metrics")
                status, headers, body = metrics.status, metrics.headers, metrics.body
                self.assertEqual(status, 200)
                self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"), headers)
                samples = {}
                for line in body.decode().splitlines():
                    if line and not line.startswith("#"):
                        name, value = line.rsplit(" ", 1)
                        samples[name] = float(value)
                return samples

            # The redirect reaches the client while the extension is still
            # finishing its request, which is counted once it has returned.
            samples = {}

            def settled():
                samples.update(scrape())
                return (samples.get("brimly_extension_run_seconds_count") == 3 and
                        samples.get('brimly_requests_total{class="3xx"}', 0) +
                        samples.get('brimly_requests_total{class="4xx"}', 0) >= 4)

            hostlib.wait_until(settled, seconds=10)
        self.assertEqual(samples['brimly_uploads_total{status="200"}'], 2)
        self.assertEqual(samples['brimly_uploads_total{status="975"}'], 1)
        self.assertEqual(samples['brimly_requests_total{class="3xx"}'], 3)
        self.assertEqual(samples['brimly_requests_total{class="4xx"}'], 1)
        self.assertEqual(samples["brimly_body_bytes_received_total"], sent)
        self.assertEqual(samples["brimly_extension_run_seconds_count"], 3)
        self.assertEqual(samples['brimly_extension_wait_seconds_bucket{le="+Inf"}'], 3)
        self.assertEqual((samples["brimly_requests_queued"], samples["brimly_requests_receiving"]), (0, 0))
        self.assertGreaterEqual(samples["brimly_connections_open"], 1)



class Health(unittest.TestCase):
    def test_health_fails_while_every_upload_fails_for_the_server(self):
        window = 3  # MountHealth::kWindow
        ini = ini_text().replace("TargetDir=c:\\temp", "TargetDir=c:\\uploads")
        with BrimlyHost() as h:
            h.write_ini(ini)
            os.makedirs(os.path.join(h.prefix, "drive_c", "logs"))
            target = os.path.join(h.prefix, "drive_c", "uploads")

            def mount():
                status, state = hostlib.health(h)
                return status, state["status"], state["mounts"][0], state.get("reason")

            # The missing TargetDir: each upload is sent to Error with 900.
            for i in range(window):
                status, headers, _ = upload(h.port, "f%d.txt" % i, b"data")
                self.assertEqual((status, facts(headers["location"])["status"]), (302, "900"))
                self.assertTrue(wait_until(lambda: mount()[2]["server_failures"] == i + 1), mount())
                if i + 1 < window:
                    self.assertEqual(mount()[:2], (200, "ok"))
            status, overall, state, reason = mount()
            self.assertEqual((status, overall, state["state"], state["last_status"]), (503, "failing", "failing", "900"))
            self.assertEqual(state["url"], "/scripts/brimly.dll")
            self.assertIn("/scripts/brimly.dll", reason)
            self.assertIn("900", reason)
            # The directory is back: the next upload is stored, and the
            # mount is well again.
            os.makedirs(target)
            status, headers, _ = upload(h.port, "back.txt", b"data")
            self.assertEqual((status, facts(headers["location"])["status"]), (302, "200"))
            self.assertTrue(wait_until(lambda: mount()[2]["last_status"] == "200"), mount())
            self.assertEqual(mount(), (200, "ok", {"url": "/scripts/brimly.dll", "state": "ok", "last_status": "200",
                                                   "server_failures": 0}, None))
            self.assertTrue(os.path.exists(os.path.join(target, "back.txt")))

if __name__ == "__main__":
    unittest.main(verbosity=2)
