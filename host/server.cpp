#include "server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "trusted_proxies.h"
#include "worker.h"

namespace asio = boost::asio;
using boost::system::error_code;

int ListenOn(const HostOptions& opts, unsigned& port, std::string& error) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::address addr = asio::ip::make_address(opts.listenAddress, ec);
    std::string where = opts.listenAddress + ":" + std::to_string(opts.listenPort);
    if (ec) {
        error = "cannot listen on " + where + ": " + ec.message();
        return -1;
    }
    asio::ip::tcp::endpoint endpoint(addr, opts.listenPort);
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + where + ": " + ec.message();
        return -1;
    }
    port = acceptor.local_endpoint(ec).port();
    int fd = acceptor.release(ec);
    if (ec) {
        error = "cannot listen on " + where + ": " + ec.message();
        return -1;
    }
    // Not inherited by programs the extension starts (a scanner must not keep
    // the port), and never blocking the accept loop.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    return fd;
}

namespace {

using tcp = asio::ip::tcp;
constexpr int kAcceptRetryMs = 100;  // after running out of descriptors
constexpr int kDrainPollMs = 20;     // how often a stop looks whether the requests are done

// Whether an accept error says the listening socket itself is unusable (no
// longer a listening socket, or no socket at all), so that every accept
// after it fails the same way. Every other error passes: no descriptors or
// memory for now, or a connection that failed before it was taken.
bool ListenerFailed(const error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
           ec == asio::error::fault;
}

// "ADDR:PORT" of a bound socket, an IPv6 address in brackets.
std::string Where(const tcp::endpoint& endpoint) {
    asio::ip::address addr = endpoint.address();
    std::string shown = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return shown + ":" + std::to_string(endpoint.port());
}

struct Server {
    HostContext& host;
    std::vector<std::unique_ptr<IoThread>> ios;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::signal_set signals;
    size_t next = 0;
    std::mutex stopMutex;
    std::condition_variable stopSignalled;
    bool stopRequested = false;
    std::string where;          // the listening address, for the line that says accepting failed
    bool acceptFailed = false;  // written and read on the first I/O thread, read after the threads end

    Server(HostContext& h, std::vector<std::unique_ptr<IoThread>> threads)
        : host(h), ios(std::move(threads)), acceptor(ios[0]->ioc), retry(ios[0]->ioc), signals(ios[0]->ioc) {}

    void Accept() {
        IoThread& io = *ios[next];
        next = (next + 1) % ios.size();
        acceptor.async_accept(io.ioc, [this, &io](const error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || host.stopping.load()) return;
            if (ec && ListenerFailed(ec)) {
                // Retrying would only fail again: the host stops as on
                // SIGTERM, the requests in progress finishing, and exits
                // non-zero.
                host.Log("brimly-host: cannot accept on " + where + ": " + ec.message());
                acceptFailed = true;
                BeginStop();
                return;
            }
            if (ec) {
                // Out of descriptors: an idle connection makes room, and
                // the next accept waits a little.
                if (ec == asio::error::no_descriptors || ec.value() == ENFILE) host.CloseOldestIdle();
                retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
                retry.async_wait([this](const error_code& rec) {
                    if (!rec) Accept();
                });
                return;
            }
            // One address holds at most its share of the connections,
            // checked first, so that its surplus never closes anyone
            // else's. A trusted proxy speaks for many clients: its
            // connections are not counted.
            Admission admission = Admission::Open;
            std::string counted;
            error_code pec;
            tcp::endpoint peer = socket.remote_endpoint(pec);
            std::string address = pec ? std::string() : peer.address().to_string();
            if (host.opts.maxConnectionsPerClient > 0 && !address.empty() &&
                !InNetworks(host.opts.trustedProxies, address)) {
                if (host.clients.TakeConnection(address, host.opts.maxConnectionsPerClient)) counted = address;
                else admission = Admission::ClientConnections;
            }
            // Past the cap the connection idle longest is closed for the
            // new one, else the one whose header has been arriving longest
            // is cut; with neither, the new one may still ask for the
            // host's state on the reserve, and past that it is refused.
            long open = host.open.load();
            if (admission == Admission::Open && static_cast<uint64_t>(open) >= host.opts.maxConnections &&
                !host.CloseOldestIdle() && !host.CutOldestHead())
                admission = static_cast<uint64_t>(open) < host.opts.maxConnections + kReservedConnections
                                ? Admission::HostOnly
                                : Admission::Connections;
            ++host.open;
            asio::post(io.ioc, [this, &io, s = std::move(socket), admission, counted = std::move(counted)]() mutable {
                StartConnection(host, io, std::move(s), admission, std::move(counted));
            });
            Accept();
        });
    }

