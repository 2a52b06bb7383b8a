// The test prefix on POSIX systems: a fresh directory below /tmp.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_prefix.h"
#include "support/test_prefix_system.h"

std::string MakeTestDirectory() {
    char templ[] = "/tmp/brimly-test-XXXXXX";
    // mkdtemp overwrites the X's in place and returns templ itself, so the array must be writable
    // and the path is copied out on return.
    const char* dir = mkdtemp(templ);
    if (dir == nullptr) abort();
    return dir;
}

void MakeRemovable(const std::string& root) {
    std::error_code ec;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
}

const char kTextLineEnd[] = "\n";

std::string TextModeBytes(const std::string& text) { return text; }

bool FileExists(const std::string& hostPath) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(hostPath.c_str(), &st) == 0;
}
