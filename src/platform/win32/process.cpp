// The executable test on the mapped path; WinExec is the system's own.
#include "platform/process.h"

#include "platform/paths.h"
#include "platform/win32/win32_paths.h"

#undef GetBinaryTypeA

// GetBinaryTypeA on the mapped path; FALSE when it cannot be mapped.
BOOL WINAPI PlatformGetBinaryTypeA(LPCSTR lpApplicationName, LPDWORD lpBinaryType) {
    char mapped[MAPPED_PATH_SIZE];
    if (lpApplicationName == nullptr || !MapWindowsPath(lpApplicationName, mapped, sizeof mapped)) return FALSE;
    return GetBinaryTypeA(mapped, lpBinaryType);
}
