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
    size_t valueStart;  // the value with white space trimmed
    size_t valueEnd;
};

// Finds in text the first section named section and, when key is not NULL,
// the first key of that name in it, both compared ignoring ASCII case; the
// key's value trimmed. Lines before the first header belong to no section.
void FindIniKey(TextView text, const char* section, const char* key, IniMatch* m);

// The value of the key m found in text, without the double quotes around a
// quoted value.
TextView IniKeyValue(TextView text, const IniMatch* m);

// 1 when name may stand in a file as a section (section 1) or key name:
// not empty, no line end, and no "]" in a section or "=" in a key, nor a
// key that would read as a comment or a header.
int IsIniName(const char* name, int section);

// What writing key=value into section makes of text: text[0, cut), then
// insert, then text[resume, the end).
struct IniEdit {
    int change;         // 0 when the text stays as it is (nothing to delete)
    int replacesValue;  // 1 when insert stands in place of the key's old value
    size_t cut;
    size_t resume;
};

// Plans the write of key=value in section: a NULL value deletes the key, a
// NULL key the whole section; otherwise the key's value is replaced, or a
// key line is added behind the section's last line (with a header for a
// new section at the end), in the line end the text's first line has (LF
// alone, or CR LF). The bytes to insert go to insert; its capacity must be
// at least INI_INSERT_EXTRA more than the names and the value together.
#define INI_INSERT_EXTRA 16  // "[", "]", "=", two line ends of two bytes, and room to spare
void PlanIniEdit(TextView text, const char* section, const char* key, const char* value, IniEdit* edit,
                 TextAccum* insert);
