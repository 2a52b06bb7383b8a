"""More than one host: three brimly-hosts behind HAProxy on one replicated
GlusterFS volume, as a site that outgrew one machine runs them.

The volume (two bricks, replica 2) lives in a network namespace the test
makes, and is mounted twice, as two machines would mount it, with the
options a user gets. Hosts A and B store into one shared directory, A
through the first mount and B through the second; host C has a directory
of its own on the same volume. Each host's prefix (INI file, counter, body
files, lock) and activity log stay on the local disk, and each host names
its files with a Prefix of its own.

Through HAProxy, a few hundred concurrent uploads of random sizes (single
files and forms): every Ok must be stored byte for byte (SHA-256), and no
upload is refused because another host used the directory at the same
time. Then host B is killed (SIGKILL) while it stores a file: the uploads
in flight on it may fail, every other one is stored, nothing partial is
left under a final name, no temporary file stays linked to a stored one,
and B starts again on its old prefix and stores what it is sent.

Needs root, /dev/fuse and network namespaces; skipped with the reason
otherwise."""
import concurrent.futures
import hashlib
import math
import os
import random
import shutil
import signal
import sys
import threading
import time
import unittest

import hostlib
from hostlib import facts

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import gluster  # noqa: E402
from harness.client import connect, request  # noqa: E402
from harness.haproxy import HAProxy  # noqa: E402
from harness.host import Host  # noqa: E402
from harness.multipart import form_pieces, form_type  # noqa: E402

BOUNDARY = "----brimlySharedVolume5c1f0e93a7"
UPLOAD_PATH = "/scripts/brimly.dll?status=!BRM_UPLOAD_STATUS&stored=!BRM_LOCAL_FILENAME"
CLIENTS = 12                  # uploads at once through HAProxy
LOAD_UPLOADS = 200            # the first round, every host up
KILL_UPLOADS = 90             # the second round, host B killed during it
AFTER_RESTART = 10            # sent to host B itself once it is back
LARGEST = 24 * 1024 * 1024    # sizes are spread evenly over 1 byte .. 24 MiB on a log scale
GATEWAY_FAILURES = (None, 502, 503, 504)  # what HAProxy gives for an upload whose host died
SHARING = ("A", "B")          # the hosts whose TargetDir is the shared one

# Opening or locking the spool file Dump.brm, which hosts sharing a
# TargetDir take in turns, still fails now and then through GlusterFS's
# FUSE mounts with ENOENT, when another host deletes it between the
# lookup of its name and the open or the lock (900, GetLastError 2). While
# that stands, a 900 answered by A or B (never by C, and never wrong
# bytes, links, files stored twice or leftovers) is reported and does not
# fail the test; None makes it fail.
SHARED_SPOOL_FAULTS_PENDING = None

SKIP = gluster.why_not()


def random_size(rnd):
    return max(1, int(math.exp(rnd.uniform(0, math.log(LARGEST)))))


def content(seed, size):
    return random.Random(seed).randbytes(size)


class Job:
    """One upload: a single file, or (one in four) a form of two or three
    files and a text field. Each file has a client name no other file has."""

    def __init__(self, number, rnd):
        self.number = number
        count = rnd.choice((2, 3)) if rnd.random() < 0.25 else 1
        self.files = []  # (client name, size, seed)
        for part in range(count):
            self.files.append(("j%03dp%d.bin" % (number, part), random_size(rnd), rnd.getrandbits(32)))
        self.digests = {}
        self.status = None    # the HTTP status, None when no answer came
        self.upload = None    # the upload's status from the redirect
        self.host = None      # the host that answered, as HAProxy names it
        self.started = self.ended = 0.0

    def ok(self):
        return self.status == 302 and self.upload == "200"

    def pieces(self):
        parts = [("note", None, [b"upload %d" % self.number])]
        for name, size, seed in self.files:
            data = content(seed, size)
            self.digests[name] = hashlib.sha256(data).hexdigest()
            parts.append(("file%d" % len(parts), name, [data]))
        return form_pieces(BOUNDARY, parts)

    def send(self, port, host=None):
        self.started = time.monotonic()
        try:
            with connect(port, timeout=120) as c:
                answer = request(c, port, "POST", UPLOAD_PATH, {"Content-Type": form_type(BOUNDARY)}, self.pieces())
            self.status = answer.status
            self.host = answer.headers.get("x-served-by", host)
            if answer.status == 302:
                self.upload = facts(answer.headers.get("location", "")).get("status")
        except OSError:
            self.status = None
        self.ended = time.monotonic()
        return self


