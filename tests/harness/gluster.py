"""A replicated GlusterFS volume of our own, for the tests and the benchmark
that run several hosts on one shared file system.

glusterd runs in a network namespace made for it (GlusterFS refuses bricks
on loopback addresses, so the namespace gets a veth pair with two private
addresses, and no route out of it); its state, sockets and logs live in a
temporary folder, never in /var/lib/glusterd. The volume has two bricks,
replica 2, one on each address. Each mount is a FUSE client started in the
foreground inside the namespace (nsenter, so that the mount is seen by
everyone, which `ip netns exec` would hide in a mount namespace of its own).

Everything is stopped by the process ids that were started or that glusterd
wrote into its own folder for its bricks, and the mounts, the namespace and
the folder are removed. Needs root and /dev/fuse; why() says what is missing.
"""
import ctypes
import os
import shutil
import subprocess
import tempfile

from .processes import stop_pid
from .wait import wait_while_running

VOLUME = "brimly"
READY_TIMEOUT = 30.0  # seconds for glusterd to answer, or a mount to appear
PR_SET_CHILD_SUBREAPER = 36
GLUSTER_LOG_DIR = "/var/log/glusterfs"  # where glusterd has its bricks log


def why_not():
    """"" when a volume can be made here, else the reason it cannot."""
    if os.geteuid() != 0:
        return "GlusterFS needs root (network namespace, FUSE mounts)"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return "/dev/fuse cannot be opened: %s" % e.strerror
    for tool in ("glusterd", "gluster", "glusterfs", "nsenter", "ip"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/deps.sh test installs it)" % tool
    probe = "brimly-probe-%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "network namespaces cannot be made: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return ""


