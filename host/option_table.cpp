/*
 * Turns the text of command-line options into fields of HostOptions, driven by one static table. A
 * name is looked up with FindHostOption(), and its row and value go to ReadHostOption(), which
 * sets a flag, stores a number within the row's range, or calls the row's own reader. A refused
 * value gives false and a message in error. The same rows carry the help texts and defaults, which
 * DocumentedDefault() puts into words, so a change to an option's range or default belongs in its
 * row.
 */
#include "option_table.h"

#include <arpa/inet.h>

#include "install_layout.h"
#include "trusted_proxies.h"
#include "urls.h"

namespace {

// Parses a whole decimal number within [min, max]; no sign, no suffix.
bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t& out) {
    // UINT64_MAX has 20 digits, so a longer text is refused at once, even one padded with zeros.
    // Shorter padding is accepted: "0080" gives 80.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap silently and a
        // huge number could then pass the range check. With v at 1844674407370955161 a last digit
        // of 5 still fits and gives UINT64_MAX; a 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    // Both ends belong to the range. out is written only after this test, so a refused text leaves
    // the caller's value alone.
    if (v < min || v > max) return false;
    out = v;
    return true;
}

// Splits "ADDR:PORT" or "[V6ADDR]:PORT"; the address must be numeric.
bool ParseListen(const std::string& text, std::string& addr, uint16_t& port) {
    // Parsed into locals first: addr and port change together at the end, or not at all when any
    // part is bad.
    std::string host, portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // The bracket must be followed by a colon; the length is tested first so that text[close +
        // 1] exists. "[::1]" alone is refused here, while "[::1]:" passes and fails later on its
        // empty port.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and the port text
        // starts at index 6. The address is stored without its brackets, as inet_pton() wants it.
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    } else {
        // An IPv6 address without brackets ends up here too: "::1:8080" splits at its last colon
        // into "::1" and "8080", and the IPv4 test then refuses "::1". A host name such as
        // "localhost" fails the same test, as nothing is resolved.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        in_addr a4;
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    }
    uint64_t p = 0;
    // Port 0 is let through on purpose, since the option offers it as a way to get a free port.
    // The upper limit makes the cast to 16 bits below lossless.
    if (!ParseNumber(portText, 0, 65535, p)) return false;
    addr = host;
    port = static_cast<uint16_t>(p);
    return true;
}

// --- readers of the options that are not a plain number ---------------------

bool ReadListen(const std::string& value, HostOptions& opts, std::string& error) {
    if (ParseListen(value, opts.listenAddress, opts.listenPort)) return true;
    error = "--listen wants ADDR:PORT with a numeric address, not '" + value + "'";
    return false;
}

// Only an empty value is refused here; whether the directory can be used shows when the host
// prepares it. A second call replaces the first value.
bool ReadPrefix(const std::string& value, HostOptions& opts, std::string& error) {
    if (value.empty()) {
        error = "--prefix wants a directory";
        return false;
    }
    opts.prefix = value;
    return true;
}

bool ReadMount(const std::string& value, HostOptions& opts, std::string& error) {
    // The first equals sign separates the two parts, so the library path may contain more of them:
    // "/scripts/a.dll=/opt/x=y.so" gives the library "/opt/x=y.so". Without any sign, m stays
    // empty and the test below reports it.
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
        // Letter case is ignored, so "/Scripts/A.dll" after "/scripts/a.dll" counts as the same
        // mount. The library is not compared, as several mounts may share one.
        if (EqualsIgnoreCase(existing.url, m.url)) {
            error = "--mount " + m.url + " is given twice";
            return false;
        }
    }
    opts.mounts.push_back(m);
    return true;
}

// A function and not a constant, because DefaultLibrary() looks at where the running binary lies.
// The text has the URL=LIBRARY form that ReadMount() takes.
std::string DefaultMount() { return "/scripts/brimly.dll=" + DefaultLibrary(); }

// The path is stored as given; main() resolves it with realpath() and stops the host when that
// fails.
bool ReadDocroot(const std::string& value, HostOptions& opts, std::string& error) {
    if (value.empty()) {
        error = "--docroot wants a directory";
        return false;
    }
    opts.docroot = value;
    return true;
}

bool ReadBuffering(const std::string& value, HostOptions& opts, std::string& error) {
    // The match is exact, so "ON", "1" or an empty value is an error and does not silently count
    // as off.
    if (value != "on" && value != "off") {
        error = "--request-buffering wants on or off, not '" + value + "'";
        return false;
    }
    opts.bufferBodies = value == "on";
    return true;
}

bool ReadPassEnv(const std::string& value, HostOptions& opts, std::string& error) {
    // A name cannot hold an equals sign, so "NAME=value" is refused: the option keeps a variable
    // that exists and does not set one. Names add up over repeated calls.
    if (value.empty() || value.find('=') != std::string::npos) {
        error = "--pass-env wants the name of an environment variable, not '" + value + "'";
        return false;
    }
    opts.passEnv.push_back(value);
    return true;
}

