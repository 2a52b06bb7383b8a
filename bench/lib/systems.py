"""What a measured system is: its folders, its processes, how a case's
upload is sent to it and how what it stored is checked. Brimly and dd here,
the nginx peers in peers.py."""
import os
import re
import shutil
import subprocess
import time

from cases import FORM_FILE_SIZE, form_names, form_parts, same_bytes, small_content
from common import KIB, REQUEST_TIMEOUT_S
from harness import client, host, procinfo
from harness.multipart import form_pieces, form_type
from harness.wait import wait_for

BOUNDARY = "----brimlybench3f9a61d2c8e7"
# A file a run stored: its name starts with the run's tag, "<case>-r<round>-".
RUN_FILE = re.compile(r"^\w+-r\d+-")
# How long a check waits for the store to hold just the run's files: Brimly
# deletes its spool file after it has answered.
LEFTOVER_WAIT_S = 10.0
FORM_HEADERS = {"Content-Type": form_type(BOUNDARY)}


class System:
    """A system under test. Subclasses start it, send uploads and say which
    answer means stored; the checks of what landed in the store are here."""
    key = ""
    title = ""
    form_path = None   # where a multipart form is posted, for systems that take one
    one_stream = False  # stores a case's files as one stream (dd)
    empties = False     # its store is emptied before each run

    def __init__(self, work, tools, key=None):
        self.key = key or self.key
        self.work = os.path.join(work, self.key)
        self.store = os.path.join(self.work, "store")
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.store)
        os.makedirs(self.tmp)
        os.chmod(self.work, 0o755)
        self.tools = tools
        self.procs = []
        self.port = None
        self.case_prefix = "\0"
        self.request_timeout = REQUEST_TIMEOUT_S

    def start(self):
        pass

    def prepare(self, case, tag, data):
        pass

    def stop(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []

    def alive(self):
        return all(p.alive() for p in self.procs)

    def pids(self):
        return procinfo.children_of([p.proc.pid for p in self.procs])

    def own_usage(self):
        """(CPU seconds, peak RSS) of a run where the system is not a server
        whose processes can be watched; None otherwise."""
        return None

    def clock(self):
        """The run's time by the system's own clock, where it has one."""
        return None

    # --- sending ---------------------------------------------------------
    def answer_ok(self, answer):
        raise NotImplementedError

    def upload(self, pieces):
        """Posts a form body; None when the answer says stored."""
        with client.connect(self.port, timeout=self.request_timeout, nodelay=True) as c:
            ans = client.request(c, self.port, "POST", self.form_path, FORM_HEADERS, pieces)
        return None if self.answer_ok(ans) else f"answer {ans.brief()}"

    def run_single(self, case, src, name):
        return self.upload(form_pieces(BOUNDARY, [("file", name, [(src, 0, case.size)])]))

    def run_form(self, tag, blob):
        return self.upload(form_pieces(BOUNDARY, form_parts(tag, blob)))

    def run_loadgen(self, mode, path, case, tag, block, expect, location=None):
        argv = [self.tools["loadgen"], str(self.port), mode, path, str(case.requests),
                str(case.clients), tag, block, str(expect)]
        if location:
            argv.append(location)
        t0 = time.monotonic()
        r = subprocess.run(argv, capture_output=True, text=True, timeout=180)
        wall = time.monotonic() - t0
        m = re.search(r"ok=(\d+) fail=(\d+) seconds=([\d.]+)(?: error=(.*))?", r.stdout)
        if not m:
            return wall, f"load generator failed: {r.stdout.strip()} {r.stderr.strip()}"
        if int(m.group(2)):
            return float(m.group(3)), f"{m.group(2)} requests failed; first: {m.group(4)}"
        return float(m.group(3)), None

    # --- checking what was stored -----------------------------------------
    def clear_store(self):
        for d in (self.store, self.tmp):
            for name in os.listdir(d):
                path = os.path.join(d, name)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)

    def stored_names(self, tag=None):
        """The store's names, less the files of runs other than tag's
        (those of the form and the 4 KiB cases stay until the run ends);
        the system's own leftovers (a spool file, say) are never skipped."""
        names = os.listdir(self.store)
        return sorted(n for n in names if (tag is not None and n.startswith(tag + "-")) or not RUN_FILE.match(n))

    # Each returns None on success or a text saying what went wrong.
    def check_files(self, tag, expected):
        """expected: (name, source path, offset, size) of every file the run
        must have stored, and nothing else beside them."""
        want = sorted(e[0] for e in expected)
        names = wait_for(lambda: self.stored_names(tag), lambda got: got == want, LEFTOVER_WAIT_S)
        if names != want:
            return f"store holds {len(names)} files {names[:3]}, expected {len(want)} {want[:3]}"
        for name, src, offset, size in expected:
            if not same_bytes(os.path.join(self.store, name), src, offset, size):
                return f"{name} differs from the sent bytes"
        return None

    def check_single(self, name, src, tag=None):
        return self.check_files(tag, [(name, src, 0, None)])

    def check_form(self, tag, blob):
        return self.check_files(tag, [(name, blob, k * FORM_FILE_SIZE, FORM_FILE_SIZE)
                                      for k, name in enumerate(form_names(tag))])

    def check_small(self, tag, n, block_path):
        with open(block_path, "rb") as f:
            block = f.read()
        expected = [f"{tag}-{i:05d}.bin" for i in range(n)]
        names = wait_for(lambda: self.stored_names(tag), lambda got: got == expected, LEFTOVER_WAIT_S)
        if names != expected:
            return f"store holds {len(names)} files, expected {n}"
        for name in expected:
            with open(os.path.join(self.store, name), "rb") as f:
                if f.read() != small_content(name, block):
                    return f"{name} differs from the sent bytes"
        return None


