/*
 * Sorts a path by its first one or two characters, and from that builds the path below the
 * directory that stands for the drives. The mapping writes piece by piece into the caller's buffer
 * and tests for a cut after the drive directory and again after the rest, so a path that is too
 * long ends as an error with an empty result.
 */
#include "platform/common/windows_path.h"

#include <cstring>

#include "platform/lasterror.h"

WindowsPath ParseWindowsPath(const char* path) {
    // An empty path stays relative with an empty rest; path must not be NULL, since its length is
    // taken here.
    WindowsPath parsed = {WINDOWS_PATH_RELATIVE, 0, TextView{path, strlen(path)}};
    if (HasDriveLetter(path)) {
        parsed.kind = WINDOWS_PATH_DRIVE;
        parsed.drive = static_cast<char>(TextFoldAscii(path[0]));
        parsed.rest = TextView{path + 2, parsed.rest.len - 2};
    } else if (IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
        parsed.kind = WINDOWS_PATH_NETWORK;
    } else if (IsPathSeparator(path[0])) {
        parsed.kind = WINDOWS_PATH_ROOTED;
        parsed.drive = 'c';
    }
    return parsed;
}

TextView WindowsFileName(const char* path) {
    // Skipping the drive first makes "c:x" give "x", though no separator stands before it.
    const char* name = HasDriveLetter(path) ? path + 2 : path;
    for (const char* p = name; *p != '\0'; ++p) {
        if (IsPathSeparator(*p)) name = p + 1;
    }
    return TextView{name, strlen(name)};
}

// Appends the n bytes of path with each separator, '\\' or '/', written as
// separator, as many as fit: the runs between separators go in whole.
static void AppendWithSeparator(TextAccum* acc, const char* path, size_t n, char separator) {
    const char* end = path + n;
    // Separators in a row are each kept, with an empty run between them: "a\/b" with '/' becomes
    // "a//b".
    for (const char* p = path; p < end && !acc->cut;) {
        const char* q = p;
        while (q < end && !IsPathSeparator(*q)) ++q;
        TextAccumAppend(acc, p, static_cast<size_t>(q - p));
        if (q == end) break;
        TextAccumAppend(acc, &separator, 1);
        p = q + 1;
    }
}

DWORD MapWindowsPathBelow(const char* windowsPath, const char* prefix, char separator,
                          int (*driveExists)(const char* directory), char* out, size_t size) {
    WindowsPath parsed = ParseWindowsPath(windowsPath);
    DWORD error = 0;
    TextAccum acc;

    TextAccumStart(&acc, out, size);
    if (windowsPath[0] == '\0') error = ERROR_PATH_NOT_FOUND;
    // Calling the path relative clears the drive and the network kind, so "c:\x" and
    // "\\server\share" pass whole; the error for an empty path stands.
    if (prefix == nullptr) parsed = WindowsPath{WINDOWS_PATH_RELATIVE, 0, TextView{windowsPath, strlen(windowsPath)}};
    if (parsed.kind == WINDOWS_PATH_NETWORK) error = ERROR_PATH_NOT_FOUND;
    if (error == 0 && parsed.drive != 0) {
        // In pieces, as the rest is, rather than formatted: every file
        // call of a request maps its path here.
        TextAccumAppendText(&acc, prefix);
        TextAccumAppend(&acc, &separator, 1);
        TextAccumAppend(&acc, TEXT_LIT("drive_"));
        TextAccumAppend(&acc, &parsed.drive, 1);
        if (acc.cut) error = ERROR_FILENAME_EXCED_RANGE;
        else if (driveExists != nullptr && !driveExists(out)) error = ERROR_PATH_NOT_FOUND;
        // "C:a\b" below "/p" with '/' needs this separator to become "/p/drive_c/a/b"; "c:\a"
        // brings its own.
        if (parsed.kind == WINDOWS_PATH_DRIVE && (parsed.rest.len == 0 || !IsPathSeparator(parsed.rest.ptr[0]))) {
            TextAccumAppend(&acc, &separator, 1);
        }
    }
    if (error == 0) {
        AppendWithSeparator(&acc, parsed.rest.ptr, parsed.rest.len, separator);
        if (acc.cut) error = ERROR_FILENAME_EXCED_RANGE;
    }
    if (error != 0) TextAccumTruncate(&acc, 0);
    return error;
}
