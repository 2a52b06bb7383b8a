// The test prefix on Windows: a fresh directory below the system's
// temporary directory, so the drive letters of the extension's paths map
// below it.
#include "support/test_prefix.h"

#include <cstdlib>
#include <filesystem>

#include "support/test_prefix_system.h"
#include "wintypes.h"

std::string MakeTestDirectory() {
    static unsigned sequence = 0;
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n >= sizeof temp) abort();
    for (;;) {
        std::string dir = std::string(temp) + "brimly-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(++sequence);
        if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) abort();
    }
}

// Read-only files cannot be deleted on Windows.
void MakeRemovable(const std::string& root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        SetFileAttributesA(it->path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

const char kTextLineEnd[] = "\r\n";

std::string TextModeBytes(const std::string& text) {
    std::string bytes;
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

bool FileExists(const std::string& hostPath) { return GetFileAttributesA(hostPath.c_str()) != INVALID_FILE_ATTRIBUTES; }
