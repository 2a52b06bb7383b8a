"""Brimly behind brimly-host where data could be lost or mixed up: settings
on a file system with coarse file times, extensions and processes that
share a target directory, and a host killed while it stores a file."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import hostlib
from hostlib import BrimlyHost, brimly_ini, facts, multipart, read_response, request_head, send, UPLOAD_PATH

BOUNDARY = b"----brimlyIntegrity7Kd"
FORM = {"Content-Type": b"multipart/form-data; boundary=" + BOUNDARY}


def post_upload(conn, body, path=UPLOAD_PATH, headers=()):
    """Sends one upload on a keep-alive connection; returns (status, Location)."""
    send(conn, "POST", path, body, headers=dict(FORM, **dict(headers)), host="127.0.0.1")
    status, headers, _ = read_response(conn)
    return status, headers.get("location", "")


class RamfsPrefix:
    """A prefix directory on a ramfs of its own, whose file times come from
    the kernel's coarse clock. Mounting needs root."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brimly-ramfs-")
        self.mounted = False
        self.why = "mounting a ramfs needs root"
        if os.geteuid() == 0:
            r = subprocess.run(["mount", "-t", "ramfs", "ramfs", self.root], capture_output=True)
            self.mounted = r.returncode == 0
            self.why = "cannot mount a ramfs: " + r.stderr.decode().strip()

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.root])
        shutil.rmtree(self.root, ignore_errors=True)


class Settings(unittest.TestCase):
    def test_counters_never_repeat_and_an_edit_reaches_every_copy(self):
        # Two copies of the library mounted under the same script name read
        # and write one INI file, each keeping its own copy of it.
        ramfs = RamfsPrefix()
        try:
            if not ramfs.mounted:
                self.skipTest(ramfs.why)
            copy = os.path.join(ramfs.root, "copy", "libbrimly.so")
            os.makedirs(os.path.dirname(copy))
            shutil.copy(hostlib.BRIMLY_LIB, copy)
            with BrimlyHost(args=["--mount", "/other/brimly.dll=" + copy],
                            prefix=os.path.join(ramfs.root, "prefix")) as h:
                h.write_ini(brimly_ini(h.port).replace("PrefixFiles=no", "PrefixFiles=yes"))
                conns = [h.connect(), h.connect()]
                paths = [UPLOAD_PATH, UPLOAD_PATH.replace("/scripts/", "/other/")]
                body = multipart(BOUNDARY, [("file", "same.txt", b"same name every time\n")])
                stored = []
                for i in range(300):
                    status, location = post_upload(conns[i % 2], body, paths[i % 2])
                    self.assertEqual(status, 302)
                    stored.append((facts(location)["status"], facts(location)["stored"]))
                self.assertEqual([s for s, _ in stored], ["200"] * 300)
                self.assertEqual(len(set(name for _, name in stored)), 300)
                # An edit of the same length, seen by the next request of each copy.
                with open(os.path.join(h.windows_dir(), "brimly.ini"), "r+b") as f:
                    data = f.read()
                    f.seek(0)
                    f.write(data.replace(b"EnableDump=1", b"EnableDump=0"))
                for conn, path in zip(conns, ["/scripts/brimly.dll/dump", "/other/brimly.dll/dump"]):
                    send(conn, "GET", path, host="127.0.0.1")
                    status, _, page = read_response(conn)
                    self.assertIn(b"Error 602", page)
        finally:
            ramfs.close()


