"""Starting and stopping brimly-host: the one place that knows its command
line and how it says it is ready."""
import atexit
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading

from . import procinfo
from .client import connect
from .prefix import Prefix

START_TIMEOUT = 30.0  # seconds for the host to say it listens
STOP_TIMEOUT = 60.0   # seconds for a clean stop
LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)/$")


def host_argv(binary, prefix, listen="127.0.0.1:0", mounts=(), docroot=None, args=()):
    """brimly-host's command line: mounts as (URL, library) pairs, args
    appended as they are."""
    argv = [binary, "--listen", listen, "--prefix", prefix]
    for url, lib in mounts:
        argv += ["--mount", "%s=%s" % (url, lib)]
    if docroot is not None:
        argv += ["--docroot", docroot]
    return argv + list(args)


def host_options(binary):
    """The option names the host's --help lists, so that a caller can use an
    option only where this build of the host has it."""
    r = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    return set(re.findall(r"(--[a-z][a-z-]*)", r.stdout))


class Host:
    """A brimly-host on a free loopback port with a prefix of its own (by
    default in a fresh folder that the context manager removes). Use as a
    context manager, or start() and stop()."""

    def __init__(self, binary, args=(), prefix=None, mount_lib=None, mount_url="/scripts/brimly.dll",
                 docroot=None, ini=None, keep_prefix=False, workdir=None, preexec_fn=None):
        self.workdir = workdir or tempfile.mkdtemp(prefix="brimly-e2e-")
        self.prefix = prefix or os.path.join(self.workdir, "prefix")
        self.keep_prefix = keep_prefix
        if workdir is None and not keep_prefix:
            # A test that uses start() and stop() (not the context manager)
            # may still read the folder after the stop: it goes when the
            # test program ends.
            atexit.register(shutil.rmtree, self.workdir, True)
        mounts = [(mount_url, mount_lib)] if mount_lib is not None else []
        self.args = host_argv(binary, self.prefix, mounts=mounts, docroot=docroot, args=args)
        self.mount_url = mount_url
        self.ini = ini
        self.preexec_fn = preexec_fn  # run in the host's process before it starts (another user, a umask)
        self.layout = Prefix(self.prefix)
        self.proc = None
        self.port = None
        self.stdout_lines = []
        self.stderr_path = os.path.join(self.workdir, "host.stderr")
        self.listening = threading.Event()
        self.reader = None

    # --- life cycle -------------------------------------------------------
    def start(self):
        if self.ini is not None:
            os.makedirs(self.windows_dir(), exist_ok=True)
            with open(self.layout.ini_path(), "w") as f:
                f.write(self.ini)
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     stdin=subprocess.DEVNULL, preexec_fn=self.preexec_fn)
        # stdout is read to its end by a thread of its own, so that whatever
        # the host prints later can never fill the pipe and stop it.
        self.reader = threading.Thread(target=self.read_stdout, daemon=True)
        self.reader.start()
        if not self.listening.wait(START_TIMEOUT) or self.port is None:
            self.proc.kill()
            self.proc.wait()
            self.reader.join(5)
            raise RuntimeError("host did not start: stdout=%r stderr=%r" % (self.stdout_lines, self.stderr()))
        return self

    def read_stdout(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            self.stdout_lines.append(text)
            m = LISTENING.match(text)
            if m and self.port is None:
                self.port = int(m.group(1))
                self.listening.set()
        self.listening.set()  # the host ended before it listened

    def stop(self, timeout=STOP_TIMEOUT):
        """SIGTERM and wait; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # A child the host started (a scan command) may still hold stdout.
        self.reader.join(5)
        self.proc.stdout.close()
        self.stderr_file.close()
        return self.proc.returncode

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        rc = self.stop()
        stderr = self.stderr()
        if not self.keep_prefix:
            shutil.rmtree(self.workdir, ignore_errors=True)
        # Every test also checks that its host stopped cleanly on SIGTERM.
        if exc_type is None and rc != 0:
            raise AssertionError("host exited with %r; its stderr ends with:\n%s" % (rc, stderr[-3000:]))
        return False

    # --- paths ---------------------------------------------------------------
    def windows_dir(self):
        return self.layout.windows_dir()

    def temp_dir(self):
        return self.layout.temp_dir()

    def body_dir(self):
        """Where the host keeps request bodies too large for memory."""
        return self.layout.body_dir()

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    # --- memory ----------------------------------------------------------
    def rss_kib(self):
        return procinfo.status_kib(self.proc.pid, "VmRSS")

    def peak_rss_kib(self):
        return procinfo.status_kib(self.proc.pid, "VmHWM")

    def anon_rss_kib(self):
        """Anonymous memory only (heap, stacks): what a mapping of a file
        the host reads from does not count in."""
        return procinfo.status_kib(self.proc.pid, "RssAnon")

    def sample_anon_rss(self, interval=0.005):
        """Starts sampling anon_rss_kib() on a thread; returns a function that
        stops it and gives the largest sample, in KiB."""
        sampler = procinfo.PeakSampler([self.proc.pid], ("RssAnon",), interval).start()
        return lambda: sampler.stop()["RssAnon"]

    def reset_peak_rss(self):
        """Resets the kernel's high-water mark (VmHWM) to the current RSS."""
        if not procinfo.reset_peak_rss(self.proc.pid):
            raise OSError("cannot reset the peak RSS of pid %d" % self.proc.pid)

    # --- raw connections -------------------------------------------------
    def connect(self, timeout=30.0):
        return connect(self.port, timeout=timeout)
