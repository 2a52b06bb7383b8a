// The listening socket and the bounded pool of connection threads.
#pragma once

#include <string>

#include "connection.h"

// Binds and listens on the configured address. Returns the listening
// descriptor and the actual port (for port 0), or -1 with a one-line message.
int ListenOn(const HostOptions& opts, unsigned& port, std::string& error);

// Accepts connections on listenFd and serves each on one of opts.threads
// threads, taking no more connections than there are free threads (the
// rest wait in the kernel's queue). Returns once host.stopFd is readable
// and every connection in progress has finished; closes listenFd.
void RunServer(HostContext& host, int listenFd);
