"""A private ClamAV daemon (Debian's clamav-daemon) for the tests and the
benchmark: its own configuration and a signature database of one line for
the EICAR test file, which it writes itself (freshclam has no network here,
and clamd refuses to start on an empty database), a Unix socket in its
folder and a free loopback TCP port. Started and stopped by its PID.

As a program, for test runners that cannot start it themselves (the Win32
tests under Wine):
    python3 -m harness.clamd start DIR    # prints nothing; DIR/port, DIR/clamd.sock
    python3 -m harness.clamd stop DIR
"""
import os
import socket
import subprocess
import sys

from .ports import free_port
from .processes import stop_pid
from .wait import wait_while_running

CLAMD = "/usr/sbin/clamd"
START_TIMEOUT = 60.0  # seconds for clamd to load its database and answer PING
STOP_TIMEOUT = 30.0

# The EICAR anti-virus test file: 68 bytes that every scanner reports.
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
# The signature's name in the database; clamd reports a signature of a
# database it cannot verify with ".UNOFFICIAL" after it.
EICAR_SIGNATURE = "Eicar-Test-Signature"
EICAR_REPORTED = EICAR_SIGNATURE + ".UNOFFICIAL"

# Debian's clamd.conf limits (/etc/clamav/clamd.conf of clamav-daemon).
DEBIAN_LIMITS = {"MaxFileSize": "25M", "StreamMaxLength": "25M", "MaxScanSize": "100M"}


class Clamd:
    """clamd in folder with limits (clamd.conf keys and values, Debian's by
    default) and extra configuration lines. Use as a context manager, or
    start() and stop()."""

    def __init__(self, folder, limits=None, extra=()):
        self.folder = os.path.abspath(folder)
        self.limits = dict(DEBIAN_LIMITS if limits is None else limits)
        self.extra = list(extra)
        self.socket_path = os.path.join(self.folder, "clamd.sock")
        self.port = None
        self.proc = None
        self.pid = None

    def write_config(self):
        db = os.path.join(self.folder, "db")
        os.makedirs(db, exist_ok=True)
        with open(os.path.join(db, "eicar.ndb"), "w") as f:
            f.write("%s:0:*:%s\n" % (EICAR_SIGNATURE, EICAR.hex()))
        lines = ["Foreground yes", "DatabaseDirectory " + db, "LocalSocket " + self.socket_path,
                 "TCPSocket %d" % self.port, "TCPAddr 127.0.0.1",
                 "LogFile " + os.path.join(self.folder, "clamd.log"), "LogTime yes", "SelfCheck 0"]
        lines += ["%s %s" % kv for kv in self.limits.items()] + self.extra
        with open(os.path.join(self.folder, "clamd.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, detach=False):
        if not os.access(CLAMD, os.X_OK):
            raise RuntimeError("clamd is not installed (scripts/deps.sh test installs clamav-daemon)")
        os.makedirs(self.folder, exist_ok=True)
        for attempt in range(5):
            self.port = self.port if attempt == 0 and self.port else free_port()
            if os.path.exists(self.socket_path):
                os.unlink(self.socket_path)
            self.write_config()
            self.proc = subprocess.Popen([CLAMD, "-c", os.path.join(self.folder, "clamd.conf")],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=open(os.path.join(self.folder, "clamd.stderr"), "ab"),
                                         start_new_session=detach)
            self.pid = self.proc.pid
            if self.wait_ready():
                return self
            self.stop()
        raise RuntimeError("clamd did not start; see %s" % os.path.join(self.folder, "clamd.log"))

    def wait_ready(self):
        # An end of clamd is a failed start: the port was taken, or the
        # configuration is refused.
        return wait_while_running(self.ping, self.proc, START_TIMEOUT)

    def ping(self):
        """True when both sockets answer PING with PONG."""
        try:
            for family, address in ((socket.AF_UNIX, self.socket_path), (socket.AF_INET, ("127.0.0.1", self.port))):
                with socket.socket(family, socket.SOCK_STREAM) as s:
                    s.settimeout(2.0)
                    s.connect(address)
                    s.sendall(b"zPING\0")
                    if s.recv(16) != b"PONG\0":
                        return False
            return True
        except OSError:
            return False

    def stop(self):
        if self.pid is None:
            return
        stop_pid(self.pid, STOP_TIMEOUT)
        if self.proc is not None:
            self.proc.wait()
        self.pid = None
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def tcp(self):
        return "127.0.0.1:%d" % self.port


# The unit tests' clamd: small limits, so that a stream or a file past them
# is quick to send, and the heuristic alert for a file past them.
UNIT_LIMITS = {"MaxFileSize": "4M", "StreamMaxLength": "4M", "MaxScanSize": "16M"}
UNIT_EXTRA = ["AlertExceedsMax yes"]


def main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop"):
        sys.stderr.write("usage: python3 -m harness.clamd start|stop DIR\n")
        return 2
    folder = os.path.abspath(argv[2])
    pid_file = os.path.join(folder, "clamd.pid")
    if argv[1] == "stop":
        try:
            pid = int(open(pid_file).read())
        except (OSError, ValueError):
            return 0
        stop_pid(pid, STOP_TIMEOUT)
        os.unlink(pid_file)
        return 0
    os.makedirs(folder, exist_ok=True)
    server = Clamd(folder, UNIT_LIMITS, UNIT_EXTRA).start(detach=True)
    with open(pid_file, "w") as f:
        f.write("%d\n" % server.pid)
    with open(os.path.join(folder, "port"), "w") as f:
        f.write("%d\n" % server.port)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
