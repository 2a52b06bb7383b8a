// Where the host finds the extension and the site it serves by default, and
// the extension's configuration check:
// beside its own binary once installed (<prefix>/bin/brimly-host with
// <prefix>/lib/brimly/libbrimly.so and <prefix>/share/brimly/demo), in the
// build and source trees otherwise.
#pragma once

#include <string>

// The default extension library: <bindir>/../lib/brimly/libbrimly.so when
// the host runs from an installed bin directory, else the one built with it.
std::string DefaultLibrary();

// The default docroot: <bindir>/../share/brimly/demo when installed, else
// the demo site of the source tree.
std::string DefaultDocroot();

// brimly-check, the extension's configuration check: the one beside the
// running binary (<prefix>/bin/brimly-check once installed) when it is
// there, else the one built with the host.
std::string CheckTool();
