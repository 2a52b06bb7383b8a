// Windows paths on Windows: the machine's own drives, or drives below the
// prefix directory when BRIMLY_PREFIX names one.
#include "platform/paths.h"

#include <cstring>

#include "platform/common/windows_path.h"
#include "platform/lasterror.h"
#include "platform/win32/win32_paths.h"
#include "text.h"

namespace {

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
        if (a == '\0' || TextFoldAscii(a) != TextFoldAscii(prefix[i])) return 0;
    }
    return path[prefixLen] == '\0' || IsPathSeparator(path[prefixLen]);
}

// 1 when path names a directory: a drive's directory must be one.
int IsDirectory(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int MapWindowsPath(const char* windowsPath, char* out, size_t size) {
    if (windowsPath == nullptr || out == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char prefix[MAPPED_PATH_SIZE];
    size_t prefixLen = ReadPrefix(prefix, sizeof prefix);
    // Without a prefix, or for a path that already lies below it, the
    // drives are the machine's own.
    int asItStands = prefixLen == 0 || LiesBelow(windowsPath, prefix, prefixLen);
    DWORD error = MapWindowsPathBelow(windowsPath, asItStands ? nullptr : prefix, '\\', IsDirectory, out, size);
    if (error != 0) SetLastError(error);
    return error == 0;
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

// Two paths whose last components differ in more than case never name the
// same file (a short name of an existing file meets the existence test
// instead), so only those that do not have their directories resolved.
int IsSameFilePath(const char* a, const char* b) {
    char fullA[MAPPED_PATH_SIZE];
    char fullB[MAPPED_PATH_SIZE];
    if (a == nullptr || b == nullptr) return 0;
    char nameA[MAPPED_PATH_SIZE];
    char nameB[MAPPED_PATH_SIZE];
    TextCopy(nameA, sizeof nameA, WindowsFileName(a).ptr);
    TextCopy(nameB, sizeof nameB, WindowsFileName(b).ptr);
    CharUpperBuffA(nameA, static_cast<DWORD>(strlen(nameA)));
    CharUpperBuffA(nameB, static_cast<DWORD>(strlen(nameB)));
    if (strcmp(nameA, nameB) != 0) return 0;
    return ComparablePath(a, fullA) && ComparablePath(b, fullB) && strcmp(fullA, fullB) == 0;
}

// Read from the file's own directory entry, as GetShortPathNameA reads
// the last component's: the parents are never looked up by short name,
// where Wine's hashed short names of similar directories can meet.
int GetShortFileName(const char* windowsPath, char* name, size_t size) {
    char mapped[MAPPED_PATH_SIZE];
    WIN32_FIND_DATAA entry;
    if (windowsPath == nullptr || name == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!MapWindowsPath(windowsPath, mapped, sizeof mapped)) return -1;
    HANDLE found = FindFirstFileA(mapped, &entry);
    if (found == INVALID_HANDLE_VALUE) return -1;
    FindClose(found);
    // No short name of its own: the name is one already.
    const char* shortName = entry.cAlternateFileName[0] != '\0' ? entry.cAlternateFileName : entry.cFileName;
    if (!TextCopy(name, size, shortName)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    return 1;
}
