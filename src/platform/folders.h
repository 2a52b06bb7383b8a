// Folders named by Windows paths.
#pragma once

// Makes the folder at path (a Windows path, mapped as every file path),
// and any of its parents that is missing, with the system's default
// rights. Returns 1 when path names a folder afterwards (also one that was
// there), or 0 with the last error set.
int CreateFolder(const char* path);
