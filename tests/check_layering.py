#!/usr/bin/env python3
"""Fails when a file under src/ includes a header its folder's library may not use.

The folders and what each links come from the brimly_folder lines of the
top-level CMakeLists.txt; a folder may include its own headers and those of
every library it links, directly or through another. A header without a
folder must be one of include/, which every folder may use. Inside
platform/, posix/ and win32/ are the two systems' own: neither includes
the other's, and common/ includes neither.

Files under host/ (brimly-host) know the extension only as a web server
does: of its headers they may include include/isapi.h and
include/wintypes.h, and nothing of src/ nor any other folder.

Usage: check_layering.py [SOURCE_DIR]  (default: the checkout this lies in)
"""
import pathlib
import re
import sys

FOLDER_LINE = re.compile(r"^\s*brimly_folder\(\s*([A-Za-z_]+)((?:\s+[A-Za-z_]+)*)\s*\)", re.M)
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANY_INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SYSTEMS = ("posix", "win32")
SOURCES = (".cpp", ".h", ".hpp")
HOST_MAY_INCLUDE = ("isapi.h", "wintypes.h")


def allowed_folders(cmake_text):
    """Each folder mapped to the folders it may include from, itself included."""
    links = {m.group(1): m.group(2).split() for m in FOLDER_LINE.finditer(cmake_text)}
    allowed = {}
    for folder in links:
        seen, todo = {folder}, list(links[folder])
        while todo:
            below = todo.pop()
            if below not in seen:
                seen.add(below)
                todo.extend(links.get(below, []))
        allowed[folder] = seen
    return allowed


def platform_part(parts):
    """'posix', 'win32', 'common' or '' for a path within platform/, as parts."""
    return parts[1] if len(parts) > 2 and parts[0] == "platform" else ""


def within(path, folder):
    return path == folder or folder in path.parents


def src_faults(root):
    """(files read, faults) for src/."""
    allowed = allowed_folders((root / "CMakeLists.txt").read_text())
    if not allowed:
        return 0, ["layering: no brimly_folder lines in CMakeLists.txt"]
    shared = {p.name for p in (root / "include").iterdir() if p.is_file()}
    faults, files = [], 0
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        files += 1
        own = path.relative_to(root / "src").parts
        folder = own[0]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE_LINE.match(line)
            if not m:
                continue
            header = m.group(1)
            parts = tuple(header.split("/"))
            where = f"src/{'/'.join(own)}:{number}: {header}"
            if len(parts) == 1:
                if header not in shared:
                    faults.append(f"{where}: no such header in include/")
            elif folder not in allowed:
                faults.append(f"{where}: src/{folder} is no library of CMakeLists.txt")
            elif parts[0] not in allowed[folder]:
                faults.append(f"{where}: {folder} may include only from "
                              f"{', '.join(sorted(allowed[folder]))} and include/")
            else:
                mine, theirs = platform_part(own), platform_part(parts)
                if theirs in SYSTEMS and mine != theirs:
                    faults.append(f"{where}: only platform/{theirs} includes from platform/{theirs}")
    return files, faults


def host_faults(root):
    """(files read, faults) for host/. Each include is looked for where a
    compiler could find it (beside the file for a quoted one, then host/ and
    include/, the host's include directories) and then in src/, so that an
    include that would reach into the extension is named as such."""
    host, include, src = (root / d for d in ("host", "include", "src"))
    faults, files = [], 0
    for path in sorted(host.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        files += 1
        own = path.relative_to(root)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = ANY_INCLUDE_LINE.match(line)
            if not m:
                continue
            quoted, header = m.group(1) == '"', m.group(2)
            where = f"{own}:{number}: {header}"
            bases = ([path.parent] if quoted else []) + [host, include, src]
            found = next((b / header for b in bases if (b / header).is_file()), None)
            if found is None:
                if quoted:
                    faults.append(f"{where}: no such header in host/ or include/")
                continue
            found = found.resolve()
            if within(found, host.resolve()):
                continue
            if found.parent == include.resolve():
                if found.name not in HOST_MAY_INCLUDE:
                    faults.append(f"{where}: host/ may include only {' and '.join(HOST_MAY_INCLUDE)} of include/")
            elif within(found, src.resolve()):
                faults.append(f"{where}: host/ includes nothing of src/")
            else:
                faults.append(f"{where}: host/ includes only from host/ and include/")
    return files, faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
    files, faults = 0, []
    for name, check in (("src", src_faults), ("host", host_faults)):
        read, found = check(root)
        if read == 0 and not found:
            found = [f"layering: no source files under {root / name}"]
        files += read
        faults += found
    for fault in faults:
        print(fault)
    print(f"layering: {files} files, {len(faults)} includes out of place")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
