// The text of an INI file, read over the bytes of the whole file: lines
// that end with LF (a CR before it belongs to the line's white space), ";"
// comments, "[section]" headers and "key=value" lines, names and values
// trimmed of white space.
#pragma once

#include <cstddef>

#include "text.h"

// Where a section and a key lie in the file.
struct IniMatch {
    int sectionFound;
    size_t sectionStart;    // start of the section's header line
    size_t sectionEnd;      // start of the next header line, or the file's end
    size_t lastContentEnd;  // behind the section's last non-blank line
    int keyFound;
    size_t keyLineStart;
    size_t keyLineEnd;
    size_t valueStart;      // the value with white space trimmed
    size_t valueEnd;
};

// Finds in text the first section named section and, when key is not NULL,
// the first key of that name in it, both compared ignoring ASCII case; the
// key's value trimmed. Lines before the first header belong to no section.
void FindIniKey(TextView text, const char* section, const char* key, IniMatch* m);
