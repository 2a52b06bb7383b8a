/*
 * Picks the variables to keep by name, copies them out of the process's table, then clears that
 * table and sets the copies again.
 */
#include "environment.h"

#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace {

// 1 when a variable of this name is kept without being named.
bool KeptByDefault(const std::string& name) {
    // Searching from position 0 matches only a prefix: LC_ALL passes, MY_LC_ALL does not.
    return name == "PATH" || name == "TZ" || name == "LANG" || name == "BRIMLY_PREFIX" || name.rfind("LC_", 0) == 0;
}

}  // namespace

void ScrubEnvironment(const std::vector<std::string>& passed) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = strchr(*entry, '=');
        if (eq == nullptr) continue;
        std::string name(*entry, static_cast<size_t>(eq - *entry));
        bool keep = KeptByDefault(name);
        for (const std::string& p : passed) keep = keep || p == name;
        if (keep) kept.emplace_back(name, eq + 1);
    }
    // The pairs in kept own their text, so they outlive the cleared table.
    clearenv();
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
}
