// The platform prefix that one host serves: its directories and its lock.
#pragma once

#include <string>

// Creates the prefix with drive_c/windows and drive_c/temp where missing,
// then takes the prefix's lock file (brimly-host.lock) so that a second host
// on the same prefix is refused instead of sharing the spool file and the
// counter. On success returns the lock's descriptor (kept open for the
// host's life; the lock ends with the process) and the prefix's absolute
// path; on failure returns -1 with a one-line message.
int PreparePrefix(const std::string& prefix, std::string& absolutePrefix, std::string& error);
