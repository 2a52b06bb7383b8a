// Windows paths on Windows: the machine's own drives, or drives below the
// prefix directory when BRIMLY_PREFIX names one.
#include "platform/paths.h"

#include <cstring>

#include "platform/lasterror.h"
#include "platform/win32/win32_paths.h"
#include "text.h"

namespace {

// 1 when c is an ASCII letter.
int IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int IsSeparator(char c) { return c == '\\' || c == '/'; }

// Appends n bytes of src to out with every '/' turned into a backslash.
// Returns 1, or 0 when the result does not fit.
int AppendWithBackslashes(char* out, size_t size, const char* src, size_t n) {
    size_t used = strnlen(out, size);
    if (n >= size - used) return 0;
    for (size_t i = 0; i < n; ++i) out[used + i] = src[i] == '/' ? '\\' : src[i];
    out[used + n] = '\0';
    return 1;
}

// The prefix directory from BRIMLY_PREFIX, with backslashes and without a
// trailing separator. Returns its length; 0 when unset, empty or too long.
size_t ReadPrefix(char* prefix, size_t size) {
    DWORD n = GetEnvironmentVariableA("BRIMLY_PREFIX", prefix, static_cast<DWORD>(size));
    if (n == 0 || n >= size) return 0;
    for (DWORD i = 0; i < n; ++i) {
        if (prefix[i] == '/') prefix[i] = '\\';
    }
    while (n > 1 && prefix[n - 1] == '\\') prefix[--n] = '\0';
    return n;
}

// 1 when path (either separator) begins with prefix (backslashes) ignoring
// ASCII case, followed by a separator or its end.
int LiesBelow(const char* path, const char* prefix, size_t prefixLen) {
    for (size_t i = 0; i < prefixLen; ++i) {
        char a = path[i] == '/' ? '\\' : path[i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b || a == '\0') return 0;
    }
    return path[prefixLen] == '\0' || IsSeparator(path[prefixLen]);
}

int Fail(char* out, DWORD error) {
    out[0] = '\0';
    SetLastError(error);
    return 0;
}

}  // namespace

// Maps windowsPath to the path the file calls use; 1, or 0 with the last error set.
int MapWindowsPath(const char* windowsPath, char* out, size_t size) {
    if (windowsPath == nullptr || out == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    out[0] = '\0';
    if (windowsPath[0] == '\0') return Fail(out, ERROR_PATH_NOT_FOUND);

    char prefix[MAPPED_PATH_SIZE];
    size_t prefixLen = ReadPrefix(prefix, sizeof prefix);
    if (prefixLen == 0 || LiesBelow(windowsPath, prefix, prefixLen)) {
        if (!AppendWithBackslashes(out, size, windowsPath, strlen(windowsPath))) {
            return Fail(out, ERROR_FILENAME_EXCED_RANGE);
        }
        return 1;
    }

    // A network path (\\server\share) names no drive below the prefix.
    if (IsSeparator(windowsPath[0]) && IsSeparator(windowsPath[1])) return Fail(out, ERROR_PATH_NOT_FOUND);
    const char* rest = windowsPath;
    char drive = 0;
    if (IsDriveLetter(windowsPath[0]) && windowsPath[1] == ':') {
        drive = windowsPath[0];
        if (drive >= 'A' && drive <= 'Z') drive = static_cast<char>(drive + ('a' - 'A'));
        rest = windowsPath + 2;
    } else if (IsSeparator(windowsPath[0])) {
        drive = 'c';
    }
    if (drive != 0) {
        if (!TextFormat(out, size, "%s\\drive_%c", prefix, drive)) return Fail(out, ERROR_FILENAME_EXCED_RANGE);
        DWORD attributes = GetFileAttributesA(out);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return Fail(out, ERROR_PATH_NOT_FOUND);
        }
        // "c:x" is relative to the drive's current directory, its root here.
        if (!IsSeparator(rest[0]) && !AppendWithBackslashes(out, size, "\\", 1)) {
            return Fail(out, ERROR_FILENAME_EXCED_RANGE);
        }
    }
    if (!AppendWithBackslashes(out, size, rest, strlen(rest))) return Fail(out, ERROR_FILENAME_EXCED_RANGE);
    return 1;
}


// Writes the full path of windowsPath, as the system names it, into out
// (MAPPED_PATH_SIZE bytes): mapped, made absolute with "." and ".."
// resolved, the directory with its long names when it exists, all in
// upper case as the file system compares names. Returns 1, or 0.
static int ComparablePath(const char* windowsPath, char* out) {
    char mapped[MAPPED_PATH_SIZE];
    char full[MAPPED_PATH_SIZE];
    char* name = nullptr;
    if (windowsPath == nullptr || !MapWindowsPath(windowsPath, mapped, sizeof mapped)) return 0;
    DWORD n = GetFullPathNameA(mapped, sizeof full, full, &name);
    if (n == 0 || n >= sizeof full) return 0;
    char* slash = strrchr(full, '\\');
    if (slash != nullptr) {
        char dir[MAPPED_PATH_SIZE];
        TextCopyBytes(dir, sizeof dir, full, static_cast<size_t>(slash - full) + 1);
        char longDir[MAPPED_PATH_SIZE];
        DWORD m = GetLongPathNameA(dir, longDir, sizeof longDir);
        if (m > 0 && m < sizeof longDir) {
            char rest[MAPPED_PATH_SIZE];
            TextCopy(rest, sizeof rest, slash + 1);
            if (!TextFormat(full, sizeof full, "%s%s%s", longDir, longDir[m - 1] == '\\' ? "" : "\\", rest)) return 0;
        }
    }
    TextCopy(out, MAPPED_PATH_SIZE, full);
    CharUpperBuffA(out, static_cast<DWORD>(strlen(out)));
    return 1;
}

// The last component of a Windows path: behind its last separator of
// either kind, or behind a leading drive and colon.
static const char* LastComponent(const char* windowsPath) {
    const char* name = windowsPath;
    if (IsDriveLetter(name[0]) && name[1] == ':') name += 2;
    for (const char* p = name; *p != '\0'; ++p) {
        if (IsSeparator(*p)) name = p + 1;
    }
    return name;
}

// 1 when a and b name the same file on this system. Two paths whose last
// components differ in more than case never do (a short name of an
// existing file meets the existence test instead), so only those that do
// not have their directories resolved.
int IsSameFilePath(const char* a, const char* b) {
    char fullA[MAPPED_PATH_SIZE];
    char fullB[MAPPED_PATH_SIZE];
    if (a == nullptr || b == nullptr) return 0;
    char nameA[MAPPED_PATH_SIZE];
    char nameB[MAPPED_PATH_SIZE];
    TextCopy(nameA, sizeof nameA, LastComponent(a));
    TextCopy(nameB, sizeof nameB, LastComponent(b));
    CharUpperBuffA(nameA, static_cast<DWORD>(strlen(nameA)));
    CharUpperBuffA(nameB, static_cast<DWORD>(strlen(nameB)));
    if (strcmp(nameA, nameB) != 0) return 0;
    return ComparablePath(a, fullA) && ComparablePath(b, fullB) && strcmp(fullA, fullB) == 0;
}
