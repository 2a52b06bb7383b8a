"""The scanner's verdict mode in the rounds: Brimly with ScanVerdict on a
local clamd (FILDES, Debian's clamav-daemon started here with its limits
raised past the case's file), and clamd alone scanning the same file by
descriptor, so that Brimly's overhead beyond clamd's own scan time can be
read side by side."""
import os
import socket
import struct
import time

from common import REQUEST_TIMEOUT_S
from harness.clamd import Clamd
from systems import Brimly, System

# Past the 100 MiB case, so that clamd scans it whole.
LIMITS = {"MaxFileSize": "200M", "StreamMaxLength": "200M", "MaxScanSize": "200M"}


class BrimlyScanning(Brimly):
    key = "brimly-scan"
    title = "Brimly, clamd verdict on (FILDES)"

    def start(self):
        self.clamd = Clamd(os.path.join(self.work, "clamd"), LIMITS).start()
        self.security = (f"ScanVerdict=clamd:{self.clamd.socket_path}\nScanMaxBytes=200M\n"
                         f"QuarantineDir={os.path.join(self.work, 'quarantine')}\n")
        super().start()

    def stop(self):
        super().stop()
        self.clamd.stop()

    def alive(self):
        return super().alive() and self.clamd.proc is not None and self.clamd.proc.poll() is None

    def pids(self):
        return [self.host.proc.pid, self.clamd.pid]


class ClamdAlone(System):
    """clamd's own time for the case's file, handed over by descriptor as
    Brimly hands it (the file in the page cache, as Brimly's stored file
    is). Stores nothing."""
    key = "clamd-alone"
    title = "clamd alone (FILDES of the same file)"

    def start(self):
        self.clamd = Clamd(os.path.join(self.work, "clamd"), LIMITS).start()
        self.procs = []

    def stop(self):
        self.clamd.stop()

    def alive(self):
        return self.clamd.proc is not None and self.clamd.proc.poll() is None

    def pids(self):
        return [self.clamd.pid]

    def run_single(self, case, src, name):
        fd = os.open(src, os.O_RDONLY)
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(REQUEST_TIMEOUT_S)
                s.connect(self.clamd.socket_path)
                s.sendall(b"zFILDES\0")
                s.sendmsg([b"\0"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))])
                answer = b""
                while not answer.endswith(b"\0"):
                    got = s.recv(4096)
                    if not got:
                        break
                    answer += got
        finally:
            os.close(fd)
        return None if answer.endswith(b": OK\0") else f"clamd answered {answer!r}"

    def check_files(self, tag, expected):
        return None
