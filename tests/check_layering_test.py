#!/usr/bin/env python3
"""check_layering.py over small trees: each include out of place fails the
check with a line that names the file, the line and why; each include in
place passes.

Usage: check_layering_test.py  (finds check_layering.py beside itself)
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent / "check_layering.py"

# A tree with two libraries (settings above platform), the shared headers,
# a host with a header of its own and a folder beside them.
TREE = {
    "CMakeLists.txt": "brimly_folder(platform)\nbrimly_folder(settings platform)\n",
    "include/isapi.h": '#include "wintypes.h"\n',
    "include/wintypes.h": "",
    "include/text.h": "",
    "src/platform/files.h": "",
    "src/platform/files.cpp": '#include "platform/files.h"\n#include "text.h"\n',
    "src/settings/settings.h": '#include "isapi.h"\n',
    "src/settings/settings.cpp": '#include "settings/settings.h"\n#include "platform/files.h"\n',
    "host/options.h": "#include <string>\n",
    "host/main.cpp": '#include "options.h"\n#include "isapi.h"\n',
    "host/tests/options_test.cpp": '#include "options.h"\n',
    "check/tool.h": "",
}


def run_check(changes):
    """Runs the check over TREE with changes ({path: line appended}); gives
    (exit status, output)."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="brimly-layering-"))
    try:
        for name, text in TREE.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text + changes.get(name, ""))
        r = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout
    finally:
        shutil.rmtree(root, ignore_errors=True)


class Layering(unittest.TestCase):
    def test_the_tree_as_it_is_passes(self):
        status, out = run_check({})
        self.assertEqual(status, 0, out)
        self.assertIn("layering: 7 files, 0 includes out of place", out)

    def test_each_include_out_of_place_is_named(self):
        src_into_host = "host/ includes nothing of src/"
        # (case, file, the include added as its third line, the fault's text or None when in place)
        rows = [
            ("a header beside it", "host/main.cpp", '#include "options.h"', None),
            ("wintypes.h in angle brackets", "host/main.cpp", "#include <wintypes.h>", None),
            ("a system header", "host/main.cpp", "#include <vector>", None),
            ("a host header from a subfolder", "host/tests/options_test.cpp", '#include "../options.h"', None),
            ("a src/ header by its folder", "host/main.cpp", '#include "settings/settings.h"', src_into_host),
            ("a src/ header by a relative path", "host/main.cpp", '#include "../src/settings/settings.h"',
             src_into_host),
            ("a src/ header in angle brackets", "host/options.h", "#include <platform/files.h>", src_into_host),
            ("a src/ header from a host test", "host/tests/options_test.cpp", '#include "settings/settings.h"',
             src_into_host),
            ("another header of include/", "host/main.cpp", '#include "text.h"',
             "host/ may include only isapi.h and wintypes.h of include/"),
            ("a header of another folder", "host/main.cpp", '#include "../check/tool.h"',
             "host/ includes only from host/ and include/"),
            ("a header that is nowhere", "host/main.cpp", '#include "nowhere.h"',
             "no such header in host/ or include/"),
            ("a library above its own", "src/platform/files.cpp", '#include "settings/settings.h"',
             "platform may include only from platform and include/"),
        ]
        for case, name, include, fault in rows:
            with self.subTest(case=case):
                status, out = run_check({name: include + "\n"})
                if fault is None:
                    self.assertEqual(status, 0, out)
                    continue
                self.assertEqual(status, 1, out)
                header = include.split(None, 1)[1].strip('"<>')
                line = TREE[name].count("\n") + 1
                self.assertIn("%s:%d: %s: %s" % (name, line, header, fault), out)
                self.assertIn("1 includes out of place", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
