#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "install_layout.h"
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

// The options that take a whole number: where it goes and what it may be.
struct NumberOption {
    const char* name;
    uint64_t HostOptions::*field;
    uint64_t min, max;
    const char* what;  // for the refusal: "--NAME wants WHAT from MIN to MAX"
};

const NumberOption kNumberOptions[] = {
    {"--read-ahead", &HostOptions::readAhead, 0, kMaxReadAhead, "a byte count"},
    {"--request-timeout-ms", &HostOptions::requestTimeoutMs, 1, 86400000, "milliseconds"},
    {"--header-timeout-ms", &HostOptions::headerTimeoutMs, 1, 86400000, "milliseconds"},
    {"--min-body-rate", &HostOptions::minBodyRate, 0, 1ULL << 40, "bytes a second"},
    {"--body-grace-ms", &HostOptions::bodyGraceMs, 0, 86400000, "milliseconds"},
    {"--max-body", &HostOptions::maxBody, 0, kMaxBodyLimit, "a byte count"},
    {"--max-queue", &HostOptions::maxQueue, 1, 1000000, "a number"},
    {"--max-connections", &HostOptions::maxConnections, 1, 1000000, "a number"},
    {"--max-connections-per-client", &HostOptions::maxConnectionsPerClient, 0, 1000000, "a number"},
    {"--max-bodies-per-client", &HostOptions::maxBodiesPerClient, 0, 1000000, "a number"},
    {"--max-header-memory", &HostOptions::maxHeaderMemory, 1ULL << 20, 1ULL << 40, "a byte count"},
    {"--drain-ms", &HostOptions::drainMs, 0, 86400000, "milliseconds"},
};

}  // namespace

unsigned IoThreadCount(const HostOptions& opts)
{
    if (opts.threads > 0)
        return opts.threads;
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, kDefaultMaxThreads);
}

