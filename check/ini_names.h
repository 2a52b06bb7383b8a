// The names written in an INI file held against the keys the extension
// reads: a section or key it does not know is a setting that takes no
// effect, most often a typing error, and is named with the nearest known
// name.
#pragma once

#include <string>
#include <vector>

// One sentence per unknown section or key of the file's text (sections and
// keys compare without regard to case, as the extension reads them).
std::vector<std::string> UnknownIniNames(const std::string& text);

// The edit distance of a and b, ignoring ASCII case.
size_t NameDistance(const std::string& a, const std::string& b);
