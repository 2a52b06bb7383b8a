// The last-component check of every file creation, for both platforms.
#include "platform/common/create_name.h"

#include <cstring>

#include "platform/lasterror.h"

// 1 when the last component of windowsPath may name a new file.
int CheckCreateName(const char* windowsPath) {
    const char* name = windowsPath;
    if (((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) && name[1] == ':') name += 2;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
        if (*p < 32 || strchr("<>:\"|?*", *p) != nullptr) {
            SetLastError(ERROR_INVALID_NAME);
            return 0;
        }
    }
    return 1;
}