class Brimly(System):
    key = "brimly"
    title = "Brimly (brimly-host)"
    form_path = "/scripts/brimly.dll?bench=1"
    host = None
    security = ""  # more [Security] lines of the INI file
    host_args = ()  # more options of brimly-host

    def __init__(self, work, tools, key=None, title=None, empties=False):
        super().__init__(work, tools, key)
        self.title = title or self.title
        self.empties = empties

    def start(self):
        self.host = host.Host(self.tools["brimly-host"], prefix=os.path.join(self.work, "prefix"),
                              mount_lib=self.tools["libbrimly"], workdir=self.work, keep_prefix=True,
                              args=self.host_args)
        self.host.layout.make()
        self.host.start()
        self.port = self.host.port
        self.ok_url = f"http://127.0.0.1:{self.port}/bench-ok.html"
        # As a user would leave it, scan and mail off (their defaults), with
        # the target directory and the log in this run's folder. It is read
        # on every request, so writing it once the port is known is in time.
        self.host.layout.write_ini(
            "[Brimly]\n"
            f"TargetDir={self.store}\n"
            f"LogFile={os.path.join(self.work, 'brimly.log')}\n"
            "[Redirection]\n"
            f"Ok={self.ok_url}\n"
            f"Error=http://127.0.0.1:{self.port}/bench-error.html\n"
            f"Violation=http://127.0.0.1:{self.port}/bench-violation.html\n"
            "[Security]\nVirusScan=none\nSendMail=no\n" + self.security)

    def stop(self):
        if self.host is not None:
            rc = self.host.stop()
            if rc != 0:
                print(f"bench: brimly-host exited with {rc}: {self.host.stderr()[-300:]}", flush=True)
            self.host = None

    def alive(self):
        return self.host is not None and self.host.alive()

    def pids(self):
        return [self.host.proc.pid]

    def answer_ok(self, ans):
        return ans.status == 302 and ans.headers.get("location", "").startswith(self.ok_url)

    def run_small(self, case, tag, block):
        return self.run_loadgen("post", self.form_path, case, tag, block, 302, self.ok_url)


