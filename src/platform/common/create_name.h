// The names a Windows file system refuses for a new file.
#pragma once

// 1 when the last component of windowsPath may name a new file: it holds no
// control character (bytes 1 to 31) and none of < > : " | ? *. Otherwise 0
// with the last error ERROR_INVALID_NAME.
int CheckCreateName(const char* windowsPath);
