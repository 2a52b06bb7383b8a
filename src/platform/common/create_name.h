// The names a Windows file system refuses for a new file.
#pragma once

// 1 when the last component of windowsPath may name a new file as it
// stands on every platform: it holds no control character (bytes 1 to 31)
// and none of < > : " | ? *, does not end with a space or a period (which
// Windows would drop), and is no device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0 to COM9, LPT0 to LPT9, in any case, with or without an
// extension). Otherwise 0 with the last error ERROR_INVALID_NAME.
int CheckCreateName(const char* windowsPath);
