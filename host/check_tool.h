// The configuration check of a mount as the extension's tool, brimly-check,
// makes it. The host knows nothing of the extension's settings: it runs the
// tool and reads the records the tool writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct MountFindings {
    std::vector<std::pair<std::string, std::string>> facts;  // label and value, in print order
    std::vector<std::string> problems;                       // one sentence each: uploads would fail
    std::vector<std::string> warnings;                       // one sentence each: worth mending, stops nothing
};

// Runs `tool --records mountUrl` with this process's environment and
// working directory (BRIMLY_PREFIX names the prefix) and gives the facts,
// problems and warnings it reports. A tool that cannot be started, ends other than
// with 0 or 1, ends with 1 but names no problem, or writes a line that is
// no record adds a problem that says so.
MountFindings RunCheckTool(const std::string& tool, const std::string& mountUrl);
