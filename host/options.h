// The host's command line: what it serves, where, and with which limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trusted_proxies.h"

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
    uint64_t readAhead = 49152;             // bytes handed over in lpbData when the body is streamed
    uint64_t requestTimeoutMs = 30000;      // silence on a socket that ends the request
    uint64_t headerTimeoutMs = 20000;       // the whole request header, from its first byte
    uint64_t minBodyRate = 1024;            // bytes a second a body must keep up after the grace time; 0: off
    uint64_t bodyGraceMs = 10000;           // time a body may take before the rate counts
    uint64_t maxBody = 4294967294ULL;       // 0xFFFFFFFF is kept for "length unknown"
    uint64_t maxQueue = 1024;               // requests of one mount waiting for its extension
    uint64_t maxConnections = 10000;        // open connections; past it the oldest idle one is closed
    uint64_t maxConnectionsPerClient = 64;  // open connections of one peer address; 0: no limit
    uint64_t maxBodiesPerClient = 16;       // bodies of one client arriving for an extension; 0: no limit
    uint64_t maxHeaderMemory = 32ULL << 20;  // buffer bytes of all request headers still arriving
    uint64_t drainMs = 30000;               // how long a stop waits for requests in progress
    unsigned threads = 0;                   // I/O threads; 0: one per core, at most kDefaultMaxThreads
    bool bufferBodies = true;               // --request-buffering on: whole body before the extension
    std::vector<std::string> passEnv;       // environment variables kept besides the default ones
    std::string accessLog = "-";            // the access log's file, "-" for standard error
    std::vector<Network> trustedProxies;    // peers whose X-Forwarded-For names the client
    bool help = false;
    bool check = false;                     // check the configuration and exit
    bool version = false;
};

// Largest body a control block can describe: cbTotalBytes is 32 bits and
// 0xFFFFFFFF means a chunked body of unknown length.
constexpr uint64_t kMaxBodyLimit = 4294967294ULL;
// Read-ahead is one buffer per connection; 64 MiB keeps a pool of them sane.
constexpr uint64_t kMaxReadAhead = 64ULL * 1024 * 1024;
constexpr unsigned kMaxThreads = 64;
constexpr unsigned kDefaultMaxThreads = 4;

// The I/O threads to run: opts.threads, or one per core up to
// kDefaultMaxThreads when it is 0.
unsigned IoThreadCount(const HostOptions& opts);

// Parses argv into opts (defaults filled in, the default mount and docroot
// included). Returns true, or false with a one-line message in error.
bool ParseHostOptions(int argc, char** argv, HostOptions& opts, std::string& error);

// The --help text.
std::string HostUsage();