bool ReadAccessLog(const std::string& value, HostOptions& opts, std::string& error) {
    if (value.empty()) {
        error = "--access-log wants a file, or - for standard error";
        return false;
    }
    // "-" is stored like a file name; its meaning is left to the code that opens the log.
    opts.accessLog = value;
    return true;
}

// The list, the message and the result are all left to ParseNetworks(); nothing is checked here.
bool ReadTrustProxy(const std::string& value, HostOptions& opts, std::string& error) {
    return ParseNetworks(value, opts.trustedProxies, error);
}

// 24 * 60 * 60 * 1000 milliseconds, one day.
constexpr uint64_t kDayMs = 86400000;  // the longest time any of the time-outs may be

// clang-format off
const HostOption kOptions[] = {
    {.name = "--listen", .value = "ADDR:PORT", .defaultValue = "127.0.0.1:8080",
     .help = "address to listen on; port 0 picks a free one", .read = ReadListen},
    {.name = "--prefix", .value = "DIR", .defaultValue = "./var",
     .help = "platform prefix of the extension, its drive_c lies below it; handed over as BRIMLY_PREFIX; "
             "request bodies wait in DIR/tmp",
     .read = ReadPrefix},
    {.name = "--mount", .value = "URL=LIBRARY", .defaultAt = DefaultMount,
     .defaultNote = "/scripts/brimly.dll = the libbrimly.so built with the host (installed: "
                    "lib/brimly/libbrimly.so beside the host's bin)",
     .help = "extension to load and the URL it answers, at and below it; may be given more than once, "
             "also for one library: each mount loads an instance of its own",
     .read = ReadMount},
    {.name = "--docroot", .value = "DIR", .defaultAt = DefaultDocroot,
     .defaultNote = "host/demo (installed: share/brimly/demo)",
     .help = "static files, served for every path no mount answers", .read = ReadDocroot},
    {.name = "--request-buffering", .value = "on|off", .defaultValue = "on",
     .help = "on: the extension runs once the whole body has arrived; off: it reads the body from the client "
             "while it runs",
     .read = ReadBuffering},
    {.name = "--read-ahead", .value = "BYTES", .kind = OptionKind::Number, .defaultValue = "49152",
     .help = "with buffering off: body bytes read before the extension runs",
     .number = &HostOptions::readAhead, .min = 0, .max = kMaxReadAhead, .unit = "a byte count"},
    {.name = "--max-body", .value = "BYTES", .kind = OptionKind::Number, .defaultValue = "4294967294",
     .help = "largest request body; larger ones get 413",
     .number = &HostOptions::maxBody, .min = 0, .max = kMaxBodyLimit, .unit = "a byte count"},
    {.name = "--request-timeout-ms", .value = "N", .kind = OptionKind::Number, .defaultValue = "30000",
     .help = "silence on a connection that ends it, idle or not",
     .number = &HostOptions::requestTimeoutMs, .min = 1, .max = kDayMs, .unit = "milliseconds"},
    {.name = "--header-timeout-ms", .value = "N", .kind = OptionKind::Number, .defaultValue = "20000",
     .help = "time for a whole request header, from its first byte; past it 408",
     .number = &HostOptions::headerTimeoutMs, .min = 1, .max = kDayMs, .unit = "milliseconds"},
    {.name = "--min-body-rate", .value = "BYTES", .kind = OptionKind::Number, .defaultValue = "1024",
     .help = "bytes a second a buffered body must average once the grace time is over, or 408; bytes sent "
             "ahead earn at most 5 s; 0 switches it off",
     .number = &HostOptions::minBodyRate, .min = 0, .max = 1ULL << 40, .unit = "bytes a second"},
    {.name = "--body-grace-ms", .value = "N", .kind = OptionKind::Number, .defaultValue = "10000",
     .help = "time a body has before the rate counts",
     .number = &HostOptions::bodyGraceMs, .min = 0, .max = kDayMs, .unit = "milliseconds"},
    {.name = "--max-queue", .value = "N", .kind = OptionKind::Number, .defaultValue = "1024",
     .help = "requests of one mount admitted and not yet running; past it 503",
     .number = &HostOptions::maxQueue, .min = 1, .max = 1000000, .unit = "a number"},
    {.name = "--max-connections", .value = "N", .kind = OptionKind::Number, .defaultValue = "10000",
     .help = "open connections; past it the oldest idle one is closed, else the header arriving longest is "
             "cut (408), else the new one gets 503; /healthz and /metrics have 32 more",
     .number = &HostOptions::maxConnections, .min = 1, .max = 1000000, .unit = "a number"},
    {.name = "--max-header-memory", .value = "BYTES", .kind = OptionKind::Number, .defaultValue = "33554432",
     .help = "buffer bytes all request headers still arriving may hold; past it the header arriving longest "
             "is cut (408)",
     .number = &HostOptions::maxHeaderMemory, .min = 1ULL << 20, .max = 1ULL << 40, .unit = "a byte count"},
    {.name = "--max-connections-per-client", .value = "N", .kind = OptionKind::Number, .defaultValue = "64",
     .help = "open connections from one address (a trusted proxy's are not counted); past it 429; "
             "0: no limit",
     .number = &HostOptions::maxConnectionsPerClient, .min = 0, .max = 1000000, .unit = "a number"},
    {.name = "--max-bodies-per-client", .value = "N", .kind = OptionKind::Number, .defaultValue = "16",
     .help = "request bodies of one client arriving for the extensions at once (the client a trusted proxy "
             "names); past it 429; 0: no limit",
     .number = &HostOptions::maxBodiesPerClient, .min = 0, .max = 1000000, .unit = "a number"},
    {.name = "--drain-ms", .value = "N", .kind = OptionKind::Number, .defaultValue = "30000",
     .help = "on SIGTERM or SIGINT, how long the requests in progress may still take",
     .number = &HostOptions::drainMs, .min = 0, .max = kDayMs, .unit = "milliseconds"},
    {.name = "--threads", .value = "N", .kind = OptionKind::Number, .defaultNote = "one per core, at most 4",
     .help = "I/O threads; every connection runs on one of them",
     .number = &HostOptions::threads, .min = 1, .max = kMaxThreads, .unit = "a number"},
    {.name = "--pass-env", .value = "NAME",
     .help = "keep the environment variable NAME for the extensions; every other one but PATH, TZ, LANG, "
             "LC_* and BRIMLY_PREFIX is dropped at start; may be given more than once",
     .read = ReadPassEnv},
    {.name = "--access-log", .value = "FILE|-", .defaultValue = "-", .defaultNote = "standard error",
     .help = "one line per request, in the combined log format with the request's time and body bytes "
             "received; SIGHUP opens FILE again, for rotation by moving it away",
     .read = ReadAccessLog},
    {.name = "--trust-proxy", .value = "CIDR[,CIDR...]", .defaultNote = "none",
     .help = "proxies (addresses or networks) whose X-Forwarded-For names the client: REMOTE_ADDR, "
             "REMOTE_HOST and the access log take the right-most address of it that is not a trusted "
             "proxy; may be given more than once",
     .read = ReadTrustProxy},
    {.name = "--check", .kind = OptionKind::Switch,
     .help = "check the configuration of every mount as its requests would see it, print the paths and URLs "
             "in force and every problem and warning, and exit: 0 when there is no problem, 1 otherwise",
     .flag = &HostOptions::check},
    {.name = "--version", .kind = OptionKind::Switch, .help = "print the host's version and exit",
     .flag = &HostOptions::version},
    {.name = "--man", .kind = OptionKind::Switch, .help = "print the manual page (roff) and exit",
     .flag = &HostOptions::man},
    {.name = "--help", .alias = "-h", .kind = OptionKind::Switch, .help = "print this text and exit",
     .flag = &HostOptions::help},
};
// clang-format on

}  // namespace

