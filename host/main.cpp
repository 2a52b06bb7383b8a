// brimly-host: serves the extension at its mount URL and the docroot's
// files everywhere else, until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "connection.h"
#include "environment.h"
#include "prefix.h"
#include "server.h"

namespace {

int gStopWrite = -1;
HostContext* gHost = nullptr;

// Async-signal-safe: a flag and one byte into the stop pipe. A second
// signal takes the default action, so a hung request can still be ended.
void OnStopSignal(int sig)
{
    int saved = errno;
    if (gHost)
        gHost->stopping.store(true);
    char b = 1;
    if (write(gStopWrite, &b, 1) < 0) {
        // The pipe is already full of stop bytes: enough.
    }
    signal(sig, SIG_DFL);
    errno = saved;
}

int Fail(const std::string& message)
{
    std::cerr << "brimly-host: " << message << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    HostContext host;
    std::string error;
    if (!ParseHostOptions(argc, argv, host.opts, error))
        return Fail(error);
    if (host.opts.help) {
        std::cout << HostUsage();
        return 0;
    }
    host.serverSoftware = std::string("brimly-host/") + BRIMLY_HOST_VERSION;
    // Before any extension is loaded or any thread started.
    ScrubEnvironment(host.opts.passEnv);

    char* docroot = realpath(host.opts.docroot.c_str(), nullptr);
    if (!docroot)
        return Fail("docroot " + host.opts.docroot + ": " + strerror(errno));
    host.docrootReal = docroot;
    free(docroot);

    // The prefix and its lock first: a second host on it stops here,
    // before it loads anything that could touch the first one's files.
    int lockFd = PreparePrefix(host.opts.prefix, host.prefix, error);
    if (lockFd < 0)
        return Fail(error);
    setenv("BRIMLY_PREFIX", host.prefix.c_str(), 1);

    unsigned port = 0;
    int listenFd = ListenOn(host.opts, port, error);
    if (listenFd < 0)
        return Fail(error);

    for (const Mount& m : host.opts.mounts) {
        LoadedExtension ext;
        if (!LoadExtension(m, ext, error))
            return Fail(error);
        std::cout << "extension " << ext.url << ": " << ext.description << " (ISAPI " << (ext.version >> 16) << "."
                  << (ext.version & 0xFFFF) << ", " << ext.library << ")" << std::endl;
        host.extensions.push_back(ext);
    }

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return Fail(std::string("cannot create the stop pipe: ") + strerror(errno));
    host.stopFd = pipeFds[0];
    gStopWrite = pipeFds[1];
    gHost = &host;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string shown = host.opts.listenAddress.find(':') != std::string::npos ? "[" + host.opts.listenAddress + "]"
                                                                                 : host.opts.listenAddress;
    std::cout << "listening on http://" << shown << ":" << port << "/" << std::endl;

    RunServer(host, listenFd);

    for (LoadedExtension& ext : host.extensions)
        StopExtension(ext);
    std::cout << "stopped" << std::endl;
    close(lockFd);
    return 0;
}