    void WaitSignal() {
        signals.async_wait([this](const error_code& ec, int sig) {
            if (ec) return;
            if (sig == SIGHUP) {
                // The access log opens its file anew, after a rotation moved it away.
                std::string error;
                if (host.opts.accessLog == "-")
                    host.Log("brimly-host: SIGHUP: the access log is standard error, nothing to open again");
                else if (host.accessLog.Reopen(error))
                    host.Log("brimly-host: SIGHUP: access log " + host.opts.accessLog + " opened again");
                else host.Log("brimly-host: SIGHUP: " + error + "; still writing to the old file");
                WaitSignal();
                return;
            }
            BeginStop();
        });
    }

    // On the first I/O thread: no new connections from now on; idle ones
    // close; a second SIGINT or SIGTERM takes the default action again, so
    // that a host that hangs can still be ended.
    void BeginStop() {
        host.stopping.store(true);
        error_code ec;
        acceptor.close(ec);
        retry.cancel();
        signals.remove(SIGINT, ec);
        signals.remove(SIGTERM, ec);
        for (auto& w : host.workers) w->Stop(false);
        for (auto& io : ios) asio::post(io->ioc, [&io] { StopConnections(*io, false); });
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            stopRequested = true;
        }
        stopSignalled.notify_all();
    }

    bool Drained() const {
        if (host.open.load() > 0) return false;
        for (const auto& w : host.workers)
            if (!w->idle()) return false;
        return true;
    }
};

}  // namespace

ServerEnd RunServer(HostContext& host, int listenFd, const std::string& readyLine) {
    unsigned count = IoThreadCount(host.opts);
    std::vector<std::unique_ptr<IoThread>> ios;
    for (unsigned i = 0; i < count; ++i) ios.push_back(std::make_unique<IoThread>());
    Server server(host, std::move(ios));

    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    server.acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
    tcp::endpoint local;
    if (!ec) local = server.acceptor.local_endpoint(ec);
    if (ec) {
        host.Log("brimly-host: cannot accept: " + ec.message());
        close(listenFd);
        return ServerEnd{.acceptFailed = true};
    }
    server.where = Where(local);

    host.releaser = std::make_unique<ExtensionWorker>(UINT64_MAX);
    host.releaser->Start();
    for (const LoadedExtension& ext : host.extensions) {
        (void)ext;
        host.workers.push_back(std::make_unique<ExtensionWorker>(host.opts.maxQueue, kWorkerIdleSpin));
        host.health.push_back(std::make_unique<MountHealth>());
        host.workers.back()->Start();
    }

    server.signals.add(SIGINT);
    server.signals.add(SIGTERM);
    server.signals.add(SIGHUP);
    server.WaitSignal();
    server.Accept();

    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> guards;
    std::vector<std::thread> threads;
    for (auto& io : server.ios) {
        guards.emplace_back(io->ioc.get_executor());
        threads.emplace_back([&io] { io->ioc.run(); });
    }
    std::cout << readyLine << std::endl;

    {
        std::unique_lock<std::mutex> lock(server.stopMutex);
        server.stopSignalled.wait(lock, [&] { return server.stopRequested; });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(host.opts.drainMs);
    while (!server.Drained() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
    if (!server.Drained()) {
        host.Log("brimly-host: drain time over (--drain-ms " + std::to_string(host.opts.drainMs) +
                 "): " + std::to_string(host.open.load()) + " connections closed");
        for (auto& w : host.workers) w->Stop(true);
        for (auto& io : server.ios) asio::post(io->ioc, [&io] { StopConnections(*io, true); });
    }

    // The closes above finish on their threads; then the loops end.
    guards.clear();
    for (auto& io : server.ios) {
        asio::post(io->ioc, [&io] { io->ioc.stop(); });
    }
    for (std::thread& t : threads) t.join();

    ServerEnd end{.acceptFailed = server.acceptFailed};
    host.releaser->Stop(false);
    host.releaser->Join(true);
    for (auto& w : host.workers) {
        w->Stop(true);
        if (!w->Join(false)) {
            host.Log("brimly-host: an extension is still in a request after the drain time; not waiting for it");
            end.workersFinished = false;
        }
    }
    // Such a job, when it returns, posts its end to its connection's I/O
    // thread: the (stopped) loops stay for it until the process ends.
    if (!end.workersFinished)
        for (auto& io : server.ios) static_cast<void>(io.release());
    return end;
}
