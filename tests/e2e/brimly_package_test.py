"""The Debian package built from this tree: its files and control fields,
its systemd unit, and an install into a throw-away root (dpkg --root, the
maintainer scripts run there) where the installed brimly-host checks its
configuration and stores an upload as the service's user would."""
import gzip
import io
import os
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import grp
import pwd

import hostlib
from hostlib import Host, get, read_response, multipart, facts, send

BUILD_DIR = os.environ.get("BRIMLY_BUILD_DIR", "")
SOURCE_DEMO = hostlib.DEMO_DOCROOT
BOUNDARY = b"packageBoundary7"


def run(*args, **kw):
    kw.setdefault("timeout", 300)
    r = subprocess.run(list(args), capture_output=True, stdin=subprocess.DEVNULL, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (args, r.returncode, r.stdout.decode(), r.stderr.decode()))
    return r.stdout.decode()


def empty_root(path):
    """A root that dpkg --root can install into and useradd --prefix can add
    a user to: an empty dpkg database and the basic account files."""
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc", "var/log"):
        os.makedirs(os.path.join(path, d), exist_ok=True)
    for f in ("var/lib/dpkg/status", "var/lib/dpkg/available"):
        open(os.path.join(path, f), "w").close()
    accounts = {"passwd": "root:x:0:0:root:/root:/bin/sh\n", "group": "root:x:0:\n",
                "shadow": "root:*:19000:0:99999:7:::\n", "gshadow": "root:*::\n"}
    for name, text in accounts.items():
        with open(os.path.join(path, "etc", name), "w") as f:
            f.write(text)
    os.chmod(os.path.join(path, "etc", "shadow"), 0o600)
    os.chmod(os.path.join(path, "etc", "gshadow"), 0o600)


def tree(root):
    """Every path below root, relative to it."""
    return {os.path.relpath(os.path.join(base, n), root) for base, dirs, names in os.walk(root) for n in dirs + names}


def dpkg_root(root, *args):
    return run("dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--log=/dev/null", *args)


def unit_settings(text):
    """A systemd unit file read as systemd reads it: [Section] lines,
    Key=Value lines (blanks around the = dropped), # and ; comments, a
    backslash at a line's end joining the next line. Gives
    {section: {key: [every value, in order]}}."""
    sections, current, pending = {}, None, ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        assert current is not None and "=" in line, "not a unit line: %r" % line
        key, value = line.split("=", 1)
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def unit_boolean(value):
    return {"1": True, "yes": True, "y": True, "true": True, "t": True, "on": True,
            "0": False, "no": False, "n": False, "false": False, "f": False, "off": False}.get(value.lower())


def unit_list(values):
    """A list setting given over several lines: the words of each, an empty
    assignment clearing what came before."""
    words = []
    for value in values:
        words = words + value.split() if value else []
    return words


