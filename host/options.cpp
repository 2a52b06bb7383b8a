#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "urls.h"

namespace {

// Parses a whole decimal number within [min, max]; no sign, no suffix.
bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

// Splits "ADDR:PORT" or "[V6ADDR]:PORT"; the address must be numeric.
bool ParseListen(const std::string& text, std::string& addr, uint16_t& port)
{
    std::string host, portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return false;
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        in_addr a4;
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1)
            return false;
    }
    uint64_t p = 0;
    if (!ParseNumber(portText, 0, 65535, p))
        return false;
    addr = host;
    port = static_cast<uint16_t>(p);
    return true;
}

}  // namespace

std::string HostUsage()
{
    return "usage: brimly-host [--listen ADDR:PORT] [--prefix DIR] [--mount URL=LIBRARY] [--docroot DIR]\n"
           "                   [--read-ahead BYTES] [--request-timeout-ms N] [--max-body BYTES] [--threads N]\n"
           "                   [--pass-env NAME]\n"
           "\n"
           "Serves the extension LIBRARY at URL and below it, and the files of DIR everywhere else.\n"
           "\n"
           "  --listen ADDR:PORT        address to listen on (default 127.0.0.1:8080; port 0 picks a free one)\n"
           "  --prefix DIR              platform prefix of the extension, its drive_c lies below it;\n"
           "                            handed over as BRIMLY_PREFIX (default ./var)\n"
           "  --mount URL=LIBRARY       extension to load and the URL it answers (default\n"
           "                            /scripts/brimly.dll=" BRIMLY_DEFAULT_LIBRARY ");\n"
           "                            may be given more than once\n"
           "  --docroot DIR             static files (default " BRIMLY_DEFAULT_DOCROOT ")\n"
           "  --read-ahead BYTES        body bytes read before the extension runs (default 49152)\n"
           "  --request-timeout-ms N    silence on a connection that ends its request (default 30000)\n"
           "  --max-body BYTES          largest request body; larger ones get 413 (default 4294967294)\n"
           "  --threads N               connections served at the same time (default 16)\n"
           "  --pass-env NAME           keep the environment variable NAME for the extensions; every\n"
           "                            other one but PATH, TZ, LANG, LC_* and BRIMLY_PREFIX is dropped\n"
           "                            at start; may be given more than once\n"
           "  --help                    this text\n";
}

bool ParseHostOptions(int argc, char** argv, HostOptions& opts, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            opts.help = true;
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        static const char* const known[] = {"--listen",           "--prefix",   "--mount",  "--docroot",
                                            "--read-ahead",       "--max-body", "--threads",
                                            "--request-timeout-ms", "--pass-env"};
        bool isKnown = false;
        for (const char* k : known)
            isKnown = isKnown || name == k;
        if (!isKnown) {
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

        uint64_t n = 0;
        if (name == "--listen") {
            if (!ParseListen(value, opts.listenAddress, opts.listenPort)) {
                error = "--listen wants ADDR:PORT with a numeric address, not '" + value + "'";
                return false;
            }
        } else if (name == "--prefix") {
            if (value.empty()) {
                error = "--prefix wants a directory";
                return false;
            }
            opts.prefix = value;
        } else if (name == "--mount") {
            size_t sep = value.find('=');
            Mount m;
            if (sep != std::string::npos) {
                m.url = value.substr(0, sep);
                m.library = value.substr(sep + 1);
            }
            if (sep == std::string::npos || !IsValidMountUrl(m.url) || m.library.empty()) {
                error = "--mount wants URL=LIBRARY with URL like /scripts/brimly.dll, not '" + value + "'";
                return false;
            }
            for (const Mount& other : opts.mounts) {
                if (EqualsIgnoreCase(other.url, m.url)) {
                    error = "--mount " + m.url + " is given twice";
                    return false;
                }
            }
            opts.mounts.push_back(m);
        } else if (name == "--docroot") {
            if (value.empty()) {
                error = "--docroot wants a directory";
                return false;
            }
            opts.docroot = value;
        } else if (name == "--read-ahead") {
            if (!ParseNumber(value, 0, kMaxReadAhead, n)) {
                error = "--read-ahead wants a byte count from 0 to " + std::to_string(kMaxReadAhead);
                return false;
            }
            opts.readAhead = n;
        } else if (name == "--request-timeout-ms") {
            if (!ParseNumber(value, 1, 86400000, n)) {
                error = "--request-timeout-ms wants milliseconds from 1 to 86400000";
                return false;
            }
            opts.requestTimeoutMs = n;
        } else if (name == "--max-body") {
            if (!ParseNumber(value, 0, kMaxBodyLimit, n)) {
                error = "--max-body wants a byte count from 0 to " + std::to_string(kMaxBodyLimit);
                return false;
            }
            opts.maxBody = n;
        } else if (name == "--threads") {
            if (!ParseNumber(value, 1, kMaxThreads, n)) {
                error = "--threads wants a number from 1 to " + std::to_string(kMaxThreads);
                return false;
            }
            opts.threads = static_cast<unsigned>(n);
        } else if (name == "--pass-env") {
            if (value.empty() || value.find('=') != std::string::npos) {
                error = "--pass-env wants the name of an environment variable, not '" + value + "'";
                return false;
            }
            opts.passEnv.push_back(value);
        }
    }
    if (opts.mounts.empty())
        opts.mounts.push_back(Mount{"/scripts/brimly.dll", BRIMLY_DEFAULT_LIBRARY});
    if (opts.docroot.empty())
        opts.docroot = BRIMLY_DEFAULT_DOCROOT;
    return true;
}