def become_subreaper():
    """Makes this process the parent of the processes that its children
    leave behind when they go to the background (glusterd's bricks), so
    that they are reaped here and leave no zombie."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


class Volume:
    """The volume and its mounts. Use as a context manager; mount() gives
    the path of one more FUSE mount of the volume."""

    def __init__(self, workdir=None, options=()):
        self.options = list(options)  # (key, value) set on the volume before it starts
        self.owns_workdir = workdir is None
        self.work = workdir or tempfile.mkdtemp(prefix="brimly-gluster-")
        self.ns = "brimly-gl-%d" % os.getpid()
        # Two addresses of the private range, on the two ends of a veth pair
        # inside the namespace only: nothing outside it sees them.
        self.addresses = ("10.213.7.1", "10.213.7.2")
        self.glusterd = None
        self.mounts = []  # (path, Popen)
        self.made_ns = False
        self.brick_pids = []
        self.extra_files = []  # sockets and logs glusterd put outside our folder

    # --- life cycle -----------------------------------------------------------
    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()
        return False

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def start(self):
        become_subreaper()
        for d in ("state", "run", "log", "brick1", "brick2"):
            os.makedirs(self.path(d), exist_ok=True)
        self.make_namespace()
        with open(self.path("glusterd.vol"), "w") as f:
            f.write("volume management\n"
                    "    type mgmt/glusterd\n"
                    "    option working-directory %s\n"
                    "    option run-directory %s\n"
                    "    option glusterd-sockfile %s\n"
                    "    option transport-type socket\n"
                    "    option transport.socket.listen-port 24007\n"
                    "    option ping-timeout 0\n"
                    "    option event-threads 1\n"
                    "end-volume\n" % (self.path("state"), self.path("run"), self.socket()))
        self.glusterd_log = open(self.path("log", "glusterd.out"), "wb")
        self.glusterd = subprocess.Popen(
            self.in_ns(["glusterd", "-N", "-f", self.path("glusterd.vol"), "-l", self.path("log", "glusterd.log")]),
            stdout=self.glusterd_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_while_running(lambda: self.cli("volume", "list", check=False).returncode == 0, self.glusterd,
                                  READY_TIMEOUT, 0.1):
            raise RuntimeError("glusterd did not answer: " + self.log_tail("glusterd.log"))
        bricks = ["%s:%s" % (a, self.path(b)) for a, b in zip(self.addresses, ("brick1", "brick2"))]
        self.cli("volume", "create", VOLUME, "replica", "2", *bricks, "force")
        self.cli("volume", "set", VOLUME, "cluster.self-heal-daemon", "off")
        for key, value in self.options:
            self.cli("volume", "set", VOLUME, key, value)
        self.cli("volume", "start", VOLUME)
        self.find_bricks()
        return self

    def make_namespace(self):
        run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
        run("ip", "netns", "add", self.ns)
        self.made_ns = True
        run("ip", "-n", self.ns, "link", "set", "lo", "up")
        run("ip", "-n", self.ns, "link", "add", "gla", "type", "veth", "peer", "name", "glb")
        for dev, address in zip(("gla", "glb"), self.addresses):
            run("ip", "-n", self.ns, "addr", "add", address + "/30", "dev", dev)
            run("ip", "-n", self.ns, "link", "set", dev, "up")

    def in_ns(self, argv):
        # nsenter enters the network namespace only and then runs the
        # program itself: the process id we get is the program's.
        return ["nsenter", "--net=/run/netns/" + self.ns] + argv

    def socket(self):
        return self.path("run", "glusterd.socket")

    def cli(self, *args, check=True):
        r = subprocess.run(self.in_ns(["gluster", "--mode=script", "--glusterd-sock=" + self.socket(),
                                       "--log-file=" + self.path("log", "cli.log")] + list(args)),
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise RuntimeError("gluster %s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def find_bricks(self):
        """The processes glusterd started for the volume, from the pid files
        it keeps in our run directory; each is checked to be ours by its
        command line, which names our folder."""
        self.brick_pids = []
        for base, _, files in os.walk(self.path("run")):
            for name in files:
                if not name.endswith(".pid"):
                    continue
                try:
                    with open(os.path.join(base, name)) as f:
                        pid = int(f.read().strip() or 0)
                except (OSError, ValueError):
                    continue
                argv = cmdline(pid)
                if pid > 0 and any(self.work in a for a in argv):
                    self.brick_pids.append(pid)
                    # glusterd gives each brick a socket in /var/run/gluster and
                    # a log in /var/log/glusterfs/bricks: removed at the end.
                    for flag, value in zip(argv, argv[1:]):
                        if flag in ("-S", "-l") and not value.startswith(self.work):
                            self.extra_files.append(value)

    def mount(self, options=()):
        """One more FUSE mount of the volume, with glusterfs options (such
        as --attribute-timeout=0); returns its path."""
        where = self.path("mnt%d" % (len(self.mounts) + 1))
        os.makedirs(where, exist_ok=True)
        log = self.path("log", os.path.basename(where) + ".log")
        proc = subprocess.Popen(self.in_ns(["glusterfs", "-N", "--volfile-server=" + self.addresses[0],
                                            "--volfile-id=" + VOLUME, "-l", log] + list(options) + [where]),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.mounts.append((where, proc))
        if not wait_while_running(lambda: os.path.ismount(where), proc, READY_TIMEOUT):
            raise RuntimeError("the mount %s did not appear: %s" % (where, self.log_tail(os.path.basename(log))))
        return where

    def log_tail(self, name):
        try:
            with open(self.path("log", name), "rb") as f:
                return f.read()[-2000:].decode("utf-8", "replace")
        except OSError:
            return "(no log)"

    def close(self):
        """Unmounts, stops every process by its id, removes the namespace,
        the files glusterd left outside our folder, and the folder."""
        for where, proc in reversed(self.mounts):
            if os.path.ismount(where):
                if subprocess.run(["umount", where], capture_output=True).returncode != 0:
                    subprocess.run(["umount", "-l", where], capture_output=True)
            if proc.poll() is None:
                stop_pid(proc.pid)
            proc.wait()
        self.mounts = []
        if self.glusterd is not None:
            self.find_bricks()
            for pid in self.brick_pids:
                stop_pid(pid)
            if self.glusterd.poll() is None:
                stop_pid(self.glusterd.pid)
            self.glusterd.wait()
            self.glusterd_log.close()
            self.glusterd = None
        for name in self.extra_files:
            if name.startswith("/var/run/gluster/") or name.startswith(GLUSTER_LOG_DIR + "/"):
                try:
                    os.unlink(name)
                except OSError:
                    pass
        self.extra_files = []
        if self.made_ns:
            subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)
            self.made_ns = False
        if self.owns_workdir:
            shutil.rmtree(self.work, ignore_errors=True)
