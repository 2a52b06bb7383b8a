// The Windows directory and the mapping of Windows paths below the prefix.
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/common/windows_path.h"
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

// 1 when path names a directory: a drive's directory must be one.
int IsDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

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
    // A POSIX absolute path is the host's own; one that begins "/\\" is a
    // network path all the same.
    const char* prefix = windowsPath[0] == '/' && windowsPath[1] != '\\' ? nullptr : PlatformPrefix();
    DWORD error = MapWindowsPathBelow(windowsPath, prefix, '/', checkDrive ? IsDirectory : nullptr, out, size);
    if (error != 0) SetLastError(error);
    return error == 0;
}

int MapWindowsPath(const char* windowsPath, char* out, size_t size) { return MapPath(windowsPath, out, size, 1); }

int MapWindowsPathUnchecked(const char* windowsPath, char* out, size_t size) {
    return MapPath(windowsPath, out, size, 0);
}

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

// Two paths whose last components differ never name the same file,
// whatever their directories, so only paths with the same last component
// have their directories resolved.
int IsSameFilePath(const char* a, const char* b) {
    char hostA[HOST_PATH_SIZE + 1];
    char hostB[HOST_PATH_SIZE + 1];
    if (a == nullptr || b == nullptr || strcmp(WindowsFileName(a).ptr, WindowsFileName(b).ptr) != 0) return 0;
    return ResolvedHostPath(a, hostA, sizeof hostA) && ResolvedHostPath(b, hostB, sizeof hostB) &&
           strcmp(hostA, hostB) == 0;
}

// Names here have no second, short form.
int GetShortFileName(const char* windowsPath, char* name, size_t size) {
    (void)windowsPath;
    (void)name;
    (void)size;
    return 0;
}
