// Static files of the docroot, resolved so that no request path, dot
// segment or symbolic link leads outside it.
#pragma once

#include <string>
#include <string_view>

// Busy: no descriptor was left to open the file with.
enum class StaticStatus { Ok, NotFound, Forbidden, Busy };

// Resolves the decoded request path below docrootReal (a real path without
// symbolic links, as realpath gives it). A directory gives its index.html.
// On Ok, fd is an open read-only descriptor of a regular file inside the
// docroot (the caller closes it), size its length and contentType its media
// type. Paths with ".." segments, paths leading outside the docroot through
// a link, and anything that is not a regular file give NotFound; a file
// that exists but cannot be read gives Forbidden.
StaticStatus OpenStaticFile(const std::string& docrootReal, std::string_view decodedPath, int& fd,
                            unsigned long long& size, std::string& contentType);

// Media type for a file name, by its extension.
const char* ContentTypeFor(std::string_view name);
