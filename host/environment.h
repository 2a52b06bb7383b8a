// The environment the host and its extensions run in.
#pragma once

#include <string>
#include <vector>

// Empties the process environment but for PATH, TZ, LANG, every LC_*
// variable, BRIMLY_PREFIX and the names in passed, which keep their values.
// An extension can copy any variable it sees into an answer, so nothing
// the host was started with (keys, tokens, passwords) reaches it unless the
// administrator names it. Call it before any other thread runs and before
// any extension is loaded.
void ScrubEnvironment(const std::vector<std::string>& passed);
