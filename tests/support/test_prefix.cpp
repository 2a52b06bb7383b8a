/*
 * Builds a small drive tree and points the process-wide BRIMLY_PREFIX at it, undoing both on
 * destruction, so two live objects would overwrite each other's setting.
 */
#include "support/test_prefix.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_prefix_system.h"

TestPrefix::TestPrefix() {
    root = MakeTestDirectory();
    std::filesystem::create_directories(root + "/drive_c/windows");
    std::filesystem::create_directories(root + "/drive_c/temp");
    setenv("BRIMLY_PREFIX", root.c_str(), 1);
}

TestPrefix::~TestPrefix() {
    unsetenv("BRIMLY_PREFIX");
    // Has to precede remove_all, which restricted permissions could stop; ec keeps a failed
    // removal from throwing out of the destructor.
    MakeRemovable(root);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

std::string TestPrefix::Host(const std::string& relative) const { return root + "/" + relative; }

void TestPrefix::WriteIni(const std::string& text) const { WriteFileBytes(IniPath(), text); }

std::string ReadFileBytes(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream out;
    // A missing or empty file inserts nothing and sets failbit on out, so both yield an empty
    // string.
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& hostPath, const std::string& bytes) {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
