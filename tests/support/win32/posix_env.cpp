#include "support/win32/posix_env.h"

#include <string>

#include "wintypes.h"

int setenv(const char* name, const char* value, int overwrite) {
    if (name == nullptr || name[0] == '\0' || value == nullptr) return -1;
    if (!overwrite && getenv(name) != nullptr) return 0;
    // _putenv takes "NAME=" as a removal: an empty value has to go through
    // the system's call alone.
    if (value[0] != '\0' && _putenv((std::string(name) + "=" + value).c_str()) != 0) return -1;
    return SetEnvironmentVariableA(name, value) ? 0 : -1;
}

int unsetenv(const char* name) {
    if (name == nullptr || name[0] == '\0') return -1;
    _putenv((std::string(name) + "=").c_str());
    SetEnvironmentVariableA(name, nullptr);
    return 0;
}
