// brimly-host: serves the extension at its mount URL and the docroot's
// files everywhere else, until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "body_store.h"
#include "check.h"
#include "check_tool.h"
#include "connection.h"
#include "environment.h"
#include "install_layout.h"
#include "prefix.h"
#include "server.h"

namespace {

// Lets the host hold as many connections as its limit asks for: the soft
// descriptor limit goes up to the hard one.
void RaiseDescriptorLimit() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int Fail(const std::string& message) {
    std::cerr << "brimly-host: " << message << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    HostContext host;
    std::string error;
    if (!ParseHostOptions(argc, argv, host.opts, error)) return Fail(error);
    if (host.opts.help) {
        std::cout << HostUsage();
        return 0;
    }
    if (host.opts.version) {
        std::cout << "brimly-host " BRIMLY_HOST_VERSION << std::endl;
        return 0;
    }
    if (host.opts.man) {
        std::cout << HostManPage(BRIMLY_HOST_VERSION);
        return 0;
    }
    host.serverSoftware = std::string("brimly-host/") + BRIMLY_HOST_VERSION;
    // A client that closes while its answer goes out makes the next write
    // fail with EPIPE; that must fail the write, never end the process.
    // sendfile() has no MSG_NOSIGNAL, and an extension or a program it runs
    // may write to a closed pipe or socket too: ignored for the whole
    // process, before any thread starts (threads inherit the disposition).
    signal(SIGPIPE, SIG_IGN);
    // Before any extension is loaded or any thread started.
    ScrubEnvironment(host.opts.passEnv);
    // The check sees the environment the extensions will see.
    if (host.opts.check) return RunConfigurationCheck(host.opts);

    char* docroot = realpath(host.opts.docroot.c_str(), nullptr);
    if (!docroot) return Fail("docroot " + host.opts.docroot + ": " + strerror(errno));
    host.docrootReal = docroot;
    free(docroot);

    // The prefix and its lock first: a second host on it stops here,
    // before it loads anything that could touch the first one's files.
    int lockFd = PreparePrefix(host.opts.prefix, host.prefix, error);
    if (lockFd < 0) return Fail(error);
    setenv("BRIMLY_PREFIX", host.prefix.c_str(), 1);
    // Bodies that a killed host left in its temporary folder go now.
    host.bodyDir = host.prefix + "/tmp";
    if (!PrepareBodyDir(host.bodyDir, error)) return Fail(error);
    RaiseDescriptorLimit();
    if (!host.accessLog.Open(host.opts.accessLog, error)) return Fail(error);

    unsigned port = 0;
    int listenFd = ListenOn(host.opts, port, error);
    if (listenFd < 0) return Fail(error);

    // Every mount's extension is an instance of its own; further mounts of
    // one library load private copies of it from here. Only this host
    // (it holds the prefix's lock) uses the folder: copies a killed host
    // left go now.
    std::string copyDir = host.prefix + "/extensions";
    if (!PrepareBodyDir(copyDir, error)) return Fail(error);
    for (const Mount& m : host.opts.mounts) {
        LoadedExtension ext;
        if (!LoadExtensionInstance(m, host.extensions.size(), host.extensions, copyDir, ext, error)) {
            for (LoadedExtension& loaded : host.extensions) RemoveExtensionCopy(loaded);
            return Fail(error);
        }
        std::cout << "extension " << ext.url << ": " << ext.description << " (ISAPI " << (ext.version >> 16) << "."
                  << (ext.version & 0xFFFF) << ", " << ext.library << (ext.copy.empty() ? "" : " as " + ext.copy) << ")"
                  << std::endl;
        host.extensions.push_back(ext);
        // What --check would report, once, before the first request.
        MountFindings found = RunCheckTool(CheckTool(), ext.url);
        for (const std::string& problem : found.problems)
            std::cerr << "brimly-host: warning: " << ext.url << ": " << problem << std::endl;
        for (const std::string& warning : found.warnings)
            std::cerr << "brimly-host: warning: " << ext.url << ": " << warning << std::endl;
    }

    std::string shown = host.opts.listenAddress.find(':') != std::string::npos ? "[" + host.opts.listenAddress + "]"
                                                                               : host.opts.listenAddress;
    ServerEnd end = RunServer(host, listenFd, "listening on http://" + shown + ":" + std::to_string(port) + "/");
    // A host that could not accept connections did not do its job: 1, its
    // reason already on standard error.
    int status = end.acceptFailed ? 1 : 0;
    if (!end.workersFinished) {
        // An extension never returned from a request: its thread cannot be
        // joined, nor the extension told to end under it.
        for (LoadedExtension& ext : host.extensions) RemoveExtensionCopy(ext);
        std::cout << "stopped" << std::endl;
        std::cerr.flush();
        _exit(status);
    }

    for (LoadedExtension& ext : host.extensions) StopExtension(ext);
    std::cout << "stopped" << std::endl;
    close(lockFd);
    return status;
}
