"""The peers Brimly is measured beside: nginx storing PUT bodies itself
(WebDAV), and nginx in front of PHP-FPM taking the same form. Each comes
with nginx's default request-body buffer and with the buffer raised as
operators raise it for uploads."""
import os

from cases import FORM_FILE_SIZE, form_names
from common import PEERS
from harness import client
from harness.ports import free_port
from processes import Started, wait_port, wait_started
from systems import System

DEFAULT_CONNECTIONS = 256
# The idle-connections reference: more connections than the case opens on
# any one worker, and the file descriptors for them.
MANY_CONNECTIONS = 12288


def nginx_conf(template, out, values):
    with open(os.path.join(PEERS, template)) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace(f"@{k}@", v)
    with open(out, "w") as f:
        f.write(text)


def user_line(nginx):
    if os.geteuid() != 0:
        return ""
    return "user root root;" if nginx else "user = root\ngroup = root"


class Nginx(System):
    """An nginx of this run's own, from a template in bench/peers."""
    template = ""
    name = ""

    def __init__(self, work, tools, key=None, buffer=None, connections=DEFAULT_CONNECTIONS):
        super().__init__(work, tools, key)
        self.buffer = buffer            # client_body_buffer_size, None for nginx's default
        self.connections = connections
        detail = f"body buffer {buffer}" if buffer else "default body buffer"
        if connections != DEFAULT_CONNECTIONS:
            detail = f"worker_connections {connections}"
        self.title = f"{self.name} ({detail})"

    def start_nginx(self, values):
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        extra = f"worker_rlimit_nofile {self.connections + 1024};" if self.connections != DEFAULT_CONNECTIONS else ""
        values = dict(values, USER_LINE=user_line(True), RUN=self.work, TMP=self.tmp, STORE=self.store,
                      PORT=str(self.port), CONNECTIONS=str(self.connections), MAIN_EXTRA=extra,
                      BODY_BUFFER=f"client_body_buffer_size {self.buffer};" if self.buffer else "")
        nginx_conf(self.template, conf, values)
        p = Started(self.name, ["nginx", "-e", "stderr", "-p", self.work, "-c", conf, "-g", "daemon off;"],
                    os.path.join(self.work, "nginx.out"))
        self.procs.append(p)
        wait_port(self.port, p)


class NginxPut(Nginx):
    template = "nginx-put.conf"
    name = "nginx WebDAV PUT"

    def start(self):
        self.start_nginx({})

    def put(self, conn, name, pieces):
        ans = client.request(conn, self.port, "PUT", f"/store/{name}",
                             {"Content-Type": "application/octet-stream"}, pieces)
        return (None if ans.status == 201 else f"answer {ans.brief()}"), ans.reusable

    def run_single(self, case, src, name):
        with client.connect(self.port, timeout=self.request_timeout, nodelay=True) as c:
            err, _ = self.put(c, name, [(src, 0, case.size)])
        return err

    def run_form(self, tag, blob):
        # The same 100 files as 100 PUTs on one kept-alive connection (PUT
        # has no form, so the text fields are not sent).
        c = client.connect(self.port, nodelay=True)
        try:
            for k, name in enumerate(form_names(tag)):
                err, keep = self.put(c, name, [(blob, k * FORM_FILE_SIZE, FORM_FILE_SIZE)])
                if err:
                    return err
                if not keep:
                    c.close()
                    c = client.connect(self.port, nodelay=True)
        finally:
            c.close()
        return None

    def run_small(self, case, tag, block):
        return self.run_loadgen("put", "/store/", case, tag, block, 201)


class NginxPhp(Nginx):
    template = "nginx-php.conf"
    name = "nginx + PHP-FPM"
    form_path = "/upload.php"

    def start(self):
        fpm_conf = os.path.join(self.work, "php-fpm.conf")
        nginx_conf("php-fpm.conf", fpm_conf, {"USER_LINE": user_line(False), "RUN": self.work,
                                              "TMP": self.tmp})
        argv = [self.tools["php-fpm"], "-F", "-y", fpm_conf]
        if os.geteuid() == 0:
            argv.append("-R")
        fpm = Started("php-fpm", argv, os.path.join(self.work, "php-fpm.out"))
        self.procs = [fpm]
        sock = os.path.join(self.work, "php-fpm.sock")
        wait_started(lambda: os.path.exists(sock), fpm, "open its socket")
        self.start_nginx({"PEERS": PEERS})

    def answer_ok(self, ans):
        return ans.status == 200

    def run_small(self, case, tag, block):
        return self.run_loadgen("post", self.form_path, case, tag, block, 200)
