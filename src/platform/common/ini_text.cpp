/*
 * Finds sections and keys in the text of an INI file held in memory and plans changes to it as
 * offsets, without altering the text. FindIniKey walks the lines once and fills an IniMatch, from
 * which IniKeyValue takes the value and PlanIniEdit derives the range to replace and the text to
 * put there. Lines outside that range, comments and blank lines included, keep their bytes.
 */
#include "platform/common/ini_text.h"

#include <cstring>

namespace {

// One line as offsets into the file: content without its line end, and
// the offset just behind the line end.
struct IniLine {
    size_t start;
    size_t contentEnd;
    size_t end;
};

// 1 for the white space trimmed around names and values.
int IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Trims white space at both ends of [*start, *end) in data.
void TrimRange(const char* data, size_t* start, size_t* end) {
    while (*start < *end && IsBlank(data[*start])) ++*start;
    while (*end > *start && IsBlank(data[*end - 1])) --*end;
}

// 1 when data[start, end) equals name ignoring ASCII case.
int RangeEqualsNoCase(const char* data, size_t start, size_t end, const char* name) {
    return TextViewEqualsNoCase(TextView{data + start, end - start}, name);
}

// Reads the line that starts at pos. Returns 0 when pos is at the end.
int NextLine(TextView text, size_t pos, IniLine* line) {
    if (pos >= text.len) return 0;
    const void* nl = memchr(text.ptr + pos, '\n', text.len - pos);
    size_t lf = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.ptr) : text.len;
    line->start = pos;
    // A CR before the LF stays in the content; TrimRange drops it as white space.
    line->contentEnd = lf;
    line->end = nl ? lf + 1 : lf;
    return 1;
}

}  // namespace

void FindIniKey(TextView text, const char* section, const char* key, IniMatch* m) {
    // Whatever is not found stays 0, so a missing key gives IniKeyValue an empty value.
    memset(m, 0, sizeof *m);
    int inSection = 0;
    IniLine line;
    for (size_t pos = 0; NextLine(text, pos, &line); pos = line.end) {
        size_t s = line.start, e = line.contentEnd;
        TrimRange(text.ptr, &s, &e);
        if (s == e || text.ptr[s] == ';') continue;
        if (text.ptr[s] == '[') {
            // Any next header ends the search, so a second section of the same name is not looked
            // at.
            if (inSection) {
                m->sectionEnd = line.start;
                return;
            }
            const void* close = memchr(text.ptr + s + 1, ']', e - s - 1);
            // A header without "]" takes the rest of the line as its name.
            size_t ns = s + 1, ne = close ? static_cast<size_t>(static_cast<const char*>(close) - text.ptr) : e;
            TrimRange(text.ptr, &ns, &ne);
            if (RangeEqualsNoCase(text.ptr, ns, ne, section)) {
                inSection = 1;
                m->sectionFound = 1;
                m->sectionStart = line.start;
                m->lastContentEnd = line.end;
            }
            continue;
        }
        if (!inSection) continue;
        // Blank and comment lines were skipped above, so a new key lands before those that trail
        // the section.
        m->lastContentEnd = line.end;
        // The first of duplicate keys counts; the scan goes on only to find where the section
        // ends.
        if (key == nullptr || m->keyFound) continue;
        const void* eq = memchr(text.ptr + s, '=', e - s);
        if (eq == nullptr) continue;
        size_t ks = s, ke = static_cast<size_t>(static_cast<const char*>(eq) - text.ptr);
        size_t vs = ke + 1, ve = e;
        TrimRange(text.ptr, &ks, &ke);
        TrimRange(text.ptr, &vs, &ve);
        if (RangeEqualsNoCase(text.ptr, ks, ke, key)) {
            m->keyFound = 1;
            m->keyLineStart = line.start;
            m->keyLineEnd = line.end;
            m->valueStart = vs;
            m->valueEnd = ve;
        }
    }
    if (inSection) m->sectionEnd = text.len;
}

TextView IniKeyValue(TextView text, const IniMatch* m) {
    TextView value = {text.ptr + m->valueStart, m->valueEnd - m->valueStart};
    // The length test keeps a lone quote from counting as both ends.
    if (value.len >= 2 && value.ptr[0] == '"' && value.ptr[value.len - 1] == '"') {
        ++value.ptr;
        value.len -= 2;
    }
    return value;
}

int IsIniName(const char* name, int section) {
    // These names could not be read back: FindIniKey would split or skip their lines.
    if (name[0] == '\0' || strpbrk(name, "\r\n") != nullptr) return 0;
    if (section) return strchr(name, ']') == nullptr;
    return strchr(name, '=') == nullptr && name[0] != ';' && name[0] != '[';
}

void PlanIniEdit(TextView text, const char* section, const char* key, const char* value, IniEdit* edit,
                 TextAccum* insert) {
    IniMatch m;
    FindIniKey(text, section, key, &m);
    const char* eol = "\r\n";
    const char* firstLf = text.len ? static_cast<const char*>(memchr(text.ptr, '\n', text.len)) : nullptr;
    // The first line's end sets the style for added lines; a text without LF gets CR LF.
    if (firstLf != nullptr && (firstLf == text.ptr || firstLf[-1] != '\r')) eol = "\n";

    *edit = IniEdit{1, 0, text.len, text.len};
    if (key == nullptr) {
        *edit = IniEdit{m.sectionFound, 0, m.sectionStart, m.sectionEnd};
    } else if (value == nullptr) {
        *edit = IniEdit{m.keyFound, 0, m.keyLineStart, m.keyLineEnd};
    } else if (m.keyFound) {
        *edit = IniEdit{1, 1, m.valueStart, m.valueEnd};
        TextAccumAppendText(insert, value);
    } else {
        // In "[A]\r\nx=1\r\n\r\n[B]\r\n", a new key of A goes in at offset 10, before the blank
        // line; B starts at 12.
        edit->cut = edit->resume = m.sectionFound ? m.lastContentEnd : text.len;
        // Without this, a last line lacking its line end would run into the new one.
        if (edit->cut > 0 && text.ptr[edit->cut - 1] != '\n') TextAccumAppendText(insert, eol);
        if (!m.sectionFound) TextAccumFormat(insert, "[%s]%s", section, eol);
        TextAccumFormat(insert, "%s=%s%s", key, value, eol);
    }
}