def make_jobs(first, count, seed):
    rnd = random.Random(seed)
    return [Job(first + i, rnd) for i in range(count)]


def run_jobs(jobs, port):
    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        list(pool.map(lambda j: j.send(port), jobs))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def ini_text(target_dir, prefix):
    return ("[Brimly]\r\nTargetDir=%s\r\nLogFile=c:\\temp\\brimly.log\r\nPrefixFiles=yes\r\nPrefix=%s\r\n"
            "[Redirection]\r\nOk=/ok.html\r\nError=/error.html\r\nViolation=/violation.html\r\n"
            "[Security]\r\nRejectExt=.exe\r\n" % (target_dir, prefix))


@unittest.skipIf(SKIP, SKIP)
class SharedVolume(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.volume = gluster.Volume().__enter__()
        cls.hosts = {}
        cls.proxy = None
        try:
            first, second = cls.volume.mount(), cls.volume.mount()
            os.mkdir(os.path.join(first, "shared"))
            os.mkdir(os.path.join(first, "own"))
            # The same directories as each host sees them, through its mount.
            cls.dirs = {"A": os.path.join(first, "shared"), "B": os.path.join(second, "shared"),
                        "C": os.path.join(second, "own")}
            cls.prefixes = {"A": "hostA", "B": "hostB", "C": "hostC"}
            for name in "ABC":
                cls.hosts[name] = cls.start_host(name)
            cls.proxy = HAProxy([(n, h.port) for n, h in sorted(cls.hosts.items())]).__enter__()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_host(cls, name, port=0, old=None):
        """Host name on a free port, or again on the port, prefix and folder
        of old."""
        host = Host(hostlib.HOST_BIN, mount_lib=hostlib.BRIMLY_LIB, docroot=hostlib.DEMO_DOCROOT,
                    prefix=old.prefix if old else None, workdir=old.workdir if old else None,
                    ini=ini_text(cls.dirs[name], cls.prefixes[name]), args=["--listen", "127.0.0.1:%d" % port])
        return host.start()

    @classmethod
    def tearDownClass(cls):
        if cls.proxy is not None:
            cls.proxy.stop()
        for host in cls.hosts.values():
            host.stop()
            shutil.rmtree(host.workdir, ignore_errors=True)
        cls.volume.close()

    # --- what is on the volume ---------------------------------------------------
    def stored_files(self):
        """{client name: [paths]} of every file in the two directories, and
        the names that are no upload's (a temporary file, a spool file)."""
        # A host deletes its spool file just after it answers: the last
        # one's may still be there for a moment.
        hostlib.wait_until(lambda: not any(os.path.exists(os.path.join(d, "Dump.brm"))
                                           for d in (self.dirs["A"], self.dirs["C"])), 10)
        found, strangers = {}, []
        for d in (self.dirs["A"], self.dirs["C"]):
            for entry in os.listdir(d):
                client = entry.split("-", 1)[1] if "-" in entry and entry.startswith("host") else None
                if client is None:
                    strangers.append(os.path.join(d, entry))
                else:
                    found.setdefault(client, []).append(os.path.join(d, entry))
        return found, strangers

    def audit(self, jobs, may_fail=()):
        """Figures of a round, its problems and its faults of the shared
        spool: every Ok's files are there once, byte for byte, with one
        link each; a file of an upload that got no Ok is absent or whole;
        nothing else lies in the directories."""
        found, strangers = self.stored_files()
        figures = {"uploads": len(jobs), "ok": 0, "wrong bytes": 0, "missing": 0, "960": 0, "other": 0,
                   "linked twice": 0, "stored twice": 0}
        problems, spool = [], []
        for job in jobs:
            if job.ok():
                figures["ok"] += 1
            elif job.upload == "960":
                figures["960"] += 1
            else:
                figures["other"] += 1
                # What a client got instead of an Ok: HAProxy's answer, or none.
                what = ("no answer" if job.status is None else "answered %s %s" % (job.status, job.upload or "")).strip()
                figures[what] = figures.get(what, 0) + 1
            if not job.ok() and not (job in may_fail and job.status in GATEWAY_FAILURES):
                text = "upload %d answered %s %s by %s" % (job.number, job.status, job.upload, job.host)
                (spool if job.upload == "900" and job.host in SHARING else problems).append(text)
            for name, _, _ in job.files:
                paths = found.get(name, [])
                if not paths:
                    if job.ok():
                        figures["missing"] += 1
                        problems.append("%s of an Ok upload is not stored" % name)
                    continue
                for path in paths:
                    st = os.lstat(path)
                    if st.st_nlink != 1:
                        figures["linked twice"] += 1
                        problems.append("%s has %d links" % (path, st.st_nlink))
                    if sha256_file(path) != job.digests.get(name):
                        figures["wrong bytes"] += 1
                        problems.append("%s holds other bytes than were sent (%d bytes, upload %s)"
                                        % (path, st.st_size, job.upload))
                if len(paths) > 1:
                    figures["stored twice"] += 1
                    problems.append("%s is stored %d times: %s" % (name, len(paths), paths))
        problems += ["%s is no upload's file" % s for s in strangers]
        return figures, problems, spool

    def judge(self, title, figures, problems, spool):
        print("\n%s: %s" % (title, ", ".join("%s %d" % kv for kv in figures.items())), file=sys.stderr)
        if spool and SHARED_SPOOL_FAULTS_PENDING:
            print("known faults of %s, not failing the test:\n  %s" % (SHARED_SPOOL_FAULTS_PENDING,
                                                                      "\n  ".join(spool)), file=sys.stderr)
            spool = []
        self.assertEqual(problems + spool, [], figures)

    # --- the rounds ------------------------------------------------------------
    def test_1_concurrent_uploads_are_stored_exactly(self):
        jobs = make_jobs(0, LOAD_UPLOADS, seed=20)
        run_jobs(jobs, self.proxy.port)
        self.judge("all three hosts up", *self.audit(jobs))

    def test_2_a_host_killed_mid_store_leaves_nothing_wrong(self):
        b = self.hosts["B"]
        jobs = make_jobs(1000, KILL_UPLOADS, seed=21)
        runner = threading.Thread(target=run_jobs, args=(jobs, self.proxy.port))
        runner.start()
        # B is killed as soon as it writes a file other than the spool file
        # in the shared directory: a file part being stored.
        storing = self.wait_storing(b)
        killed_at = time.monotonic()
        os.kill(b.proc.pid, signal.SIGKILL)
        b.stop()
        # A process killed in the middle of a write to FUSE ends only once
        # that write returns; until then the kernel still accepts
        # connections on its socket, and an upload HAProxy sends there dies
        # with it. One sent after B is gone must reach another host.
        gone_at = time.monotonic()
        runner.join()
        self.assertTrue(storing, "host B never stored a file part")
        in_flight = [j for j in jobs if j.started <= gone_at and j.ended >= killed_at]

        # B starts again on its own prefix and port and stores what it gets;
        # its first request clears what it left in its TargetDir.
        self.hosts["B"] = self.start_host("B", port=b.port, old=b)
        again = make_jobs(2000, AFTER_RESTART, seed=22)
        for job in again:
            job.send(self.hosts["B"].port, host="B")

        figures, problems, spool = self.audit(jobs + again, may_fail=in_flight)
        figures["in flight while B died"] = len(in_flight)
        self.judge("host B killed mid-store", figures, problems, spool)

    def wait_storing(self, host, seconds=120):
        fd_dir = "/proc/%d/fd" % host.proc.pid
        shared = (self.dirs["B"] + "/",)

        def storing():
            """"storing", "gone" when the host ended, or None meanwhile."""
            try:
                fds = os.listdir(fd_dir) if host.alive() else None
            except OSError:
                fds = None
            if fds is None:
                return "gone"
            for fd in fds:
                try:
                    link = os.readlink(os.path.join(fd_dir, fd))
                except OSError:
                    continue
                if link.startswith(shared) and os.path.basename(link) != "Dump.brm":
                    return "storing"
            return None
        return hostlib.wait_until(storing, seconds, 0.002) == "storing"


if __name__ == "__main__":
    unittest.main(verbosity=2)