class LoopMount:
    """A file system of its own (exfat, vfat) in an image file in a
    temporary directory, mounted at mnt, the directory media in the local
    directory local: by the kernel through a loop device or, where the
    kernel has no driver for it, by its FUSE driver (exfat-fuse on a loop
    device, fusefat on the image). mounted is False, with the reason in
    why, where neither can be done here; driver says which one mounted it
    ("kernel", "exfat-fuse", "fusefat"). close() unmounts it, frees the
    loop device and removes everything."""

    MKFS = {"exfat": ["mkfs.exfat"], "vfat": ["mkfs.vfat", "-F", "32"]}
    PACKAGE = {"exfat": "exfatprogs", "vfat": "dosfstools"}
    FUSE_DRIVER = {"exfat": "exfat-fuse", "vfat": "fusefat"}
    SIZE = 96 * 1024 * 1024

    def __init__(self, fstype):
        self.fstype = fstype
        self.root = tempfile.mkdtemp(prefix="brimly-%s-" % fstype)
        self.image = os.path.join(self.root, "image")
        self.local = os.path.join(self.root, "local")
        self.mnt = os.path.join(self.local, "media")
        self.mounted = False
        self.loop = None
        self.driver = None
        mkfs = self.MKFS[fstype]
        if os.geteuid() != 0:
            self.why = "mounting a loop device needs root"
            return
        if not os.path.exists("/dev/loop-control"):
            self.why = "no loop devices here (/dev/loop-control is missing)"
            return
        if shutil.which(mkfs[0]) is None:
            self.why = "%s is missing (Debian package %s)" % (mkfs[0], self.PACKAGE[fstype])
            return
        os.makedirs(self.mnt)
        with open(self.image, "wb") as f:
            f.truncate(self.SIZE)
        r = subprocess.run(mkfs + [self.image], capture_output=True, text=True)
        if r.returncode != 0:
            self.why = "%s failed: %s" % (mkfs[0], r.stderr.strip())
            return
        self.mounted, error = self.mount()
        self.why = "cannot mount %s here: %s" % (fstype, error)

    # fusefat's faults: through the page cache a read through the
    # descriptor that wrote gets stale bytes, and with direct_io a read past
    # the end of a file is refused (EPERM).
    FUSEFAT_FAULTS = "fusefat refuses a read past a file's end with direct_io and gives stale bytes without it"

    def mount(self, for_reading=False):
        """Mounts the image at mnt with the driver that mounted it before,
        else the first one that can: the kernel's, then the FUSE one (for
        fusefat with direct_io, unless it is for_reading only). Gives
        (True, "") or (False, what each driver answered)."""
        errors = []
        for driver in [self.driver] if self.driver else ["kernel", self.FUSE_DRIVER[self.fstype]]:
            if driver == "kernel":
                command = ["mount", "-t", self.fstype, "-o", "loop", self.image, self.mnt]
            elif shutil.which("mount.exfat-fuse" if driver == "exfat-fuse" else driver) is None:
                errors.append(driver + " is missing")
                continue
            elif driver == "exfat-fuse":
                if self.loop is None:
                    r = subprocess.run(["losetup", "-f", "--show", self.image], capture_output=True, text=True)
                    if r.returncode != 0:
                        errors.append("losetup: " + r.stderr.strip())
                        continue
                    self.loop = r.stdout.strip()
                command = ["mount.exfat-fuse", self.loop, self.mnt]
            else:
                command = ["fusefat", "-o", "rw+" if for_reading else "rw+,direct_io", self.image, self.mnt]
            r = subprocess.run(command, capture_output=True, text=True)
            if r.returncode == 0:
                self.driver = driver
                return True, ""
            errors.append("%s: %s" % (driver, r.stderr.strip()))
        return False, "; ".join(errors)

    def remount(self):
        """Unmounts and mounts again, as a medium taken out and put back,
        to be read: what is read then is what the medium holds."""
        self.mounted = subprocess.run(["umount", self.mnt]).returncode != 0
        if not self.mounted:
            self.mounted = self.mount(for_reading=True)[0]
        return self.mounted

    def close(self):
        if self.mounted and subprocess.run(["umount", self.mnt]).returncode != 0:
            subprocess.run(["umount", "-l", self.mnt])
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop])
        shutil.rmtree(self.root, ignore_errors=True)


