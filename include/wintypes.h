// Base types of the Windows API that the extension's records and the
// platform layer are written in. A Win32 build takes them from the system
// headers; elsewhere they are defined here with the same sizes.
#pragma once

#ifdef _WIN32
// The base API only: no GDI, no min/max macros, no Winsock through
// windows.h (the sockets layer includes the Windows Sockets 1.1 header).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <windows.h>
#else
#include <cstdint>

typedef uint32_t DWORD;  // 32-bit unsigned on every platform
typedef int BOOL;
typedef uint16_t WORD;
typedef unsigned char BYTE;
typedef unsigned int UINT;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#endif
