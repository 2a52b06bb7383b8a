/*
 * Creates a directory with its missing parents below the mapped path, and succeeds too when it
 * already exists.
 */
#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/posix/host_path.h"

int CreateFolder(const char* path) {
    char host[HOST_PATH_SIZE];
    struct stat st;
    if (!MapWindowsPath(path, host, sizeof host)) return 0;
    size_t len = strlen(host);
    while (len > 1 && host[len - 1] == '/') host[--len] = '\0';
    // Each parent in turn, from the root down; one that exists is passed.
    for (size_t i = 1; i <= len; ++i) {
        // For "/a/b" the cuts fall at 2 and at 4, the terminating zero, which makes the last
        // component.
        if (host[i] != '/' && host[i] != '\0') continue;
        char kept = host[i];
        host[i] = '\0';
        if (mkdir(host, 0777) != 0 && errno != EEXIST) {
            SetLastErrorForPath(errno, host);
            return 0;
        }
        host[i] = kept;
    }
    // EEXIST also comes for a plain file of that name, so this tells the two apart.
    if (stat(host, &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    return 1;
}
