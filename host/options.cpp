#include "options.h"

#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "option_table.h"

namespace {

constexpr size_t kHelpWidth = 100;  // columns --help fills before it wraps
constexpr size_t kHelpColumn = 28;  // where the options' paragraphs begin
const char kUsageStart[] = "usage: brimly-host ";

// The option as the synopsis and the README's first column show it: "--max-body BYTES".
std::string Spelled(const HostOption& row) {
    return row.value ? std::string(row.name) + " " + row.value : std::string(row.name);
}

// The default as --help shows it: the value this host would use, with its note.
std::string HelpDefault(const HostOption& row) {
    if (row.defaultAt) return row.defaultAt();
    if (row.defaultValue && row.defaultNote) return std::string(row.defaultValue) + ", " + row.defaultNote;
    return DocumentedDefault(row);
}

// The words of text, split at its spaces.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Appends words to line (which holds indent columns of lead at least),
// moving each full line to out and going on indented by indent when the next
// word would pass kHelpWidth; a word wider than that gets a line of its own.
// Ends with the last line, not yet moved, in line.
void Wrap(std::string& out, std::string& line, const std::vector<std::string>& words, size_t indent) {
    bool lineHasWord = line.size() > indent && line.back() != ' ';
    for (const std::string& word : words) {
        if (lineHasWord && line.size() + 1 + word.size() > kHelpWidth) {
            out += line + "\n";
            line = std::string(indent, ' ');
            lineHasWord = false;
        }
        line += (lineHasWord ? " " : "") + word;
        lineHasWord = true;
    }
}

}  // namespace

unsigned IoThreadCount(const HostOptions& opts) {
    if (opts.threads > 0) return static_cast<unsigned>(opts.threads);
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, kDefaultMaxThreads);
}

std::string HostUsage() {
    // A bracketed option is one word of the synopsis, never split.
    std::vector<std::string> synopsis;
    for (const HostOption& row : HostOptionTable()) {
        // Appended, not "[" + ... + "]": GCC 12 at -O3 warns of a memcpy
        // overlap that cannot happen (-Wrestrict) for the latter.
        std::string item = "[";
        item += Spelled(row);
        item += ']';
        synopsis.push_back(item);
    }
    std::string out, line = kUsageStart;
    Wrap(out, line, synopsis, sizeof kUsageStart - 1);
    out += line + "\n\n";
    out +=
        "Serves the extension LIBRARY at URL and below it, the files of DIR everywhere else, and the\n"
        "host's health at /healthz.\n\n";
    for (const HostOption& row : HostOptionTable()) {
        line = "  " + Spelled(row);
        line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
        // The default stays on one line: "(default" alone at a line's end reads badly.
        std::vector<std::string> words = Words(row.help);
        std::string shown = HelpDefault(row);
        if (!shown.empty()) words.push_back("(default " + shown + ")");
        Wrap(out, line, words, kHelpColumn);
        out += line + "\n";
    }
    return out;
}

namespace {

// text for roff: backslashes and hyphens escaped, a line that would start
// with a control character ("." or "'") kept as text.
std::string Roff(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// "\fB\-\-max\-body\fR \fIBYTES\fR": the option bold, its value italic.
std::string RoffSpelled(const HostOption& row) {
    std::string out = "\\fB" + Roff(row.name) + "\\fR";
    if (row.value) out += " \\fI" + Roff(row.value) + "\\fR";
    return out;
}

}  // namespace

std::string HostManPage(const std::string& version) {
    // Built by appending: gcc 12's -O3 misreads `"literal" + std::string`
    // as an overlapping copy (-Wrestrict).
    std::string out = ".TH BRIMLY\\-HOST 1 \"\" \"brimly ";
    out += Roff(version);
    out += "\" \"User Commands\"\n";
    out += ".SH NAME\nbrimly\\-host \\- HTTP server that loads the Brimly upload extension\n";
    out += ".SH SYNOPSIS\n.B brimly\\-host\n";
    for (const HostOption& row : HostOptionTable()) out.append("[").append(RoffSpelled(row)).append("]\n");
    out +=
        ".SH DESCRIPTION\n"
        "Serves the extension LIBRARY at URL and below it, the files of DIR everywhere else, and the host's\n"
        "health at /healthz. The extension's settings are its INI file, drive_c/windows/brimly.ini below\n"
        "the prefix, read again on every request.\n";
    out += ".SH OPTIONS\n";
    for (const HostOption& row : HostOptionTable()) {
        out.append(".TP\n").append(RoffSpelled(row)).append("\n").append(Roff(row.help));
        std::string shown = DocumentedDefault(row);
        if (!shown.empty()) out += " (default " + Roff(shown) + ")";
        out += "\n";
    }
    out +=
        ".SH EXIT STATUS\n"
        "0 after a clean stop (SIGTERM or SIGINT) and for \\fB\\-\\-check\\fR without a problem; 1 when\n"
        "\\fB\\-\\-check\\fR finds a problem or the host cannot go on serving; 2 for options it cannot use.\n";
    out +=
        ".SH FILES\n"
        ".TP\n.I /var/lib/brimly\nthe prefix of brimly.service: drive_c/windows/brimly.ini, the uploads, "
        "brimly\\-host.lock and tmp/\n"
        ".TP\n.I /var/log/brimly\nthe activity log and the access log, rotated by /etc/logrotate.d/brimly\n";
    out += ".SH SEE ALSO\nbrimly\\-check \\-\\-help, /usr/share/doc/brimly/brimly.ini.example\n";
    return out;
}

bool ParseHostOptions(int argc, char** argv, HostOptions& opts, std::string& error) {
    std::span<const HostOption> table = HostOptionTable();
    std::vector<bool> given(table.size(), false);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const HostOption* row = FindHostOption(arg);
        std::string value;
        if (!row || row->kind != OptionKind::Switch) {
            // A value follows as the next argument or after "=" in this one.
            std::string name = arg;
            bool inlineValue = false;
            size_t eq = arg.find('=');
            if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                inlineValue = true;
            }
            row = FindHostOption(name);
            if (!row || row->kind == OptionKind::Switch) {
                error = "unknown option '" + arg + "' (see --help)";
                return false;
            }
            if (!inlineValue) {
                if (i + 1 >= argc) {
                    error = "option " + name + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
        }
        if (!ReadHostOption(*row, value, opts, error)) return false;
        given[static_cast<size_t>(row - table.data())] = true;
    }
    // Each default is read as if it had been given, so it meets the same bounds.
    for (size_t r = 0; r < table.size(); ++r) {
        const HostOption& row = table[r];
        if (given[r] || (!row.defaultValue && !row.defaultAt)) continue;
        std::string value = row.defaultAt ? row.defaultAt() : row.defaultValue;
        if (!ReadHostOption(row, value, opts, error)) return false;
    }
    return true;
}
