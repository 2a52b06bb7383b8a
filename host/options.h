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

// Every field is filled in by ParseHostOptions: the defaults, bounds and
// help of the options live in their table (option_table.cpp), not here.
struct HostOptions {
    std::string listenAddress;
    uint16_t listenPort = 0;
    std::string prefix;
    std::vector<Mount> mounts;
    std::string docroot;
    uint64_t readAhead = 0;                // bytes handed over in lpbData when the body is streamed
    uint64_t requestTimeoutMs = 0;         // silence on a socket that ends the request
    uint64_t headerTimeoutMs = 0;          // the whole request header, from its first byte
    uint64_t minBodyRate = 0;              // bytes a second a body must keep up after the grace time; 0: off
    uint64_t bodyGraceMs = 0;              // time a body may take before the rate counts
    uint64_t maxBody = 0;                  // at most kMaxBodyLimit
    uint64_t maxQueue = 0;                 // requests of one mount waiting for its extension
    uint64_t maxConnections = 0;           // open connections; past it the oldest idle one is closed
    uint64_t maxConnectionsPerClient = 0;  // open connections of one peer address; 0: no limit
    uint64_t maxBodiesPerClient = 0;       // bodies of one client arriving for an extension; 0: no limit
    uint64_t maxHeaderMemory = 0;          // buffer bytes of all request headers still arriving
    uint64_t drainMs = 0;                  // how long a stop waits for requests in progress
    uint64_t threads = 0;                  // I/O threads; 0: one per core, at most kDefaultMaxThreads
    bool bufferBodies = false;             // --request-buffering on: whole body before the extension
    std::vector<std::string> passEnv;      // environment variables kept besides the default ones
    std::string accessLog;                 // the access log's file, "-" for standard error
    std::vector<Network> trustedProxies;   // peers whose X-Forwarded-For names the client
    bool help = false;                     // print the --help text and exit
    bool check = false;                    // check the configuration and exit
    bool version = false;                  // print the version and exit
    bool man = false;                      // print the manual page and exit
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

// Parses argv into a fresh opts: each option's value, or its default where
// it is not given (the default mount and docroot included). Returns true,
// or false with a one-line message in error.
bool ParseHostOptions(int argc, char** argv, HostOptions& opts, std::string& error);

// The --help text, made from the option table.
std::string HostUsage();

// The manual page brimly-host(1) in roff (man(7)), made from the same table:
// every option with its value, its help and the README's default.
std::string HostManPage(const std::string& version);
