#!/usr/bin/env python3
"""Fails when the extension reads or writes an INI key that is not a row of
src/settings/ini_keys.cpp, or the table holds a key nothing reads: the table
is what the configuration check names unknown keys against, so it must be
the very list the readers use.

Usage: check_ini_keys.py [SOURCE_DIR]  (default: the checkout this lies in)
"""
import pathlib
import re
import sys

# A profile call or the settings' ReadSetting with a literal section and key.
CALL = re.compile(r'\b(?:GetPrivateProfileStringA|WritePrivateProfileStringA|ReadSetting)\(\s*'
                  r'"([A-Za-z]+)"\s*,\s*"([A-Za-z]+)"')
ROW = re.compile(r'\{\s*"([A-Za-z]+)"\s*,\s*"([A-Za-z]+)"\s*,\s*[01]\s*\}')


def main(root):
    src = root / "src"
    table = set(ROW.findall((src / "settings" / "ini_keys.cpp").read_text()))
    used = {}
    for path in sorted(src.rglob("*.cpp")):
        if "platform" in path.relative_to(src).parts:
            continue  # the profile calls themselves
        for section, key in CALL.findall(path.read_text()):
            used.setdefault((section, key), str(path.relative_to(root)))
    faults = ["%s reads [%s] %s, which src/settings/ini_keys.cpp lacks" % (where, s, k)
              for (s, k), where in sorted(used.items()) if (s, k) not in table]
    faults += ["src/settings/ini_keys.cpp lists [%s] %s, which nothing reads" % sk
               for sk in sorted(table - set(used))]
    if not table:
        faults.append("no row found in src/settings/ini_keys.cpp")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    here = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    sys.exit(main(here))
