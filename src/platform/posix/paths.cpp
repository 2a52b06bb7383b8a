// The Windows directory and the mapping of Windows paths below the prefix.
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/posix/host_path.h"
#include "text.h"

namespace {

const char kWindowsDirectory[] = "C:\\windows";
const char kDefaultPrefix[] = "./var";

// The prefix directory of this call: BRIMLY_PREFIX, or ./var when unset or empty.
const char* PlatformPrefix(void) {
    const char* prefix = getenv("BRIMLY_PREFIX");
    return (prefix != nullptr && prefix[0] != '\0') ? prefix : kDefaultPrefix;
}

// 1 when c is an ASCII letter.
int IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends n bytes of src to out with every backslash turned into '/'.
// Returns 1, or 0 when the result does not fit.
int AppendWithSlashes(char* out, size_t size, const char* src, size_t n) {
    size_t used = strnlen(out, size);
    if (n >= size - used) return 0;
    for (size_t i = 0; i < n; ++i) out[used + i] = src[i] == '\\' ? '/' : src[i];
    out[used + n] = '\0';
    return 1;
}

}  // namespace

// Copies "C:\windows" into lpBuffer; returns its length or the size needed.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const UINT length = sizeof(kWindowsDirectory) - 1;
    if (lpBuffer == nullptr || uSize < length + 1) return length + 1;
    TextCopy(lpBuffer, uSize, kWindowsDirectory);
    return length;
}

// Maps windowsPath to its host path in out; 1, or 0 with the last error set.
// checkDrive 0 leaves out the test that the drive's directory exists.
static int MapPath(const char* windowsPath, char* out, size_t size, int checkDrive) {
    if (windowsPath == nullptr || out == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    out[0] = '\0';
    if (windowsPath[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    // A network path (\\server\share) names no drive of this platform.
    if ((windowsPath[0] == '\\' || windowsPath[0] == '/') && windowsPath[1] == '\\') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    const char* rest = windowsPath;
    char drive = 0;
    if (IsDriveLetter(windowsPath[0]) && windowsPath[1] == ':') {
        drive = windowsPath[0];
        if (drive >= 'A' && drive <= 'Z') drive = static_cast<char>(drive + ('a' - 'A'));
        rest = windowsPath + 2;
    } else if (windowsPath[0] == '\\') {
        drive = 'c';
    }
    if (drive != 0) {
        if (!TextFormat(out, size, "%s/drive_%c", PlatformPrefix(), drive)) {
            out[0] = '\0';
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        struct stat st;
        if (checkDrive && (stat(out, &st) != 0 || !S_ISDIR(st.st_mode))) {
            out[0] = '\0';
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        // "c:x" is relative to the drive's current directory, its root here.
        if (rest[0] != '\\' && rest[0] != '/' && !AppendWithSlashes(out, size, "/", 1)) {
            out[0] = '\0';
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
    }
    if (!AppendWithSlashes(out, size, rest, strlen(rest))) {
        out[0] = '\0';
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

int MapWindowsPath(const char* windowsPath, char* out, size_t size) { return MapPath(windowsPath, out, size, 1); }

int MapWindowsPathUnchecked(const char* windowsPath, char* out, size_t size) {
    return MapPath(windowsPath, out, size, 0);
}

// The last error for a failed open or delete of host.
void SetLastErrorForPath(int err, const char* host) {
    SetLastErrorFromErrno(err);
    if (err != ENOENT) return;
    const char* slash = strrchr(host, '/');
    if (slash == nullptr || slash == host) return;
    char parent[HOST_PATH_SIZE];
    TextCopyBytes(parent, sizeof parent, host, static_cast<size_t>(slash - host));
    struct stat st;
    if (stat(parent, &st) != 0) SetLastError(ERROR_PATH_NOT_FOUND);
}

// The last component of a Windows path: behind its last separator of
// either kind, or behind a leading drive and colon.
static const char* LastComponent(const char* windowsPath) {
    const char* name = windowsPath;
    if (IsDriveLetter(name[0]) && name[1] == ':') name += 2;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    return name;
}

// Writes the host path of windowsPath with its directory resolved (links,
// "." and "..", when the directory exists) into out. Returns 1, or 0 when
// it cannot be mapped.
static int ResolvedHostPath(const char* windowsPath, char* out, size_t size) {
    char host[HOST_PATH_SIZE];
    char dir[HOST_PATH_SIZE];
    if (windowsPath == nullptr || !MapWindowsPath(windowsPath, host, sizeof host)) return 0;
    const char* slash = strrchr(host, '/');
    const char* name = slash != nullptr ? slash + 1 : host;
    if (slash == nullptr) {
        TextCopy(dir, sizeof dir, ".");
    } else {
        TextCopyBytes(dir, sizeof dir, host, slash == host ? 1 : static_cast<size_t>(slash - host));
    }
    char resolved[PATH_MAX];
    const char* base = realpath(dir, resolved) != nullptr ? resolved : dir;
    return TextFormat(out, size, "%s%s%s", base, base[strlen(base) - 1] == '/' ? "" : "/", name);
}

// 1 when a and b name the same file here. Two paths whose last components
// differ never do, whatever their directories, so only paths with the same
// last component have their directories resolved.
int IsSameFilePath(const char* a, const char* b) {
    char hostA[HOST_PATH_SIZE + 1];
    char hostB[HOST_PATH_SIZE + 1];
    if (a == nullptr || b == nullptr || strcmp(LastComponent(a), LastComponent(b)) != 0) return 0;
    return ResolvedHostPath(a, hostA, sizeof hostA) && ResolvedHostPath(b, hostB, sizeof hostB) &&
           strcmp(hostA, hostB) == 0;
}
