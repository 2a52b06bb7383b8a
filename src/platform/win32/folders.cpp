/*
 * Creates a folder and its missing parents, level by level along the mapped path.
 */
#include "platform/folders.h"

#include <windows.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/win32/win32_paths.h"

int CreateFolder(const char* path) {
    char mapped[MAPPED_PATH_SIZE];
    if (!MapWindowsPath(path, mapped, sizeof mapped)) return 0;
    size_t len = strlen(mapped);
    while (len > 3 && (mapped[len - 1] == '\\' || mapped[len - 1] == '/')) mapped[--len] = '\0';
    // Each parent in turn after the drive's root; one that exists is passed.
    for (size_t i = 3; i <= len; ++i) {
        // The terminating zero counts as a separator too, so the last folder is made as well:
        // C:\a\b gives C:\a, then C:\a\b.
        if (mapped[i] != '\\' && mapped[i] != '/' && mapped[i] != '\0') continue;
        char kept = mapped[i];
        mapped[i] = '\0';
        if (!CreateDirectoryA(mapped, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
        mapped[i] = kept;
    }
    // ERROR_ALREADY_EXISTS also comes from a plain file of that name, so the attributes must show
    // a directory.
    DWORD attributes = GetFileAttributesA(mapped);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    return 1;
}