// The table is static, so the span and the row pointers from FindHostOption() stay valid for the
// whole run.
std::span<const HostOption> HostOptionTable() { return kOptions; }

// Compares whole names, so "-h" finds the --help row through its alias but "--hel" finds nothing.
// The alias is tested for null first, because comparing a string with a null pointer is undefined.
// The caller must expect nullptr for an unknown name.
const HostOption* FindHostOption(const std::string& name) {
    for (const HostOption& row : kOptions)
        if (name == row.name || (row.alias && name == row.alias)) return &row;
    return nullptr;
}

// The row's kind decides which of its members are used: flag for a switch, number with min, max
// and unit for a number, read for a text. A new row must fill in those of its kind, as none is
// tested for null here.
bool ReadHostOption(const HostOption& row, const std::string& value, HostOptions& opts, std::string& error) {
    switch (row.kind) {
    // A switch can only be turned on, and value is ignored.
    case OptionKind::Switch: opts.*(row.flag) = true; return true;
    case OptionKind::Number: {
        uint64_t n = 0;
        // The message is built from the row, so it follows a changed range: "--max-queue" with 0
        // gives "--max-queue wants a number from 1 to 1000000".
        if (!ParseNumber(value, row.min, row.max, n)) {
            error = std::string(row.name) + " wants " + row.unit + " from " + std::to_string(row.min) + " to " +
                    std::to_string(row.max);
            return false;
        }
        // A pointer to member names the field, so this one branch serves each numeric option.
        opts.*(row.number) = n;
        return true;
    }
    case OptionKind::Text: return row.read(value, opts, error);
    }
    // Reached only when kind holds none of the three values above, as each case returns.
    return false;
}

// "--access-log" gives "- (standard error)", "--listen" its value alone, "--threads" its note
// alone, and "--check" an empty text. A default worked out at run time, as for "--mount", appears
// through its note; defaultAt is not called, so the text does not depend on where the host is
// installed.
std::string DocumentedDefault(const HostOption& row) {
    if (row.defaultValue && row.defaultNote) return std::string(row.defaultValue) + " (" + row.defaultNote + ")";
    if (row.defaultValue) return row.defaultValue;
    return row.defaultNote ? row.defaultNote : "";
}
