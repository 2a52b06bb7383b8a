// The test prefix on Windows: a fresh directory below the system's
// temporary directory, named in BRIMLY_PREFIX, so the drive letters of the
// extension's paths map below it.
#include "support/test_prefix.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/win32/posix_env.h"
#include "wintypes.h"

TestPrefix::TestPrefix() {
    static unsigned sequence = 0;
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n >= sizeof temp) abort();
    for (;;) {
        std::string dir = std::string(temp) + "brimly-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(++sequence);
        if (CreateDirectoryA(dir.c_str(), nullptr)) {
            root = dir;
            break;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) abort();
    }
    std::filesystem::create_directories(root + "/drive_c/windows");
    std::filesystem::create_directories(root + "/drive_c/temp");
    setenv("BRIMLY_PREFIX", root.c_str(), 1);
}

TestPrefix::~TestPrefix() {
    unsetenv("BRIMLY_PREFIX");
    std::error_code ec;
    // Read-only files (tests make some) cannot be deleted on Windows.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        SetFileAttributesA(it->path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(root, ec);
}

std::string TestPrefix::Host(const std::string& relative) const { return root + "/" + relative; }

void TestPrefix::WriteIni(const std::string& text) const { WriteFileBytes(IniPath(), text); }

std::string ReadFileBytes(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& hostPath, const std::string& bytes) {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