class FileSystemsWithoutLinks(unittest.TestCase):
    """exFAT and vfat (USB and SD media, many NAS shares) have neither
    unnamed files nor hard links: a target directory there stores every
    file, whole, never over another, and leaves no temporary file; so does
    a TargetDir there, which holds the spool file too."""

    def check(self, fstype, spool_there):
        mount = LoopMount(fstype)
        try:
            if not mount.mounted:
                self.skipTest(mount.why)
            if spool_there and mount.driver == "fusefat":
                # Brimly reads its own files only in whole blocks within
                # their length; the walk over the spool file does not.
                self.skipTest("the spool file cannot lie on vfat here: the kernel has no vfat, and " +
                              LoopMount.FUSEFAT_FAULTS)
            print("\n%s mounted by %s" % (fstype, "the kernel" if mount.driver == "kernel" else mount.driver),
                  file=sys.stderr)
            target = mount.mnt
            # The premise: a link there is refused.
            with open(os.path.join(target, "probe"), "wb"):
                pass
            with self.assertRaises(OSError):
                os.link(os.path.join(target, "probe"), os.path.join(target, "probe2"))
            os.unlink(os.path.join(target, "probe"))
            rnd = random.Random(fstype)
            files = {"%s-%02d.bin" % (fstype, i): rnd.randbytes(rnd.choice([0, 7, 70000, 3 * 1024 * 1024]))
                     for i in range(8)}
            # The spool file in the mount, or on the local disk with the
            # request's target subdirectory in the mount.
            target_dir, path = (mount.mnt, UPLOAD_PATH) if spool_there else (
                mount.local, UPLOAD_PATH + "&!BRM_TARGET_SUBDIRECTORY=media")
            with BrimlyHost() as h:
                h.write_ini(brimly_ini(h.port).replace("TargetDir=c:\\temp", "TargetDir=" + target_dir))
                results = upload_all([(h, path, name, data) for name, data in files.items()])
                self.assertEqual(results, {name: (302, "200") for name in files})
                # A form of two files, then one of them again: kept as it was.
                form = multipart(BOUNDARY, [("a", "form-1.txt", b"one\r\n"), ("b", "form-2.txt", b"two")])
                status, location = post_upload(h.connect(), form, path)
                self.assertEqual((facts(location)["status"], facts(location)["file"]), ("200", "form-2.txt"))
                status, location = post_upload(h.connect(), multipart(BOUNDARY, [("a", "form-1.txt", b"new")]), path)
                self.assertEqual(facts(location)["status"], "940")
            files.update({"form-1.txt": b"one\r\n", "form-2.txt": b"two"})
            self.assertTrue(mount.remount(), "cannot mount it again")
            for name, data in files.items():
                with open(os.path.join(target, name), "rb") as f:
                    self.assertTrue(f.read() == data, name + " holds other bytes")
            self.assertEqual(sorted(os.listdir(target)), sorted(files))
        finally:
            mount.close()

    def test_exfat_target_directory(self):
        self.check("exfat", spool_there=False)

    def test_two_hosts_store_into_one_directory_at_once(self):
        # Each host has a spool file of its own, so their stores into the
        # one directory (without unnamed files) overlap.
        mount = LoopMount("exfat")
        try:
            if not mount.mounted:
                self.skipTest(mount.why)
            other = os.path.join(mount.root, "other")
            os.mkdir(other)
            os.symlink(mount.mnt, os.path.join(other, "media"))
            rnd = random.Random(20)
            files = {"both-%02d.bin" % i: rnd.randbytes(1024 * 1024 + i) for i in range(24)}
            path = UPLOAD_PATH + "&!BRM_TARGET_SUBDIRECTORY=media"
            ini = lambda h, target_dir: brimly_ini(h.port).replace("TargetDir=c:\\temp", "TargetDir=" + target_dir)
            with BrimlyHost() as first, BrimlyHost() as second:
                first.write_ini(ini(first, mount.local))
                second.write_ini(ini(second, other))
                results = upload_all([(second if i % 2 else first, path, name, files[name])
                                      for i, name in enumerate(sorted(files))])
            self.assertEqual(results, {name: (302, "200") for name in files})
            self.assertTrue(mount.remount(), "cannot mount it again")
            for name, data in files.items():
                with open(os.path.join(mount.mnt, name), "rb") as f:
                    self.assertTrue(f.read() == data, name + " holds other bytes")
            self.assertEqual(sorted(os.listdir(mount.mnt)), sorted(files))
        finally:
            mount.close()

    def test_exfat_target_dir_with_the_spool_file(self):
        self.check("exfat", spool_there=True)

    def test_vfat_target_directory(self):
        self.check("vfat", spool_there=False)

    def test_vfat_target_dir_with_the_spool_file(self):
        self.check("vfat", spool_there=True)


