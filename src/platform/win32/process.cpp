// The executable test on the mapped path; WinExec is the system's own.
#include "platform/process.h"

#include "platform/paths.h"
#include "platform/win32/win32_paths.h"

#undef GetBinaryTypeA

// A path that cannot be mapped is no program.
BOOL WINAPI PlatformGetBinaryTypeA(LPCSTR lpApplicationName, LPDWORD lpBinaryType) {
    char mapped[MAPPED_PATH_SIZE];
    if (lpApplicationName == nullptr || !MapWindowsPath(lpApplicationName, mapped, sizeof mapped)) return FALSE;
    return GetBinaryTypeA(mapped, lpBinaryType);
}
