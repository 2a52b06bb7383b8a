// The configuration check of one mount: what the extension will use on its
// next request at the mount's URL (the INI file, the directories, the log,
// the scanner, the result URLs) and what stands in the way of an upload.
// The paths are resolved by the extension's own settings reader and path
// mapping, so that the check sees what a request sees.
#pragma once

#include <string>
#include <utility>
#include <vector>

// How much a finding weighs. A problem is a fault the operator must mend:
// uploads would fail, or go where nobody meant them to, or a setting
// written in the file takes no effect. The check exits 1 when it has any.
// A warning is worth knowing but stops nothing: the host starts and
// uploads work (the check still exits 0).
enum class Severity { Problem, Warning };

struct Finding {
    Severity severity;
    std::string text;  // one sentence, no line break of its own
};

struct MountCheck {
    std::vector<std::pair<std::string, std::string>> facts;  // label and value, in print order
    std::vector<Finding> findings;                           // in the order they were found
};

// Reads the INI file of the mount at mountUrl as a request to that URL
// would (SCRIPT_NAME is the URL; the prefix comes from BRIMLY_PREFIX, which
// the caller sets) and checks: the INI file readable and its counter
// writable, TargetDir a directory where this process can create and delete
// files, the log's directory writable, the scanner program found and
// executable, no result URL on the placeholder host, every section and key
// of the file one the extension reads, a RejectExt that can match what it
// lists, neither the log nor the INI file inside TargetDir under a name an
// upload could take (a warning), and,
// with PrefixFiles on, no file in TargetDir named with this Prefix by
// another counter (another host sharing the directory and the Prefix).
// Creates and deletes one probe file in TargetDir; changes nothing else.
MountCheck CheckMount(const std::string& mountUrl);
