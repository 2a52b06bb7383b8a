// The configuration check: what the extension of a mount will use on its
// next request (the INI file, the directories, the log, the scanner, the
// result URLs) and what stands in the way of an upload. The paths are
// resolved by the extension's own settings reader and path mapping, linked
// into the host for this, so that the check sees what a request sees.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "options.h"

struct MountCheck {
    std::vector<std::pair<std::string, std::string>> facts;  // label and value, in print order
    std::vector<std::string> problems;                       // one sentence each
};

// Reads the INI file of the mount at mountUrl as a request to that URL
// would (SCRIPT_NAME is the URL; the prefix comes from BRIMLY_PREFIX, which
// the caller sets) and checks: the INI file readable and its counter
// writable, TargetDir a directory where this process can create and delete
// files, the log's directory writable, the scanner program found and
// executable, no result URL on the placeholder host, neither the log nor
// the INI file inside TargetDir under a name an upload could take, and,
// with PrefixFiles on, no file in TargetDir named with this Prefix by
// another counter (another host sharing the directory and the Prefix).
// Creates and deletes one probe file in TargetDir; changes nothing else.
MountCheck CheckMount(const std::string& mountUrl);

// brimly-host --check: resolves the prefix and the docroot without creating
// anything, loads every mount's library and checks its configuration.
// Prints the facts to standard output and one line per problem to standard
// error. Returns the exit status: 0 when there is no problem, 1 otherwise.
int RunConfigurationCheck(const HostOptions& opts);
