// The host's command line: what it serves, where, and with which limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Mount {
    std::string url;      // "/scripts/brimly.dll": this path and every path below it
    std::string library;  // the extension's shared library
};

struct HostOptions {
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8080;
    std::string prefix = "./var";
    std::vector<Mount> mounts;              // empty after parsing means the default mount
    std::string docroot;
    uint64_t readAhead = 49152;             // bytes handed to the extension in lpbData
    uint64_t requestTimeoutMs = 30000;      // silence on a socket that ends the request
    uint64_t maxBody = 4294967294ULL;       // 0xFFFFFFFF is kept for "length unknown"
    unsigned threads = 16;                  // connections served at the same time
    std::vector<std::string> passEnv;       // environment variables kept besides the default ones
    bool help = false;
};

// Largest body a control block can describe: cbTotalBytes is 32 bits and
// 0xFFFFFFFF means a chunked body of unknown length.
constexpr uint64_t kMaxBodyLimit = 4294967294ULL;
// Read-ahead is one buffer per connection; 64 MiB keeps a pool of them sane.
constexpr uint64_t kMaxReadAhead = 64ULL * 1024 * 1024;
constexpr unsigned kMaxThreads = 1024;

// Parses argv into opts (defaults filled in, the default mount and docroot
// included). Returns true, or false with a one-line message in error.
bool ParseHostOptions(int argc, char** argv, HostOptions& opts, std::string& error);

// The --help text.
std::string HostUsage();