def upload_all(jobs):
    """Runs (host, path, name, data) uploads at once, each on its own
    connection; returns {name: (HTTP status, upload status)}."""
    results = {}

    def run(h, path, name, data):
        conn = h.connect(timeout=120)
        status, location = post_upload(conn, multipart(BOUNDARY, [("file", name, data)]), path)
        results[name] = (status, facts(location).get("status"))
        conn.close()

    threads = [threading.Thread(target=run, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class SharedTargetDirectory(unittest.TestCase):
    """Whoever shares a TargetDir shares its spool file, and waits its turn."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brimly-shared-")
        rnd = random.Random(11)
        self.files = {"shared-%02d.bin" % i: rnd.randbytes(1024 * 1024) for i in range(24)}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check_stored(self, results, target_dir):
        self.assertEqual(results, {name: (302, "200") for name in self.files})
        for name, data in self.files.items():
            with open(os.path.join(target_dir, name), "rb") as f:
                self.assertTrue(f.read() == data, name + " holds other bytes")
        # Dump.brm goes as the last request ends, after its answer left.
        self.assertTrue(hostlib.wait_until(lambda: "Dump.brm" not in os.listdir(target_dir)), "Dump.brm stays")

    def test_two_extensions_in_one_host(self):
        # A copy installed under another name has an INI file of its own
        # and the same default target directory.
        copy = os.path.join(self.tmp, "upload.so")
        shutil.copy(hostlib.BRIMLY_LIB, copy)
        with BrimlyHost(args=["--mount", "/scripts/upload.dll=" + copy]) as h:
            with open(os.path.join(h.windows_dir(), "upload.ini"), "w", newline="") as f:
                f.write(brimly_ini(h.port))
            other = UPLOAD_PATH.replace("brimly.dll", "upload.dll")
            names = sorted(self.files)
            results = upload_all([(h, UPLOAD_PATH if i % 2 else other, name, self.files[name])
                                  for i, name in enumerate(names)])
            self.check_stored(results, h.temp_dir())

    def test_two_hosts(self):
        shared = os.path.join(self.tmp, "uploads")
        os.mkdir(shared)
        ini = lambda port: brimly_ini(port).replace("TargetDir=c:\\temp", "TargetDir=" + shared)
        with BrimlyHost() as first, BrimlyHost() as second:
            first.write_ini(ini(first.port))
            second.write_ini(ini(second.port))
            names = sorted(self.files)
            results = upload_all([(second if i % 2 else first, UPLOAD_PATH, name, self.files[name])
                                  for i, name in enumerate(names)])
            self.check_stored(results, shared)


class Crash(unittest.TestCase):
    BLOCK = random.Random(4).randbytes(1024 * 1024)
    BLOCKS = 256

    def send_big(self, conn, name):
        """Sends a 256 MiB file part block by block; the answer is not read."""
        head = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.encode() +
                b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")
        tail = b"\r\n--" + BOUNDARY + b"--\r\n"
        length = len(head) + len(self.BLOCK) * self.BLOCKS + len(tail)
        try:
            conn.sendall(request_head("POST", UPLOAD_PATH, host="127.0.0.1", headers=FORM, length=length) + head)
            for _ in range(self.BLOCKS):
                conn.sendall(self.BLOCK)
            conn.sendall(tail)
        except OSError:
            pass  # the host was killed

    def is_whole(self, path):
        with open(path, "rb") as f:
            for _ in range(self.BLOCKS):
                if f.read(len(self.BLOCK)) != self.BLOCK:
                    return False
            return f.read(1) == b""

    def test_killed_while_storing_leaves_the_whole_file_or_none(self):
        prefix = tempfile.mkdtemp(prefix="brimly-crash-")
        try:
            h = BrimlyHost(prefix=prefix).start()
            target = os.path.join(h.temp_dir(), "big.bin")
            sender = threading.Thread(target=self.send_big, args=(h.connect(timeout=120), "big.bin"))
            sender.start()
            # Killed as soon as the part is being stored: a file other than
            # the spool file is open in the target directory, or the target
            # file is there.
            fd_dir = "/proc/%d/fd" % h.proc.pid

            def is_storing():
                if os.path.exists(target):
                    return True
                try:
                    fds = os.listdir(fd_dir)
                except OSError:
                    return False  # the host has ended
                for fd in fds:
                    try:
                        link = os.readlink(os.path.join(fd_dir, fd))
                    except OSError:
                        continue
                    if link.startswith(h.temp_dir() + "/") and os.path.basename(link) != "Dump.brm":
                        return True
                return False
            storing = hostlib.wait_while_running(is_storing, h.proc, 120, 0)
            h.proc.send_signal(signal.SIGKILL)
            h.stop()
            sender.join()
            self.assertTrue(storing, "the host never stored the part")
            # Nothing of the body stays: the spool file that held the turn
            # is empty, and the next request removes it.
            spool = os.path.join(h.temp_dir(), "Dump.brm")
            self.assertEqual(os.path.getsize(spool) if os.path.exists(spool) else 0, 0, "the body stayed in Dump.brm")
            if os.path.exists(target):
                self.assertTrue(self.is_whole(target), "a partial file under the final name")
                return  # the store ended just before the kill
            self.assertNotIn("big.bin", os.listdir(h.temp_dir()))
            # The retry is stored. Its answer leaves before the extension
            # returns (the host sends the redirect as the extension writes
            # it), and Dump.brm and the stores' leftovers go only after it:
            # the retry asks for the close, which the host makes once the
            # extension has returned, and the check waits for it.
            small = b"retried\n"
            with BrimlyHost(prefix=prefix) as again:
                conn = again.connect()
                status, location = post_upload(conn, multipart(BOUNDARY, [("file", "big.bin", small)]),
                                               headers={"Connection": "close"})
                self.assertEqual(facts(location)["status"], "200")
                self.assertEqual(conn.read_all(), b"", "bytes after the answer")
                self.assertEqual(again.stored("big.bin"), small)
                self.assertEqual([n for n in os.listdir(again.temp_dir()) if n.startswith("Dump.") and
                                  n.endswith(".part")], [])
                self.assertNotIn("Dump.brm", os.listdir(again.temp_dir()))
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
