/*
 * Checks the text of an INI file against the kIniKeys table and words a finding for each name the
 * table lacks. UnknownIniNames goes through the text line by line, carrying the current section
 * from its header to the keys below it, so a key is judged only within that section. For an
 * unknown name, Nearest picks a suggestion from the table rows by NameDistance. Nothing here reads
 * a file or keeps state between calls.
 */
#include "ini_names.h"

#include <algorithm>
#include <cstring>

#include "settings/ini_keys.h"
#include "text.h"

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const char* b) { return TextEqualsNoCase(a.c_str(), b); }

bool KnownSection(const std::string& section) {
    for (size_t i = 0; i < kIniKeyCount; ++i)
        if (SameName(section, kIniKeys[i].section)) return true;
    return false;
}

// The known name nearest to written among the names give() yields for
// each row that rowFits, or "" when none is near enough to be a typing
// error of it: within a third of the longer name's length (at least 2),
// or one name the start of the other (TargetDirectory, TargetDir).
template <typename Fits, typename Give> std::string Nearest(const std::string& written, Fits rowFits, Give give) {
    std::string best;
    size_t bestDistance = 0;
    for (size_t i = 0; i < kIniKeyCount; ++i) {
        if (!rowFits(kIniKeys[i])) continue;
        std::string known = give(kIniKeys[i]);
        size_t d = NameDistance(written, known);
        size_t shorter = std::min(written.size(), known.size());
        // Equal-length starts at distance 0 are the same but for case. The minimum of 3 keeps an
        // empty or very short name from matching every name that begins with it.
        bool startsSame = shorter >= 3 && NameDistance(written.substr(0, shorter), known.substr(0, shorter)) == 0;
        // TargetDirectory against TargetDir has distance 6 and a limit of 15 / 3 = 5, so only
        // startsSame lets it through.
        size_t limit = std::max<size_t>(2, std::max(written.size(), known.size()) / 3);
        // On equal distances the earlier table row stays, since only a smaller distance replaces
        // it.
        if ((d <= limit || startsSame) && (best.empty() || d < bestDistance)) {
            best = known;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace

// Keeps one row of the edit-distance table: after round i, row[j] is the distance from the first i
// characters of a to the first j of b.
size_t NameDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The previous row's value at j - 1, saved because row[j - 1] is already overwritten when
        // row[j] needs it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            bool same = TextFoldAscii(a[i - 1]) == TextFoldAscii(b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> UnknownIniNames(const std::string& text) {
    std::vector<std::string> out;
    std::string section;
    bool inSection = false, sectionKnown = false;
    size_t lineNo = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // Moves on before any of the continues below, which would otherwise repeat the same line
        // forever.
        start = end == std::string::npos ? text.size() : end + 1;
        // Blank and comment lines count too, so the number matches the file.
        ++lineNo;
        if (line.empty() || line[0] == ';') continue;
        std::string where = "line " + std::to_string(lineNo) + ": ";
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without its closing bracket takes the rest of the line as its name.
            section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            inSection = true;
            sectionKnown = KnownSection(section);
            if (!sectionKnown) {
                std::string near = Nearest(
                    section, [](const IniKey&) { return true; },
                    [](const IniKey& k) { return std::string(k.section); });
                out.push_back(where + "[" + section +
                              "] is not a section the extension reads, so none of its keys "
                              "takes effect" +
                              (near.empty() ? "" : "; did you mean [" + near + "]?"));
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;  // a line that is neither a header nor a key: the reader passes over it
        std::string key = Trim(line.substr(0, eq));
        // Must come before the sectionKnown test, which is also false here and would drop the key
        // silently.
        if (!inSection) {
            out.push_back(where + "`" + key + "` stands before any section: it takes no effect");
            continue;
        }
        if (!sectionKnown) continue;  // the section's own finding covers its keys
        bool known = false;
        for (size_t i = 0; i < kIniKeyCount; ++i)
            known = known || (SameName(section, kIniKeys[i].section) && SameName(key, kIniKeys[i].key));
        if (known) continue;
        std::string finding = where + "`" + key + "` is not a key of [" + section + "]";
        std::string near = Nearest(
            key, [&](const IniKey& k) { return SameName(section, k.section); },
            [](const IniKey& k) { return std::string(k.key); });
        std::string elsewhere;
        // The key failed in its own section, so a match here is in another one; that exact match
        // is preferred to a similar spelling.
        for (size_t i = 0; i < kIniKeyCount && elsewhere.empty(); ++i)
            if (SameName(key, kIniKeys[i].key)) elsewhere = kIniKeys[i].section;
        if (!elsewhere.empty()) finding += "; it is a key of [" + elsewhere + "]";
        else if (!near.empty()) finding += "; did you mean `" + near + "`?";
        out.push_back(finding + " (it takes no effect)");
    }
    return out;
}
