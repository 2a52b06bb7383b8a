// brimly-check: checks the configuration of Brimly for each mount URL given,
// as a request to that URL would read it, and prints what it found. Run by
// `brimly-host --check` and by the host at its start, one mount at a time,
// with --records; readable by hand without it.
//
// Records (--records): one line per record, its fields separated by a tab,
// a backslash, tab, carriage return or line feed inside a field written as
// \\, \t, \r or \n:
//   mount   URL            the mount whose records follow
//   fact    LABEL VALUE    a path or setting as the extension will use it
//   problem TEXT           a finding of that severity: uploads would fail
//   warning TEXT           a finding of that severity: worth mending, stops nothing
// The exit status is 0 when no mount has a problem, 1 when one has, 2 for
// a command line it does not understand.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "mount_check.h"

namespace {

const char kUsage[] =
    "usage: brimly-check [--prefix DIR] [--records] URL...\n"
    "Checks the configuration of the Brimly extension mounted at each URL\n"
    "(such as /scripts/brimly.dll) as a request to it would read it.\n"
    "  --prefix DIR  the directory that holds the drives (default: BRIMLY_PREFIX, else ./var)\n"
    "  --records     one tab-separated record per line, for brimly-host\n";

// A command line that is not understood: one line on standard error, 2.
int Usage(const std::string& why) {
    std::cerr << "brimly-check: " << why << " (brimly-check --help)" << std::endl;
    return 2;
}

// The name a severity has in both output forms.
const char* SeverityName(Severity s) {
    switch (s) {
    case Severity::Problem: return "problem";
    case Severity::Warning: return "warning";
    }
    return "problem";
}

// A field of a record: the separators and the escape itself escaped.
std::string Field(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += ch;
        }
    }
    return out;
}

void PrintRecords(const std::string& url, const MountCheck& c) {
    std::cout << "mount\t" << Field(url) << "\n";
    for (const auto& f : c.facts) std::cout << "fact\t" << Field(f.first) << "\t" << Field(f.second) << "\n";
    for (const Finding& f : c.findings) std::cout << SeverityName(f.severity) << "\t" << Field(f.text) << "\n";
}

// The layout of brimly-host --check: facts on standard output, one line per
// finding on standard error.
void PrintReadable(const std::string& url, const MountCheck& c) {
    std::cout << "mount          " << url << "\n";
    for (const auto& f : c.facts) {
        std::string label = f.first;
        label.resize(std::max<size_t>(label.size(), 13), ' ');
        std::cout << "  " << label << "  " << f.second << "\n";
    }
    std::cout.flush();
    for (const Finding& f : c.findings)
        std::cerr << "brimly-check: " << url << ": " << (f.severity == Severity::Warning ? "warning: " : "") << f.text
                  << std::endl;
}

// "configuration ok", "configuration ok, 1 warning", "2 problems, 1 warning".
std::string Summary(size_t problems, size_t warnings) {
    std::string out =
        problems == 0 ? "configuration ok" : std::to_string(problems) + (problems == 1 ? " problem" : " problems");
    if (warnings > 0) out += ", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool records = false;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--records") {
            records = true;
        } else if (arg == "--prefix" && i + 1 < argc) {
            // The drives are found as the host names them: by the real path.
            const char* given = argv[++i];
            char* real = realpath(given, nullptr);
            if (real == nullptr) {
                std::cerr << "brimly-check: the prefix " << given << " does not exist (" << strerror(errno) << ")\n";
                return 2;
            }
            setenv("BRIMLY_PREFIX", real, 1);
            free(real);
        } else if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg.empty() || arg[0] != '/') {
            return Usage(std::string(!arg.empty() && arg[0] == '-' ? "unknown option '" : "not a URL path '") + arg +
                         "'");
        } else {
            urls.push_back(arg);
        }
    }
    if (urls.empty()) return Usage("no mount URL given");

    size_t problems = 0, warnings = 0;
    for (const std::string& url : urls) {
        MountCheck c = CheckMount(url);
        for (const Finding& f : c.findings) {
            problems += f.severity == Severity::Problem;
            warnings += f.severity == Severity::Warning;
        }
        if (records) PrintRecords(url, c);
        else PrintReadable(url, c);
    }
    if (!records) std::cout << Summary(problems, warnings) << std::endl;
    std::cout.flush();
    return std::cout ? (problems == 0 ? 0 : 1) : 2;
}
