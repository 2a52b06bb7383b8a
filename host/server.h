// The listening socket, the I/O threads that serve every connection, the
// workers that run the extensions, and the orderly stop.
#pragma once

#include <string>

#include "connection.h"

// Binds and listens on the configured address. Returns the listening
// descriptor and the actual port (for port 0), or -1 with a one-line message.
int ListenOn(const HostOptions& opts, unsigned& port, std::string& error);

// How RunServer ended.
struct ServerEnd {
    bool acceptFailed = false;    // the listening socket failed; the one line saying why is logged
    bool workersFinished = true;  // false: an extension is still in a request it did not return from
};

// Serves connections on listenFd until SIGINT or SIGTERM (SIGHUP is logged
// and changes nothing) or until the listening socket fails for good (logged
// in one line), then stops accepting at once, lets the requests in progress
// and in the queues finish within opts.drainMs, and closes what is left.
// Prints readyLine on stdout once signals are handled and connections are
// taken. Closes listenFd.
ServerEnd RunServer(HostContext& host, int listenFd, const std::string& readyLine);
