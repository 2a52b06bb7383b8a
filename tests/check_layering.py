#!/usr/bin/env python3
"""Fails when a file under src/ includes a header its folder's library may not use.

The folders and what each links come from the brimly_folder lines of the
top-level CMakeLists.txt; a folder may include its own headers and those of
every library it links, directly or through another. A header without a
folder must be one of include/, which every folder may use. Inside
platform/, posix/ and win32/ are the two systems' own: neither includes
the other's, and common/ includes neither.

Usage: check_layering.py [SOURCE_DIR]  (default: the checkout this lies in)
"""
import pathlib
import re
import sys

FOLDER_LINE = re.compile(r"^\s*brimly_folder\(\s*([A-Za-z_]+)((?:\s+[A-Za-z_]+)*)\s*\)", re.M)
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEMS = ("posix", "win32")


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


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
    allowed = allowed_folders((root / "CMakeLists.txt").read_text())
    if not allowed:
        print("layering: no brimly_folder lines in CMakeLists.txt")
        return 1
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
    if files == 0:
        print(f"layering: no source files under {root / 'src'}")
        return 1
    for fault in faults:
        print(fault)
    print(f"layering: {files} files, {len(faults)} includes out of place")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
