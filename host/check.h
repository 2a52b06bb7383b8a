// brimly-host --check: the host's own settings (the prefix, the docroot,
// the access log, each mount's library) checked here, and each mount's
// configuration by brimly-check, the extension's tool beside the host.
#pragma once

#include "options.h"

// Resolves the prefix and the docroot without creating anything, loads
// every mount's library and has brimly-check check its configuration.
// Checks too that this user can use what the host opens in the prefix (the
// lock file, the body directory). Prints the facts to standard output and
// one line per problem or warning to standard error. Returns the exit
// status: 0 when there is no problem (warnings or not), 1 otherwise.
int RunConfigurationCheck(const HostOptions& opts);
