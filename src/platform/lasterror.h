// The system's last error code, per thread, in Windows numbering.
#pragma once

#include "wintypes.h"

#ifndef _WIN32
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DRIVE 15
#define ERROR_WRITE_PROTECT 19
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_NAME 123
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_DIRECTORY 267
#define WAIT_TIMEOUT 258
#define ERROR_IO_DEVICE 1117
#define ERROR_CANT_RESOLVE_FILENAME 1921
#define ERROR_TIMEOUT 1460
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOTCONN 10057

// The calling thread's last error, and setting it.
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
#endif

// The cause of a failed server callback such as ReadClient, as a Windows
// code. A Windows server sets the thread's last error; a server on this
// system reports the cause through errno, which is mapped here.
DWORD GetServerCallError(void);

// Sets the last error from an errno value, mapped to the Windows code an
// administrator would look up (ENOENT 2, ENOTDIR 3, EACCES 5, ENOSPC 112, ...);
// an errno value without a mapping gives ERROR_GEN_FAILURE.
void SetLastErrorFromErrno(int err);
