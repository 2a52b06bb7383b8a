#include "platform/common/windows_path.h"

#include <cstring>

#include "platform/lasterror.h"

WindowsPath ParseWindowsPath(const char* path) {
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
    const char* name = HasDriveLetter(path) ? path + 2 : path;
    for (const char* p = name; *p != '\0'; ++p) {
        if (IsPathSeparator(*p)) name = p + 1;
    }
    return TextView{name, strlen(name)};
}

// The unit of a byte of a path written with slashes: a backslash as '/'.
static size_t SlashUnit(unsigned char c, char* unit) {
    unit[0] = c == '\\' ? '/' : static_cast<char>(c);
    return 1;
}

// The unit of a byte of a path written with backslashes: a slash as '\'.
static size_t BackslashUnit(unsigned char c, char* unit) {
    unit[0] = c == '/' ? '\\' : static_cast<char>(c);
    return 1;
}

DWORD MapWindowsPathBelow(const char* windowsPath, const char* prefix, char separator,
                          int (*driveExists)(const char* directory), char* out, size_t size) {
    TextByteMap separators = separator == '/' ? SlashUnit : BackslashUnit;
    WindowsPath parsed = ParseWindowsPath(windowsPath);
    DWORD error = 0;
    TextAccum acc;

    TextAccumStart(&acc, out, size);
    if (windowsPath[0] == '\0') error = ERROR_PATH_NOT_FOUND;
    if (prefix == nullptr) parsed = WindowsPath{WINDOWS_PATH_RELATIVE, 0, TextView{windowsPath, strlen(windowsPath)}};
    if (parsed.kind == WINDOWS_PATH_NETWORK) error = ERROR_PATH_NOT_FOUND;
    if (error == 0 && parsed.drive != 0) {
        TextAccumFormat(&acc, "%s%cdrive_%c", prefix, separator, parsed.drive);
        if (acc.cut) error = ERROR_FILENAME_EXCED_RANGE;
        else if (driveExists != nullptr && !driveExists(out)) error = ERROR_PATH_NOT_FOUND;
        if (parsed.kind == WINDOWS_PATH_DRIVE && (parsed.rest.len == 0 || !IsPathSeparator(parsed.rest.ptr[0]))) {
            TextAccumAppend(&acc, &separator, 1);
        }
    }
    if (error == 0) {
        TextAccumAppendMapped(&acc, parsed.rest.ptr, parsed.rest.len, separators);
        if (acc.cut) error = ERROR_FILENAME_EXCED_RANGE;
    }
    if (error != 0) TextAccumTruncate(&acc, 0);
    return error;
}