class BrimlyMounts(Brimly):
    """One brimly-host with the library mounted n times: /scripts/brimly.dll,
    /scripts/brimly2.dll, ... Each mount reads the INI file named after its
    URL (brimly2.ini, ...), which gives it a TargetDir and a log of its own;
    the load generator's client k sends to mount k modulo n."""

    def __init__(self, work, tools, n):
        super().__init__(work, tools, f"brimly-mounts-{n}",
                         f"Brimly, {n} mount{'s' if n > 1 else ''} of the library, a TargetDir each")
        self.urls = ["/scripts/brimly.dll"] + [f"/scripts/brimly{i}.dll" for i in range(2, n + 1)]
        self.stores = [self.store] + [os.path.join(self.work, f"store{i}") for i in range(2, n + 1)]
        for d in self.stores[1:]:
            os.makedirs(d)
        self.host_args = [a for url in self.urls[1:] for a in ("--mount", f"{url}={tools['libbrimly']}")]
        self.form_path = " ".join(url + "?bench=1" for url in self.urls)

    def start(self):
        super().start()
        with open(self.host.layout.ini_path(), newline="") as f:
            first = f.read()
        for url, store in zip(self.urls[1:], self.stores[1:]):
            name = url.rsplit("/", 1)[1].replace(".dll", "")
            self.host.layout.write_ini(first.replace(f"TargetDir={self.store}\n", f"TargetDir={store}\n")
                                       .replace("brimly.log", f"{name}.log"), name=f"{name}.ini")

    def where(self, name):
        for d in self.stores:
            if os.path.exists(os.path.join(d, name)):
                return d
        return self.store

    def clear_store(self):
        super().clear_store()
        for d in self.stores[1:]:
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))

    def check_small(self, tag, n, block_path):
        with open(block_path, "rb") as f:
            block = f.read()
        expected = [f"{tag}-{i:05d}.bin" for i in range(n)]
        names = sorted(name for d in self.stores for name in os.listdir(d)
                       if name.startswith(tag + "-") or not name.startswith(self.case_prefix))
        if names != expected:
            return f"stores hold {len(names)} files, expected {n}"
        for name in expected:
            with open(os.path.join(self.where(name), name), "rb") as f:
                if f.read() != small_content(name, block):
                    return f"{name} differs from the sent bytes"
        return None


class Disk(System):
    """dd of the same bytes into the same file system: the floor of the
    disk alone."""
    key = "dd"
    title = "dd (the disk)"
    one_stream = True

    def start(self):
        self.last_rusage = None

    def pids(self):
        return []

    def own_usage(self):
        return self.last_rusage

    def dd(self, src, name):
        r = subprocess.run([self.tools["runstat"], "dd", f"if={src}",
                            f"of={os.path.join(self.store, name)}", "bs=1M", "status=none"],
                           capture_output=True, text=True, timeout=REQUEST_TIMEOUT_S)
        m = re.search(r"runstat: user=([\d.]+) system=([\d.]+) maxrss_kib=(\d+)", r.stderr)
        if r.returncode != 0 or not m:
            return f"dd failed: {r.stderr.strip()}"
        self.last_rusage = (float(m.group(1)) + float(m.group(2)), int(m.group(3)) * KIB)
        return None

    def run_single(self, case, src, name):
        return self.dd(src, name)

    def run_form(self, tag, blob):
        # One stream of the same bytes as the form's 100 files.
        return self.dd(blob, f"{tag}-all.bin")

    def prepare(self, case, tag, data):
        if case.kind != "small":
            return
        # One stream of the same bytes as all the small files, made before
        # the clock starts.
        cat = os.path.join(self.tmp, "small-all.src")
        with open(data.small_block, "rb") as f:
            b = f.read()
        with open(cat, "wb") as f:
            for i in range(case.requests):
                f.write(small_content(f"{tag}-{i:05d}.bin", b))
        self.small_src = cat

    def run_small(self, case, tag, block):
        return None, self.dd(self.small_src, f"{tag}-all.bin")

    def check_form(self, tag, blob):
        return self.check_single(f"{tag}-all.bin", blob, tag)

    def check_small(self, tag, n, block_path):
        return self.check_single(f"{tag}-all.bin", self.small_src, tag)

    def clear_store(self):
        for name in os.listdir(self.store):
            os.unlink(os.path.join(self.store, name))