def account(root, name):
    with open(os.path.join(root, "etc", "passwd")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    return None


@unittest.skipUnless(BUILD_DIR and shutil.which("cpack") and shutil.which("dpkg-deb"), "needs cpack and dpkg-deb")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="brimly-package-")
        os.chmod(cls.work, 0o755)
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B",
            os.path.join(cls.work, "out"))
        debs = [n for n in os.listdir(os.path.join(cls.work, "out")) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, "out", debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_files_and_control_fields(self):
        listing = run("dpkg-deb", "-c", self.deb)
        files = {}
        for line in listing.splitlines():
            mode, owner, size, day, time_, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path] = (mode, owner)
        expected = {"./usr/bin/brimly-host", "./usr/bin/brimly-check", "./usr/lib/brimly/libbrimly.so",
                    "./usr/lib/systemd/system/brimly.service",
                    "./usr/share/brimly/brimly.ini", "./usr/share/doc/brimly/brimly.ini.example",
                    "./usr/share/doc/brimly/copyright", "./usr/share/doc/brimly/changelog.Debian.gz",
                    "./usr/share/man/man1/brimly-host.1.gz", "./etc/logrotate.d/brimly"}
        expected |= {"./usr/share/brimly/demo/" + n for n in os.listdir(SOURCE_DEMO)}
        self.assertEqual(set(files), expected)
        self.assertEqual(files["./usr/bin/brimly-host"], ("-rwxr-xr-x", "root/root"))
        self.assertEqual(files["./usr/bin/brimly-check"], ("-rwxr-xr-x", "root/root"))
        self.assertTrue(all(owner == "root/root" for _, owner in files.values()), files)

        fields = dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", self.deb), re.M))
        self.assertEqual(fields["Package"], "brimly")
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").strip())
        # One version: the project's, the package's and the host's.
        self.assertEqual(fields["Version"], hostlib.VERSION)
        self.assertEqual(run(hostlib.HOST_BIN, "--version"), "brimly-host %s\n" % fields["Version"])
        depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
        for needed in ("libc6", "libstdc++6", "passwd"):
            self.assertIn(needed, depends)

        control = os.path.join(self.work, "control")
        run("dpkg-deb", "-e", self.deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/logrotate.d/brimly"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run("sh", "-n", path)

    def test_documents_an_operator_reads(self):
        root = os.path.join(self.work, "doc-root")
        run("dpkg-deb", "-x", self.deb, root)
        fields = dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", self.deb), re.M))
        doc = os.path.join(root, "usr/share/doc/brimly")
        # The copyright file in the machine-readable format: its header, and
        # a Files paragraph for everything with its licence.
        with open(os.path.join(doc, "copyright")) as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), paragraphs[0])
        files = [p for p in paragraphs if p.startswith("Files: *\n")]
        self.assertEqual(len(files), 1, paragraphs)
        self.assertRegex(files[0], r"\nCopyright: \S.*\nLicense: \S+\n \S")
        # The changelog's newest entry is this version, by the Maintainer.
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("brimly (%s) " % fields["Version"]), changelog[:80])
        trailer = re.search(r"^ -- (.+?)  (.+)$", changelog, re.M)
        self.assertEqual(trailer.group(1), fields["Maintainer"])
        run("date", "-R", "-d", trailer.group(2))
        # The man page names every option --help names, with its help text,
        # and the version.
        with gzip.open(os.path.join(root, "usr/share/man/man1/brimly-host.1.gz"), "rt") as f:
            man = f.read()
        help_text = run(hostlib.HOST_BIN, "--help")
        options = re.findall(r"^  (--[a-z-]+)", help_text, re.M)
        self.assertGreater(len(options), 10, help_text)
        entries = re.findall(r"^\.TP\n\\fB(\S+?)\\fR.*\n(.*)$", man, re.M)
        named = {name.replace("\\-", "-"): text.replace("\\-", "-") for name, text in entries}
        self.assertEqual(sorted(named), sorted(options))
        # Each entry's text begins with the words of its --help line.
        for option, first_line in re.findall(r"^  (--[a-z-]+)(?: \S+)?  +(.*)$", help_text, re.M):
            words = first_line.split()
            self.assertEqual(named[option].split()[:len(words)], words, option)
        self.assertIn('"brimly %s"' % fields["Version"], man.splitlines()[0])
        rendered = subprocess.run(["man", "--warnings", "-l", os.path.join(root, "usr/share/man/man1/brimly-host.1.gz")],
                                  capture_output=True, timeout=60, env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((rendered.returncode, rendered.stderr.decode()), (0, ""))
        self.assertIn(b"--max-body BYTES", rendered.stdout)

    @unittest.skipUnless(shutil.which("lintian"), "no lintian")
    def test_lintian_finds_no_error(self):
        r = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb], capture_output=True, timeout=600)
        out = r.stdout.decode()
        errors = [line for line in out.splitlines() if line.startswith("E:")]
        self.assertEqual((errors, r.returncode), ([], 0), out + r.stderr.decode())

    @unittest.skipUnless(shutil.which("logrotate"), "no logrotate")
    def test_logrotate_rotates_a_log_the_host_keeps_open(self):
        # The shipped rules, on a log directory of the test's own: the host
        # goes on writing its access log from the emptied file's start.
        root = os.path.join(self.work, "rotate-root")
        run("dpkg-deb", "-x", self.deb, root)
        with open(os.path.join(root, "etc/logrotate.d/brimly")) as f:
            rules = f.read()
        self.assertIn("copytruncate", rules.split())
        logs = os.path.join(self.work, "rotate-logs")
        os.makedirs(logs)
        me = pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name
        conf = os.path.join(self.work, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(rules.replace("/var/log/brimly/", logs + "/").replace("su brimly brimly", "su %s %s" % me))
        access = os.path.join(logs, "access.log")
        with Host(args=["--access-log", access]) as h:
            self.assertEqual(get(h.port, "/one", host="x").status, 404)
            self.assertTrue(hostlib.wait_until(lambda: os.path.getsize(access) > 0), "no first access line")
            run("logrotate", "--force", "--state", os.path.join(self.work, "logrotate.state"), conf)
            self.assertEqual(os.path.getsize(access), 0)
            self.assertEqual(get(h.port, "/two", host="x").status, 404)
            self.assertTrue(hostlib.wait_until(lambda: os.path.getsize(access) > 0), "no next access line")
        with open(access, "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(b"127.0.0.1 ") and b"/two" in text and b"/one" not in text, text)
        with open(os.path.join(logs, "access.log.1"), "rb") as f:
            self.assertIn(b"/one", f.read())

    def test_unit_runs_the_host_confined_as_its_user(self):
        out = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], capture_output=True, check=True,
                             timeout=120).stdout
        with tarfile.open(fileobj=io.BytesIO(out)) as tar:
            unit = tar.extractfile("./usr/lib/systemd/system/brimly.service").read().decode()
        service = unit_settings(unit)["Service"]

        def last(key):
            return service.get(key, [None])[-1]

        def exec_start(values):
            self.assertEqual(len(values), 1, values)
            argv = shlex.split(values[0].lstrip("@-:+!"))
            self.assertEqual(argv[0], "/usr/bin/brimly-host")
            self.assertIn("--prefix", argv)
            return argv[argv.index("--prefix") + 1]

        def check_first(values):
            # The check before the start, with the very options of the start.
            self.assertEqual(len(values), 1, values)
            start = shlex.split(service["ExecStart"][0].lstrip("@-:+!"))
            argv = shlex.split(values[0])
            return argv[0] == start[0] and "--check" in argv and sorted(argv) == sorted(start + ["--check"])

        # (key, what the unit's setting gives, what it must give)
        rows = [
            ("ExecStartPre", lambda: check_first(service.get("ExecStartPre", [])), True),
            ("User", lambda: last("User"), "brimly"),
            ("StateDirectory", lambda: "brimly" in unit_list(service.get("StateDirectory", [])), True),
            ("LogsDirectory", lambda: "brimly" in unit_list(service.get("LogsDirectory", [])), True),
            ("UMask", lambda: "%04o" % int(last("UMask") or "0022", 8), "0027"),
            ("ExecStart", lambda: exec_start(service.get("ExecStart", [])), "/var/lib/brimly"),
            ("NoNewPrivileges", lambda: unit_boolean(last("NoNewPrivileges") or "no"), True),
            ("ProtectSystem", lambda: last("ProtectSystem"), "strict"),
            ("PrivateTmp", lambda: unit_boolean(last("PrivateTmp") or "no"), True),
            ("ReadWritePaths", lambda: {p.lstrip("-") for p in unit_list(service.get("ReadWritePaths", []))}
             >= {"/var/lib/brimly", "/var/log/brimly"}, True),
        ]
        for key, got, expected in rows:
            with self.subTest(key=key):
                self.assertEqual(got(), expected, service.get(key))

    @unittest.skipUnless(shutil.which("systemd-analyze"), "no systemd-analyze")
    def test_unit_verifies(self):
        root = os.path.join(self.work, "unit-root")
        run("dpkg-deb", "-x", self.deb, root)
        # The targets the unit orders itself after and the kill its reload
        # runs come from the system.
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        shutil.copy("/bin/kill", os.path.join(root, "bin", "kill"))
        units = os.path.join(root, "usr/lib/systemd/system")
        for name in os.listdir("/lib/systemd/system"):
            src = os.path.join("/lib/systemd/system", name)
            if os.path.isfile(src) and not os.path.exists(os.path.join(units, name)):
                shutil.copy(src, units)
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root, "brimly.service"],
                           capture_output=True, timeout=120)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))

    @unittest.skipUnless(os.geteuid() == 0, "dpkg --root needs root")
    def test_install_upgrade_check_upload_purge(self):
        root = os.path.join(self.work, "root")
        empty_root(root)
        before = tree(root)
        dpkg_root(root, "-i", self.deb)

        user = account(root, "brimly")
        self.assertIsNotNone(user, "postinst made no brimly user")
        uid, gid = int(user[2]), int(user[3])
        self.assertLess(uid, 1000)
        self.assertEqual(user[6], "/usr/sbin/nologin")
        state = os.path.join(root, "var/lib/brimly")
        ini = os.path.join(state, "drive_c/windows/brimly.ini")
        with open(ini) as f, open(os.path.join(root, "usr/share/doc/brimly/brimly.ini.example")) as example:
            self.assertEqual(f.read(), example.read())
        for path in (ini, os.path.join(state, "uploads"), os.path.join(root, "var/log/brimly")):
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o007), (uid, gid, 0), path)

        # An upgrade keeps the INI file as the administrator left it, and
        # the user as it is. Here its paths move into the throw-away root.
        with open(ini) as f:
            text = f.read()
        text = text.replace("=/var/", "=" + root + "/var/") + "; edited\n"
        with open(ini, "w") as f:
            f.write(text)
        dpkg_root(root, "-i", self.deb)
        with open(ini) as f:
            self.assertEqual(f.read(), text)
        with open(os.path.join(root, "etc/passwd")) as f:
            self.assertEqual([l.split(":")[0] for l in f].count("brimly"), 1)

        # The installed host as the service runs it: as the brimly user,
        # umask 0027, its default extension and site those of the install.
        host_bin = os.path.join(root, "usr/bin/brimly-host")

        def as_brimly():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            os.umask(0o027)

        def check():
            return subprocess.run([host_bin, "--check", "--prefix", state], capture_output=True, timeout=60,
                                  preexec_fn=as_brimly, stdin=subprocess.DEVNULL)

        r = check()
        out = r.stdout.decode()
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""), out)
        self.assertIn("mount          /scripts/brimly.dll = %s/usr/lib/brimly/libbrimly.so" % root, out)
        self.assertIn("docroot        %s/usr/share/brimly/demo" % root, out)
        self.assertIn("  TargetDir      %s/var/lib/brimly/uploads" % root, out)
        # The mount's check is the brimly-check installed beside the host.
        tool = os.path.join(root, "usr/bin/brimly-check")
        os.chmod(tool, 0o644)
        try:
            r = check()
        finally:
            os.chmod(tool, 0o755)
        self.assertEqual(r.returncode, 1)
        self.assertIn("the configuration check %s cannot be run (Permission denied)" % tool, r.stderr.decode())

        h = Host(prefix=state, preexec_fn=as_brimly)
        h.args[0] = host_bin
        with h:
            answer = get(h.port, "/", host="x")
            status, page = answer.status, answer.body
            self.assertEqual(status, 200)
            with open(os.path.join(SOURCE_DEMO, "index.html"), "rb") as f:
                self.assertEqual(page, f.read())
            data = os.urandom(70000)
            body = multipart(BOUNDARY, [("file", "from package.bin", data)])
            conn = h.connect()
            send(conn, "POST", "/scripts/brimly.dll?status=!BRM_UPLOAD_STATUS&file=!BRM_REMOTE_FILENAME", body,
                 headers={"Content-Type": b"multipart/form-data; boundary=" + BOUNDARY}, host="x")
            status, headers, _ = read_response(conn)
            self.assertEqual(status, 302)
            self.assertTrue(headers["location"].startswith("/ok.shtml?"), headers)
            self.assertEqual(facts(headers["location"])["status"], "200")
            # The installed result page shows the facts without a script.
            answer = get(h.port, headers["location"], host="x")
            status, page = answer.status, answer.body
            self.assertEqual(status, 200)
            self.assertIn(b'<dd class="fact-file">from package.bin</dd>', page)
        stored = os.path.join(state, "uploads", "from package.bin")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), data)
        st = os.stat(stored)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (uid, 0o640))
        with open(os.path.join(root, "var/log/brimly/brimly.log")) as f:
            self.assertIn(" - 200 - Successful upload", f.read())

        # Purge takes everything the package and the service made but the
        # uploads (and the brimly user, who owns them).
        self.assertTrue(os.path.isdir(os.path.join(state, "tmp")))  # the host's body directory
        dpkg_root(root, "--purge", "brimly")
        # dpkg's own records and the account files (the user stays) aside.
        accounts = re.compile(r"^etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$")
        left = sorted(p for p in tree(root) - before if not p.startswith("var/lib/dpkg/") and not accounts.match(p))
        self.assertEqual(left, ["var/lib/brimly", "var/lib/brimly/uploads", "var/lib/brimly/uploads/from package.bin"])
        self.assertIsNotNone(account(root, "brimly"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
