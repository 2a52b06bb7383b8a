"""brimly-host --check: the paths it prints are the ones a request uses, and
each misconfiguration gives its own line (and the same warning at start).
The check of a mount is brimly-check's, which the host runs beside itself
and whose report and exit status it relays; the tool also runs by hand.

The checks run as an unprivileged user (nobody when the test runs as root),
since root passes every permission test; the host, the check tool and the
extension are copied where that user can run them."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

import hostlib
from hostlib import Host, read_response, multipart, facts, send

BOUNDARY = b"checkBoundary42"
UPLOAD = "/scripts/brimly.dll?status=!BRM_UPLOAD_STATUS&file=!BRM_REMOTE_FILENAME"
CHECK_BIN = os.environ.get("BRIMLY_CHECK", "")
FORM = {"Content-Type": b"multipart/form-data; boundary=" + BOUNDARY, "Connection": "close"}


def ini_text(**keys):
    """A good INI file (target, log and INI apart, relative URLs) with some
    keys replaced; a value of None leaves the key out."""
    sections = [
        ("Brimly", [("TargetDir", "c:\\up"), ("LogFile", "c:\\logs\\brimly.log"), ("PrefixFiles", "no"),
                    ("Prefix", "upl")]),
        ("Redirection", [("Ok", "/ok.html"), ("Error", "/error.html"), ("Violation", "/violation.html")]),
        ("Security", [("RejectExt", ".exe"), ("VirusScan", "none")]),
    ]
    out = ""
    for name, pairs in sections:
        out += "[%s]\r\n" % name
        for key, value in pairs:
            value = keys.get(key, value)
            if value is not None:
                out += "%s=%s\r\n" % (key, value)
    return out


def unprivileged():
    """(uid, gid) to run the check as: nobody under root, else ourselves."""
    if os.geteuid() != 0:
        return None
    pw = pwd.getpwnam("nobody")
    return pw.pw_uid, pw.pw_gid


class Setup:
    """A prefix with drive_c/windows, temp, up and logs, the host and the
    extension beside it, all owned by the user that runs the check."""

    def __init__(self, ini):
        self.work = tempfile.mkdtemp(prefix="brimly-check-")
        self.prefix = os.path.join(self.work, "prefix")
        for d in ("windows", "temp", "up", "logs"):
            os.makedirs(self.drive(d))
        self.args = []  # more options for --check
        self.root_owned = []  # paths given back to root after hand_over
        self.host = os.path.join(self.work, "brimly-host")
        self.tool = os.path.join(self.work, "brimly-check")  # beside the host, where the host looks first
        self.lib = os.path.join(self.work, "libbrimly.so")
        shutil.copy(hostlib.HOST_BIN, self.host)
        shutil.copy(CHECK_BIN, self.tool)
        shutil.copy(hostlib.BRIMLY_LIB, self.lib)
        if ini is not None:
            with open(self.ini_path(), "w", newline="") as f:
                f.write(ini)

    def drive(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def ini_path(self):
        return self.drive("windows", "brimly.ini")

    def hand_over(self):
        ids = unprivileged()
        os.chmod(self.work, 0o755)
        if ids is None:
            return
        for base, dirs, files in os.walk(self.work):
            for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                os.lchown(name, *ids)
        for path in self.root_owned:
            os.lchown(path, 0, 0)

    def check(self, command=None, speaker="brimly-host"):
        """Runs --check (or command, as the unprivileged user too); returns
        (status, stdout, problem lines), each of which speaker begins."""
        ids = unprivileged()

        def drop():
            if ids is not None:
                os.setgroups([])
                os.setgid(ids[1])
                os.setuid(ids[0])

        if command is None:
            command = [self.host, "--check", "--prefix", self.prefix, "--docroot", self.work,
                       "--mount", "/scripts/brimly.dll=" + self.lib] + self.args
        r = subprocess.run(command, capture_output=True, timeout=60, stdin=subprocess.DEVNULL, preexec_fn=drop,
                           cwd=self.work)
        problems = r.stderr.decode().splitlines()
        for line in problems:
            assert line.startswith(speaker + ": "), line
        return r.returncode, r.stdout.decode(), problems

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


def fact(stdout, label):
    for line in stdout.splitlines():
        if line.strip().startswith(label + "  "):
            return line.strip()[len(label):].strip().split("  (")[0]
    raise AssertionError("no %r in %s" % (label, stdout))


class Check(unittest.TestCase):
    def test_paths_printed_are_the_ones_an_upload_uses(self):
        s = Setup(ini_text())
        try:
            s.hand_over()
            rc, out, problems = s.check()
            self.assertEqual((rc, problems), (0, []), out)
            self.assertEqual(fact(out, "INI file"), os.path.realpath(s.ini_path()))
            target, log = fact(out, "TargetDir"), fact(out, "LogFile")
            self.assertEqual(target, os.path.realpath(s.drive("up")))
            self.assertEqual(fact(out, "spool file"), os.path.join(target, "Dump.brm"))
            self.assertEqual(fact(out, "Ok URL"), "/ok.html")
            self.assertIn("configuration ok", out)

            # The real host on that prefix stores the file and logs where
            # the check said, and starts without a warning.
            with Host(prefix=s.prefix, mount_lib=hostlib.BRIMLY_LIB, docroot=s.work) as h:
                body = multipart(BOUNDARY, [("file", "a.txt", b"checked\r\n")])
                conn = h.connect()
                send(conn, "POST", UPLOAD, body, headers=FORM, host="x")
                status, headers, _ = read_response(conn)
                self.assertEqual(status, 302)
                self.assertTrue(headers["location"].startswith("/ok.html?"), headers)
                self.assertEqual(facts(headers["location"])["status"], "200")
                self.assertNotIn("warning", h.stderr())
            with open(os.path.join(target, "a.txt"), "rb") as f:
                self.assertEqual(f.read(), b"checked\r\n")
            with open(log) as f:
                self.assertIn(" - 200 - Successful upload", f.read())
        finally:
            s.remove()

    def test_each_misconfiguration_gives_its_line(self):
        def chmod(path, mode):
            return lambda s: os.chmod(s.drive(*path), mode)

        def make_dir(*path):
            return lambda s: os.makedirs(s.drive(*path))

        def make_file(path, mode, text=b"#!/bin/sh\n"):
            def setup(s):
                with open(s.drive(*path), "wb") as f:
                    f.write(text)
                os.chmod(s.drive(*path), mode)
            return setup

        def access_log(path, make=None):
            """--access-log path, relative to the check's working directory;
            make="file" puts a file where its directory would be, make="dir"
            a directory where the log would be."""
            def setup(s):
                s.args.extend(["--access-log", path])
                if make == "file":
                    blocker = os.path.join(s.work, os.path.dirname(path))
                    open(blocker, "wb").close()
                    os.chmod(blocker, 0o755)  # writable and searchable by its owner: only its kind stops the open
                elif make == "dir":
                    os.mkdir(os.path.join(s.work, path))
            return setup

        def append(text):
            """More lines at the INI file's end, as an operator types them."""
            def setup(s):
                with open(s.ini_path(), "a", newline="") as f:
                    f.write(text.replace("\n", "\r\n"))
            return setup

        def root_owned(name, directory=False):
            """<prefix>/name made by root (mode 0644 or 0755), as a run by
            hand as root leaves it."""
            def setup(s):
                path = os.path.join(s.prefix, name)
                if directory:
                    os.mkdir(path, 0o755)
                else:
                    open(path, "wb").close()
                    os.chmod(path, 0o644)
                s.root_owned.append(path)
            return setup

        def stored(counter, *names):
            """The INI file's counter at counter, and files of those names
            in TargetDir, as uploads would have left them."""
            def setup(s):
                with open(s.ini_path(), "a", newline="") as f:
                    f.write("[Internal]\r\nCounter=%d\r\n" % counter)
                for name in names:
                    with open(s.drive("up", name), "wb") as f:
                        f.write(b"stored\n")
            return setup

        prefixed = {"PrefixFiles": "yes"}
        shared_prefix = "by another counter"
        long_dir = "d" * 118  # c:\ and 118 characters fit TargetDir; with /Dump.brm the spool path does not
        placeholders = ["Ok URL", "Error URL", "Violation URL"]
        in_target = "warning: the log "
        # (case, INI keys or None for no INI file, setup, one fragment per expected line: a problem's, or a
        # warning's when it begins "warning: ")
        rows = [
            ("no INI file: the defaults", None, None,
             ["does not exist: every key takes its default", in_target] + placeholders),
            ("INI file unreadable", {}, chmod(("windows", "brimly.ini"), 0o200), ["error page 603"]),
            ("INI file read-only", {}, chmod(("windows", "brimly.ini"), 0o444), ["the file is read-only"]),
            ("INI directory read-only", {}, chmod(("windows",), 0o555), ["counter in"]),
            ("TargetDir missing", {"TargetDir": "c:\\nowhere"}, None, ["nowhere does not exist"]),
            ("TargetDir a file", {"TargetDir": "c:\\up\\f"}, make_file(("up", "f"), 0o644), ["is not a directory"]),
            ("TargetDir on a missing drive", {"TargetDir": "q:\\up"}, None, ["names no directory"]),
            ("TargetDir read-only", {}, chmod(("up",), 0o555), ["cannot create files in it"]),
            ("spool path too long", {"TargetDir": "c:\\" + long_dir}, make_dir(long_dir), ["spool file's path"]),
            ("log directory missing", {"LogFile": "c:\\nolog\\b.log"}, None, ["the log's directory"]),
            ("log directory read-only", {}, chmod(("logs",), 0o555), ["is not writable"]),
            ("log read-only", {}, make_file(("logs", "brimly.log"), 0o444, b""), ["cannot be written"]),
            ("LogFile empty", {"LogFile": ""}, None, ["LogFile is empty"]),
            ("scanner not found", {"VirusScan": "no-such-scanner-here %s"}, None, ["virus scanner"]),
            ("scanner not executable", {"VirusScan": "c:\\up\\scan.sh %s"}, make_file(("up", "scan.sh"), 0o644),
             ["virus scanner"]),
            ("scanner found", {"VirusScan": "c:\\up\\scan.sh --quiet %s"}, make_file(("up", "scan.sh"), 0o755), []),
            ("placeholder Ok URL", {"Ok": "http://www.example.com/brimly/ok.html"}, None, ["Ok URL"]),
            ("placeholder in capitals with a port", {"Violation": "HTTP://user@WWW.Example.COM:80/v"}, None,
             ["Violation URL"]),
            ("another host is fine", {"Error": "https://uploads.example.net/error.html"}, None, []),
            ("log in TargetDir", {"LogFile": "c:\\up\\brimly.log"}, None, [in_target]),
            ("log below TargetDir", {"LogFile": "c:\\up\\sub\\brimly.log"}, make_dir("up", "sub"), [in_target]),
            ("log in TargetDir, its extension refused", {"LogFile": "c:\\up\\brimly.log", "RejectExt": ".exe.LOG"},
             None, []),
            ("log in TargetDir, names prefixed", {"LogFile": "c:\\up\\brimly.log", "PrefixFiles": "yes"}, None, []),
            ("log in TargetDir under a prefixed name", {"LogFile": "c:\\up\\upl12-x.log", "PrefixFiles": "yes"}, None,
             [in_target]),
            ("INI file in TargetDir", {"TargetDir": "c:\\windows"}, None, ["warning: the INI file "]),
            ("a misspelt key", {}, append("[Brimly]\nTargetDirectory=c:\\up\n"),
             ["line 14: `TargetDirectory` is not a key of [Brimly]; did you mean `TargetDir`?"]),
            ("a misspelt key in capitals", {}, append("[BRIMLY]\nLOGFILES=c:\\up\n"),
             ["`LOGFILES` is not a key of [BRIMLY]; did you mean `LogFile`?"]),
            ("a key far from every name", {}, append("[Security]\nColour=blue\n"),
             ["`Colour` is not a key of [Security] (it takes no effect)"]),
            ("a key of another section", {}, append("[Redirection]\nRejectExt=.exe\n"),
             ["`RejectExt` is not a key of [Redirection]; it is a key of [Security]"]),
            ("a misspelt section", {}, append("[Securty]\nMaxFiles=3\n"),
             ["[Securty] is not a section the extension reads, so none of its keys takes effect; did you mean "
              "[Security]?"]),
            ("a key before any section", None, append("TargetDir=c:\\up\n[Brimly]\nTargetDir=c:\\up\n"),
             ["`TargetDir` stands before any section"] + placeholders),
            ("names in other cases, comments, the counter", {},
             append("; a comment=1\n[security]\nmaxfiles=3\n[Internal]\nCounter=4\n"), []),
            ("RejectExt with commas", {"RejectExt": "exe,bat,cmd"}, None,
             ["RejectExt=exe,bat,cmd refuses no file of exe, bat, cmd: the list holds each extension with its dot "
              "and nothing between them; write RejectExt=.exe.bat.cmd"]),
            ("RejectExt with one dot missing", {"RejectExt": ".exe bat"}, None,
             ["refuses no file of bat: the list holds each extension with its dot and nothing between them; "
              "write RejectExt=.exe.bat"]),
            ("RejectExt with dots and commas", {"RejectExt": ".EXE,.bat"}, None, []),
            ("RejectExt none", {"RejectExt": "NONE"}, None, []),
            ("a lock file left by root", {}, root_owned("brimly-host.lock"),
             ["the lock file {prefix}/brimly-host.lock cannot be opened for writing (Permission denied; it belongs "
              "to root): the host cannot start"]),
            ("a body directory left by root", {}, root_owned("tmp", directory=True),
             ["the body directory {prefix}/tmp is not writable (Permission denied)"]),
            ("the extensions' copies left by root", {}, root_owned("extensions", directory=True),
             ["the directory of the extensions' copies {prefix}/extensions is not writable (Permission denied)"]),
            ("a prefix of root's", {}, lambda s: s.root_owned.append(s.prefix),
             ["the lock file {prefix}/brimly-host.lock does not exist and cannot be made in {prefix}",
              "the body directory {prefix}/tmp does not exist and cannot be made in {prefix}",
              "the directory of the extensions' copies {prefix}/extensions does not exist and cannot be made in "
              "{prefix}"]),
            ("access log in a missing directory", {}, access_log("nolog/access.log"),
             ["the access log nolog/access.log cannot be written"]),
            ("access log below a file", {}, access_log("blocker/access.log", make="file"),
             ["the access log blocker/access.log cannot be written (Not a directory)"]),
            ("access log a directory", {}, access_log("logdir", make="dir"),
             ["the access log logdir cannot be written (Is a directory)"]),
            ("access log writable", {}, access_log("access.log"), []),
            ("prefixed files of this counter", prefixed, stored(3, "upl1-a.txt", "upl2-b.txt", "upl3-a.txt"), []),
            ("a prefixed file past this counter", prefixed, stored(3, "upl1-a.txt", "upl7-c.txt"),
             [shared_prefix + ": upl7-c.txt carries a counter this INI file has not given out yet (it is at 3)"]),
            ("two prefixed files of one counter value", prefixed, stored(9, "upl4-a.txt", "upl4-b.txt"),
             [shared_prefix]),
            ("a negative counter past the wrap", prefixed, stored(-2147483647, "upl-2147483648-a.txt", "upl5-b.txt"),
             []),
            ("another host's Prefix", prefixed, stored(0, "hostB1-a.txt", "hostB2-a.txt", "hostB2.txt"), []),
            ("another Prefix that begins with this one", prefixed, stored(2, "upl1-a.txt", "upl21-a.txt"),
             [shared_prefix + ": upl21-a.txt"]),
            ("the same names with PrefixFiles off", {}, stored(0, "upl4-a.txt", "upl4-b.txt", "upl7-c.txt"), []),
        ]
        for case, keys, setup, expected in rows:
            with self.subTest(case=case):
                s = Setup(None if keys is None else ini_text(**keys))
                try:
                    if setup:
                        setup(s)
                    s.hand_over()
                    before = set(os.listdir(s.drive("up"))) if os.path.isdir(s.drive("up")) else set()
                    if unprivileged() is None and s.root_owned:
                        continue  # not root: nothing can be left by root here
                    rc, out, problems = s.check()
                    expected = [e.format(prefix=os.path.realpath(s.prefix)) for e in expected]
                    warned = [e for e in expected if e.startswith("warning: ")]
                    self.assertEqual(rc, 1 if len(warned) < len(expected) else 0, (out, problems))
                    # Every fragment names one line of its severity, and every line is named.
                    unmatched = list(problems)
                    for fragment in expected:
                        hits = [p for p in unmatched if fragment in p and (": warning: " in p) == (fragment in warned)]
                        self.assertTrue(hits, "%r not in %r" % (fragment, problems))
                        unmatched.remove(hits[0])
                    self.assertEqual(unmatched, [], out)
                    if warned:
                        self.assertIn(", %d warning%s\n" % (len(warned), "s" if len(warned) > 1 else ""), out)
                    # The check adds nothing to TargetDir.
                    if keys is not None and os.path.isdir(s.drive("up")):
                        made = set(os.listdir(s.drive("up"))) - before
                        self.assertEqual(made, set())
                finally:
                    s.remove()

    def test_the_tools_report_and_status_are_relayed(self):
        # brimly-check beside the host replaced by a script: what it writes
        # and how it ends is what --check reports.
        relayed = "brimly-host: /scripts/brimly.dll: "
        # (case, the script's body or None for a file that cannot run, exit status, stdout fragment, problems)
        rows = [
            ("facts and problems", "printf 'mount\\t/scripts/brimly.dll\\nfact\\tINI file\\t/p/brimly.ini\\n"
             "problem\\tsomething is wrong\\n'; exit 1", 1, "\n  INI file       /p/brimly.ini\n",
             [relayed + "something is wrong"]),
            ("its arguments and prefix", "printf 'fact\\targs\\t%s\\nfact\\tprefix\\t%s\\n' \"$*\" \"$BRIMLY_PREFIX\"",
             0, "  args           --records /scripts/brimly.dll\n  prefix         {prefix}\n", []),
            ("escapes undone", "printf 'fact\\tTargetDir\\t/a\\\\\\\\b\\\\tc\\n'", 0,
             "  TargetDir      /a\\b\tc\n", []),
            ("a line that is no record", "echo hello; exit 0", 1, None,
             [relayed + "the configuration check {tool} wrote a line that is no record: hello"]),
            ("status 1 without a problem", "exit 1", 1, None,
             [relayed + "the configuration check {tool} failed with status 1 and named no problem"]),
            ("another status", "printf 'problem\\tfirst\\n'; exit 3", 1, None,
             [relayed + "first", relayed + "the configuration check {tool} failed with status 3"]),
            ("killed", "kill -9 $$", 1, None,
             [relayed + "the configuration check {tool} was ended by signal 9 (Killed)"]),
            ("not executable", None, 1, None,
             [relayed + "the configuration check {tool} cannot be run (Permission denied)"]),
        ]
        for case, script, status, shown, problems in rows:
            with self.subTest(case=case):
                s = Setup(ini_text())
                try:
                    with open(s.tool, "w") as f:
                        f.write("#!/bin/sh\n%s\n" % script if script else "not a program\n")
                    os.chmod(s.tool, 0o755 if script else 0o644)
                    s.hand_over()
                    rc, out, lines = s.check()
                    names = {"tool": s.tool, "prefix": os.path.realpath(s.prefix)}
                    self.assertEqual(rc, status, (out, lines))
                    if shown is not None:
                        self.assertIn(shown.format(**names), out)
                    self.assertEqual(lines, [p.format(**names) for p in problems], out)
                    self.assertIn("configuration ok" if status == 0 else "problem", out.splitlines()[-1])
                finally:
                    s.remove()

    def test_the_tool_by_hand(self):
        # brimly-check on its own: the same facts and problems, readable.
        # (case, INI keys, arguments after the tool, exit status, stdout fragment, problem fragments)
        rows = [
            ("all well", {}, ["/scripts/brimly.dll"], 0, "configuration ok", []),
            ("TargetDir missing", {"TargetDir": "c:\\nowhere"}, ["/scripts/brimly.dll"], 1, "1 problem\n",
             ["brimly-check: /scripts/brimly.dll: TargetDir "]),
            ("two mounts, two INI files", {}, ["/scripts/brimly.dll", "/scripts/other.dll"], 1,
             "mount          /scripts/other.dll\n", ["/scripts/other.dll: the INI file"]),
            ("no URL", {}, [], 2, "", ["brimly-check: no mount URL given"]),
            ("not a URL path", {}, ["brimly.dll"], 2, "", ["brimly-check: not a URL path 'brimly.dll'"]),
        ]
        for case, keys, args, status, shown, problems in rows:
            with self.subTest(case=case):
                s = Setup(ini_text(**keys))
                try:
                    s.hand_over()
                    rc, out, lines = s.check([s.tool, "--prefix", s.prefix] + args, speaker="brimly-check")
                    self.assertEqual(rc, status, (out, lines))
                    self.assertIn(shown, out)
                    for fragment in problems:
                        self.assertTrue(any(fragment in l for l in lines), (fragment, lines))
                    if status == 0:
                        self.assertEqual(fact(out, "TargetDir"), os.path.realpath(s.drive("up")))
                finally:
                    s.remove()

    def test_the_host_warns_once_at_start(self):
        s = Setup(ini_text(Ok="http://www.example.com/brimly/ok.html", TargetDir="c:\\nowhere"))
        try:
            with Host(prefix=s.prefix, mount_lib=hostlib.BRIMLY_LIB, docroot=s.work) as h:
                warnings = [l for l in h.stderr().splitlines() if "warning" in l]
            self.assertEqual(len(warnings), 2, h.stderr())
            self.assertTrue(all(l.startswith("brimly-host: warning: /scripts/brimly.dll: ") for l in warnings))
            self.assertTrue(any("Ok URL" in l for l in warnings) and any("does not exist" in l for l in warnings))
        finally:
            s.remove()

    def test_a_second_host_with_the_same_prefix_is_warned_at_start(self):
        # Host one stores two files into a directory; a second host on
        # another prefix, whose INI file names the same directory and the
        # same Prefix, is told at start; one with a Prefix of its own is not.
        first = Setup(ini_text(PrefixFiles="yes"))
        shared = first.drive("up")
        others = {prefix: Setup(ini_text(PrefixFiles="yes", Prefix=prefix, TargetDir=shared))
                  for prefix in ("upl", "hostB")}
        try:
            with Host(prefix=first.prefix, mount_lib=hostlib.BRIMLY_LIB, docroot=first.work) as h:
                for name in ("a.txt", "b.txt"):
                    body = multipart(BOUNDARY, [("file", name, b"from host one\n")])
                    conn = h.connect()
                    send(conn, "POST", UPLOAD, body, headers=FORM, host="x")
                    self.assertEqual(facts(read_response(conn)[1]["location"])["status"], "200")
            self.assertEqual(sorted(os.listdir(shared)), ["upl1-a.txt", "upl2-b.txt"])
            for prefix, s in others.items():
                with Host(prefix=s.prefix, mount_lib=hostlib.BRIMLY_LIB, docroot=s.work) as h:
                    warnings = [l for l in h.stderr().splitlines() if "warning" in l]
                if prefix == "upl":
                    self.assertEqual(len(warnings), 1, h.stderr())
                    self.assertIn("holds files named with this Prefix (upl) by another counter: upl1-a.txt", warnings[0])
                else:
                    self.assertEqual(warnings, [])
            self.assertEqual(sorted(os.listdir(shared)), ["upl1-a.txt", "upl2-b.txt"])
        finally:
            first.remove()
            for s in others.values():
                s.remove()

    def test_version(self):
        r = subprocess.run([hostlib.HOST_BIN, "--version"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(hostlib.VERSION, r"^\d+\.\d+")
        self.assertEqual(r.stdout.decode(), "brimly-host %s\n" % hostlib.VERSION)


if __name__ == "__main__":
    unittest.main(verbosity=2)