std::string HostUsage()
{
    return "usage: brimly-host [--check] [--listen ADDR:PORT] [--prefix DIR] [--mount URL=LIBRARY] [--docroot DIR]\n"
           "                   [--request-buffering on|off] [--read-ahead BYTES] [--max-body BYTES]\n"
           "                   [--request-timeout-ms N] [--header-timeout-ms N] [--min-body-rate BYTES]\n"
           "                   [--body-grace-ms N] [--max-queue N] [--max-connections N]\n"
           "                   [--max-connections-per-client N] [--max-bodies-per-client N]\n"
           "                   [--max-header-memory BYTES] [--drain-ms N]\n"
           "                   [--threads N] [--pass-env NAME] [--access-log FILE|-]\n"
           "                   [--trust-proxy CIDR[,CIDR...]]\n"
           "\n"
           "Serves the extension LIBRARY at URL and below it, the files of DIR everywhere else, and the\n"
           "host's health at /healthz.\n"
           "\n"
           "  --listen ADDR:PORT        address to listen on (default 127.0.0.1:8080; port 0 picks a free one)\n"
           "  --prefix DIR              platform prefix of the extension, its drive_c lies below it;\n"
           "                            handed over as BRIMLY_PREFIX; request bodies wait in DIR/tmp\n"
           "                            (default ./var)\n"
           "  --mount URL=LIBRARY       extension to load and the URL it answers (default\n"
           "                            /scripts/brimly.dll=" + DefaultLibrary() + ");\n"
           "                            may be given more than once\n"
           "  --docroot DIR             static files (default " + DefaultDocroot() + ")\n"
           "  --request-buffering on|off  on: the extension runs once the whole body has arrived (default);\n"
           "                            off: it reads the body from the client while it runs\n"
           "  --read-ahead BYTES        with buffering off: body bytes read before the extension runs\n"
           "                            (default 49152)\n"
           "  --max-body BYTES          largest request body; larger ones get 413 (default 4294967294)\n"
           "  --request-timeout-ms N    silence on a connection that ends it, idle or not (default 30000)\n"
           "  --header-timeout-ms N     time for a whole request header, from its first byte; 408 (default 20000)\n"
           "  --min-body-rate BYTES     bytes a second a buffered body must average once the grace time\n"
           "                            is over, or 408; bytes sent ahead earn at most 5 s; 0 switches\n"
           "                            it off (default 1024)\n"
           "  --body-grace-ms N         time a body has before the rate counts (default 10000)\n"
           "  --max-queue N             requests of one mount admitted and not yet running; past it 503\n"
           "                            (default 1024)\n"
           "  --max-connections N       open connections; past it the oldest idle one is closed, else the\n"
           "                            header arriving longest is cut (408), else the new one gets 503;\n"
           "                            /healthz and /metrics have 32 more (default 10000)\n"
           "  --max-header-memory BYTES  buffer bytes all request headers still arriving may hold; past\n"
           "                            it the header arriving longest is cut (408) (default 33554432)\n"
           "  --max-connections-per-client N  open connections from one address (a trusted proxy's are not\n"
           "                            counted); past it 429 (default 64; 0: no limit)\n"
           "  --max-bodies-per-client N  request bodies of one client arriving for the extensions at once\n"
           "                            (the client a trusted proxy names); past it 429 (default 16; 0: no limit)\n"
           "  --drain-ms N              on SIGTERM, how long requests in progress may take (default 30000)\n"
           "  --threads N               I/O threads (default: one per core, at most 4)\n"
           "  --pass-env NAME           keep the environment variable NAME for the extensions; every\n"
           "                            other one but PATH, TZ, LANG, LC_* and BRIMLY_PREFIX is dropped\n"
           "                            at start; may be given more than once\n"
           "  --access-log FILE|-       one line per request, in the combined log format with the request's\n"
           "                            time and body bytes received; - is standard error (default);\n"
           "                            SIGHUP opens FILE again, for rotation by moving it away\n"
           "  --trust-proxy CIDR[,CIDR...]  proxies (addresses or networks) whose X-Forwarded-For names\n"
           "                            the client: REMOTE_ADDR, REMOTE_HOST and the access log take the\n"
           "                            right-most address of it that is not a trusted proxy; may be\n"
           "                            given more than once\n"
           "  --check                   check the configuration of every mount as its requests would see\n"
           "                            it, print the paths and URLs in force and every problem, and exit:\n"
           "                            0 when all is well, 1 otherwise\n"
           "  --version                 the host's version\n"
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
        if (arg == "--check") {
            opts.check = true;
            continue;
        }
        if (arg == "--version") {
            opts.version = true;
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
        static const char* const other[] = {"--listen",   "--prefix",     "--mount",      "--docroot", "--threads",
                                            "--request-buffering", "--pass-env", "--access-log", "--trust-proxy"};
        const NumberOption* number = nullptr;
        for (const NumberOption& o : kNumberOptions)
            if (name == o.name)
                number = &o;
        bool isKnown = number != nullptr;
        for (const char* k : other)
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
        if (number) {
            if (!ParseNumber(value, number->min, number->max, n)) {
                error = name + " wants " + number->what + " from " + std::to_string(number->min) + " to " +
                        std::to_string(number->max);
                return false;
            }
            opts.*(number->field) = n;
        } else if (name == "--listen") {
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
            for (const Mount& existing : opts.mounts) {
                if (EqualsIgnoreCase(existing.url, m.url)) {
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
        } else if (name == "--request-buffering") {
            if (value != "on" && value != "off") {
                error = "--request-buffering wants on or off, not '" + value + "'";
                return false;
            }
            opts.bufferBodies = value == "on";
        } else if (name == "--threads") {
            if (!ParseNumber(value, 1, kMaxThreads, n)) {
                error = "--threads wants a number from 1 to " + std::to_string(kMaxThreads);
                return false;
            }
            opts.threads = static_cast<unsigned>(n);
        } else if (name == "--access-log") {
            if (value.empty()) {
                error = "--access-log wants a file, or - for standard error";
                return false;
            }
            opts.accessLog = value;
        } else if (name == "--trust-proxy") {
            if (!ParseNetworks(value, opts.trustedProxies, error))
                return false;
        } else if (name == "--pass-env") {
            if (value.empty() || value.find('=') != std::string::npos) {
                error = "--pass-env wants the name of an environment variable, not '" + value + "'";
                return false;
            }
            opts.passEnv.push_back(value);
        }
    }
    if (opts.mounts.empty())
        opts.mounts.push_back(Mount{"/scripts/brimly.dll", DefaultLibrary()});
    if (opts.docroot.empty())
        opts.docroot = DefaultDocroot();
    return true;
}
