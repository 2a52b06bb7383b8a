"""The scale-out case: Brimly on a replicated GlusterFS volume, one host
against two hosts behind HAProxy, the two either sharing one TargetDir or
each with a directory of its own on the volume.

All three take the same paced clients through HAProxy (the one host too,
so that the only difference is the number of hosts behind it). The volume
(tests/harness/gluster.py) is made once, by the first of these systems to
start, in the run's folder, and removed when the last one stops. Needs
root, /dev/fuse and network namespaces (gluster.why_not())."""
import os
import shutil

from harness import gluster, host
from harness.haproxy import HAProxy
from systems import System

FORM_PATH = "/scripts/brimly.dll?bench=1&status=!BRM_UPLOAD_STATUS"
OK_URL = "/bench-ok.html"


class SharedVolume:
    """The one volume and its two mounts, for as long as a system uses it."""
    volume = None
    mounts = ()
    users = 0

    @classmethod
    def acquire(cls, work):
        if cls.volume is None:
            cls.volume = gluster.Volume(workdir=os.path.join(work, "gluster"))
            os.makedirs(cls.volume.work, exist_ok=True)
            cls.volume.__enter__()
            cls.mounts = (cls.volume.mount(), cls.volume.mount())
        cls.users += 1
        return cls.mounts

    @classmethod
    def release(cls):
        cls.users -= 1
        if cls.users == 0 and cls.volume is not None:
            cls.volume.close()
            shutil.rmtree(cls.volume.work, ignore_errors=True)
            cls.volume = None
            cls.mounts = ()


class ScaledBrimly(System):
    """count brimly-hosts behind HAProxy; shared: one TargetDir for all
    (each host through its own mount), else one directory each."""
    form_path = FORM_PATH

    def __init__(self, work, tools, key, title, count, shared):
        super().__init__(work, tools, key)
        self.title = title
        self.count, self.shared = count, shared
        self.hosts = []
        self.proxy = None
        self.dirs = []        # each host's TargetDir, as it sees it
        self.distinct = []    # the directories, each once

    def start(self):
        mounts = SharedVolume.acquire(os.path.dirname(self.work))
        if self.shared:
            self.dirs = [os.path.join(mounts[i % 2], self.key) for i in range(self.count)]
            self.distinct = self.dirs[:1]
        else:
            self.dirs = [os.path.join(mounts[i % 2], "%s-%d" % (self.key, i + 1)) for i in range(self.count)]
            self.distinct = list(self.dirs)
        for d in self.distinct:
            os.makedirs(d, exist_ok=True)
        try:
            for i, target in enumerate(self.dirs):
                workdir = os.path.join(self.work, "host%d" % (i + 1))
                os.makedirs(workdir, exist_ok=True)
                # HAProxy is a trusted proxy, as in a deployment; every client
                # of the run is this one address, so the count of bodies one
                # client may have arriving at once is lifted.
                h = host.Host(self.tools["brimly-host"], prefix=os.path.join(workdir, "prefix"),
                              mount_lib=self.tools["libbrimly"], workdir=workdir, keep_prefix=True,
                              args=["--trust-proxy", "127.0.0.1", "--max-bodies-per-client", "0"])
                # As the Brimly system's INI file, with the target on the
                # volume and the log on the host's own disk.
                h.ini = ("[Brimly]\n"
                         f"TargetDir={target}\n"
                         f"LogFile={os.path.join(workdir, 'brimly.log')}\n"
                         "[Redirection]\n"
                         f"Ok={OK_URL}\nError=/bench-error.html\nViolation=/bench-violation.html\n"
                         "[Security]\nVirusScan=none\nSendMail=no\n")
                self.hosts.append(h.start())
            self.proxy = HAProxy([("h%d" % (i + 1), h.port) for i, h in enumerate(self.hosts)],
                                 workdir=self.work).start()
            self.port = self.proxy.port
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.proxy is not None:
            self.proxy.stop()
            self.proxy = None
        for h in self.hosts:
            rc = h.stop()
            if rc != 0:
                print(f"bench: brimly-host exited with {rc}: {h.stderr()[-300:]}", flush=True)
        if self.hosts:
            self.hosts = []
        if self.dirs:
            self.dirs = []
            self.distinct = []
            SharedVolume.release()

    def alive(self):
        return bool(self.hosts) and all(h.alive() for h in self.hosts) and self.proxy.proc.poll() is None

    def pids(self):
        return [h.proc.pid for h in self.hosts] + [self.proxy.proc.pid]

    def answer_ok(self, ans):
        return ans.status == 302 and ans.headers.get("location", "").startswith(OK_URL)

    def clear_store(self):
        super().clear_store()
        for d in self.distinct:
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))

    def check_files(self, tag, expected):
        """As System.check_files over every directory of the hosts: each
        file there once, byte for byte, and nothing else of the run's or
        of Brimly's own (a spool or temporary file) beside them."""
        from cases import same_bytes
        found = {}
        for d in self.distinct:
            for name in os.listdir(d):
                if name.startswith(tag + "-") or not name.startswith(self.case_prefix):
                    found.setdefault(name, []).append(os.path.join(d, name))
        want = sorted(e[0] for e in expected)
        if sorted(found) != want or any(len(paths) != 1 for paths in found.values()):
            return f"the hosts' directories hold {sorted(found)[:3]} ({len(found)}), expected {want[:3]} ({len(want)})"
        for name, src, offset, size in expected:
            if not same_bytes(found[name][0], src, offset, size):
                return f"{name} differs from the sent bytes"
        return None


def lineup():
    """The three systems of the case, for bench.py's LINEUP."""
    return {
        "gluster-one": lambda work, tools: ScaledBrimly(work, tools, "gluster-one",
                                                        "Brimly, one host on GlusterFS", 1, False),
        "gluster-shared": lambda work, tools: ScaledBrimly(work, tools, "gluster-shared",
                                                           "Brimly, two hosts, one shared TargetDir", 2, True),
        "gluster-apart": lambda work, tools: ScaledBrimly(work, tools, "gluster-apart",
                                                          "Brimly, two hosts, one TargetDir each", 2, False),
    }
