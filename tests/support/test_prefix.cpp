#include "support/test_prefix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TestPrefix::TestPrefix() {
    char templ[] = "/tmp/brimly-test-XXXXXX";
    const char* dir = mkdtemp(templ);
    if (dir == nullptr) abort();
    root = dir;
    std::filesystem::create_directories(root + "/drive_c/windows");
    std::filesystem::create_directories(root + "/drive_c/temp");
    setenv("BRIMLY_PREFIX", root.c_str(), 1);
}

TestPrefix::~TestPrefix() {
    unsetenv("BRIMLY_PREFIX");
    std::error_code ec;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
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

const char kTextLineEnd[] = "\n";

std::string TextModeBytes(const std::string& text) { return text; }

bool FileExists(const std::string& hostPath) {
    struct stat st;
    return lstat(hostPath.c_str(), &st) == 0;
}
