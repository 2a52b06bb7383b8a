#include "install_layout.h"

#include <unistd.h>

#include <cstdlib>

namespace {

// The directory of the running binary without links, or "" when the system
// does not tell.
std::string ProgramDirectory() {
    char* exe = realpath("/proc/self/exe", nullptr);
    if (!exe) return "";
    std::string path = exe;
    free(exe);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// True when the binary lies in a directory named bin (the layout of cmake
// --install and of the package); prefix is then the directory above it,
// with a trailing slash.
bool InstallPrefix(std::string& prefix) {
    std::string dir = ProgramDirectory();
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir.compare(slash + 1, std::string::npos, "bin") != 0) return false;
    prefix = dir.substr(0, slash + 1);
    return true;
}

}  // namespace

std::string DefaultLibrary() {
    std::string prefix;
    return InstallPrefix(prefix) ? prefix + BRIMLY_INSTALLED_LIBRARY : BRIMLY_BUILD_LIBRARY;
}

std::string DefaultDocroot() {
    std::string prefix;
    return InstallPrefix(prefix) ? prefix + BRIMLY_INSTALLED_DOCROOT : BRIMLY_SOURCE_DOCROOT;
}

std::string CheckTool() {
    std::string dir = ProgramDirectory();
    std::string beside = dir + "/brimly-check";
    return !dir.empty() && access(beside.c_str(), F_OK) == 0 ? beside : BRIMLY_BUILD_CHECK_TOOL;
}
