// INI files through the Windows profile calls.
//
// Every read sees the file as it is at that moment: an edit by anyone is
// seen by the next call.
//
// GetPrivateProfileStringA: section and key names match ignoring ASCII case,
// white space around names and values is trimmed, lines beginning with ";"
// are comments, the first matching section and key win. The value (or the
// default when the file, section or key is missing) is copied into out, cut
// to size - 1 characters; a present key with an empty value gives "".
// Returns the number of characters copied.
//
// WritePrivateProfileStringA: creates the file, section and key as needed,
// replaces an existing value in place and keeps every other line byte for
// byte. The file is replaced atomically (a temporary file beside it, then a
// rename), so a crash or a full disk never leaves a truncated file; a new
// value of the old one's length whose changed bytes lie in one disk sector
// (a counter going from 41 to 42) is written over the old bytes in place
// instead, which truncates and allocates nothing. A write never puts back
// what someone else wrote after it read the file: it writes in place only
// into the very file it read, and replaces only that file, found unchanged
// and open for writing by no one just before the rename (a file half
// rewritten in place keeps its other half); else it reads the file again
// and plans the write anew, and gives up after a few such rounds
// (ERROR_SHARING_VIOLATION). A result past the 4 MiB the reads take is
// refused (ERROR_NOT_ENOUGH_MEMORY). Returns TRUE on success; on failure
// the file is unchanged and GetLastError tells why.
#pragma once

#include "wintypes.h"

#ifndef _WIN32
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
#else
// The system's profile calls on the mapped path: Windows' own rules for
// names, comments and white space, and its own way of rewriting the file.
// A path that cannot be mapped reads like a missing file (the default, cut
// to nSize - 1 characters) and fails a write.
DWORD WINAPI PlatformGetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                              LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
BOOL WINAPI PlatformWritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
#define GetPrivateProfileStringA PlatformGetPrivateProfileStringA
#define WritePrivateProfileStringA PlatformWritePrivateProfileStringA
#endif

enum {
    PROFILE_FILE_READABLE = 1,    // the file exists and can be read whole
    PROFILE_FILE_MISSING = 0,     // there is no such file: every key has its default
    PROFILE_FILE_UNREADABLE = -1  // it exists but cannot be read whole
};

// Whether the INI file at lpFileName can be read by the profile calls:
// PROFILE_FILE_READABLE; PROFILE_FILE_MISSING when neither the file nor its
// directory exists; or PROFILE_FILE_UNREADABLE, with the last error set,
// for a file that cannot be opened or read to its end, is no file, or is
// larger than 4 MiB. The profile calls read an unreadable file as a missing
// one, so a caller for whom the defaults are no answer asks here first.
int CheckProfileFile(LPCSTR lpFileName);

// Reads that belong together, such as the settings of one request: from
// BeginProfileBatch to EndProfileBatch, the profile reads of this thread
// take each INI file as its first read in the batch found it, as one read
// of the whole file would, instead of looking at the file again for every
// key. A write ends the batch's view of the file it writes. Batches do not
// nest.
void BeginProfileBatch(void);
void EndProfileBatch(void);
