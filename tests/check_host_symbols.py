#!/usr/bin/env python3
"""Fails when brimly-host defines a function of the extension's libraries.

The host knows the extension only through include/isapi.h and loads it at
run time: no function of src/ may be linked into it. The extension's
functions are the global ones (nm type T) that its static libraries
define; the host's symbols are all it defines. The configuration check,
which does link those libraries, must show them (LoadSettings among
them), so that a comparison that finds nothing in the host can be trusted.

Usage: check_host_symbols.py HOST CHECK_TOOL LIBRARY.a...
"""
import subprocess
import sys

WITNESS = "_Z12LoadSettingsv"  # LoadSettings(), which every check of a mount calls


def defined(path, types=None):
    """The names of the symbols path defines (of those nm types only, when
    given); an archive gives those of all its members."""
    out = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and (types is None or fields[1] in types):
            names.add(fields[2])
    return names


def demangled(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip().splitlines()[-1])
        return 2
    host, tool, libraries = sys.argv[1], sys.argv[2], sys.argv[3:]
    extension = set()
    for library in libraries:
        extension |= defined(library, types="T")
    host_names, tool_names = defined(host), defined(tool)
    faults = []
    if WITNESS not in extension:
        faults.append(f"the extension's libraries define no {WITNESS}: not the libraries of this tree")
    if "main" not in host_names:
        faults.append(f"{host} defines no main: nm sees none of its symbols (stripped?)")
    if WITNESS not in tool_names:
        faults.append(f"{tool} defines no {WITNESS}: the comparison cannot see a linked library")
    leaked = sorted(extension & host_names)
    for name in demangled(leaked):
        faults.append(f"{host} defines the extension's {name}")
    for fault in faults:
        print(fault)
    print(f"host symbols: {len(host_names)} defined by the host, {len(extension)} functions of the extension, "
          f"{len(leaked)} in both")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
