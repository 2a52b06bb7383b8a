// The operating system's version from the running kernel.
//
// The kernel release "6.1.0-18-amd64" gives major 6, minor 1 and build 0
// (its first three numbers; a missing number is 0). The platform id is
// VER_PLATFORM_WIN32_NT: this layer offers the NT-shaped interface, and no
// Windows value names Linux. szCSDVersion names the real system: sysname,
// release and version of uname, cut to 127 characters.
#include "platform/sysinfo.h"

#include <sys/utsname.h>

#include <cerrno>

#include "platform/lasterror.h"
#include "text.h"

static_assert(sizeof(OSVERSIONINFOA) == 148, "the record has the layout callers pass in");

namespace {

// Reads the decimal number at *p (0 when none) and moves *p behind it and
// behind one following '.'. Numbers beyond 32 bits stop growing.
DWORD TakeVersionNumber(const char** p) {
    uint64_t value = 0;
    while (**p >= '0' && **p <= '9') {
        if (value <= 0xffffffffu) value = value * 10 + static_cast<uint64_t>(**p - '0');
        ++*p;
    }
    if (**p == '.') ++*p;
    return value > 0xffffffffu ? 0xffffffffu : static_cast<DWORD>(value);
}

}  // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    if (lpVersionInformation == nullptr || lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct utsname names;
    if (uname(&names) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    const char* release = names.release;
    lpVersionInformation->dwMajorVersion = TakeVersionNumber(&release);
    lpVersionInformation->dwMinorVersion = TakeVersionNumber(&release);
    lpVersionInformation->dwBuildNumber = TakeVersionNumber(&release);
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    TextFormat(lpVersionInformation->szCSDVersion, sizeof lpVersionInformation->szCSDVersion, "%s %s %s", names.sysname,
               names.release, names.version);
    return TRUE;
}
