// One client connection: requests read one after the other (keep-alive),
// each answered from the docroot or handed to the extension of its mount.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "extension.h"
#include "options.h"

struct HostContext {
    HostOptions opts;
    std::string docrootReal;     // the docroot without links, for the containment test
    std::string prefix;          // absolute
    std::vector<LoadedExtension> extensions;
    std::string serverSoftware;  // "brimly-host/1.0"
    int stopFd = -1;             // readable once the host is stopping
    std::atomic<bool> stopping{false};
    std::mutex logMutex;

    // One line on stderr, whole.
    void Log(const std::string& line);
};

// Serves the connected socket fd until the client is done, a time-out or
// a fault ends it, or the host stops; closes fd.
void ServeConnection(HostContext& host, int fd);
