#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;

int ListenOn(const HostOptions& opts, unsigned& port, std::string& error)
{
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
    if (!ec)
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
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

struct Pool {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> waiting;   // accepted, not yet taken by a thread
    unsigned busy = 0;         // threads serving a connection
    bool closed = false;
};

void Worker(HostContext& host, Pool& pool)
{
    for (;;) {
        int fd;
        {
            std::unique_lock<std::mutex> lock(pool.mutex);
            pool.changed.wait(lock, [&] { return pool.closed || !pool.waiting.empty(); });
            if (pool.waiting.empty())
                return;
            fd = pool.waiting.front();
            pool.waiting.pop_front();
            ++pool.busy;
        }
        ServeConnection(host, fd);
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            --pool.busy;
        }
        pool.changed.notify_all();
    }
}

}  // namespace

void RunServer(HostContext& host, int listenFd)
{
    Pool pool;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < host.opts.threads; ++i)
        threads.emplace_back(Worker, std::ref(host), std::ref(pool));

    for (;;) {
        {
            // Take a connection only when a thread is free for it.
            std::unique_lock<std::mutex> lock(pool.mutex);
            // Bounded waits: a stop comes from a signal, which notifies nobody.
            while (!pool.changed.wait_for(lock, std::chrono::milliseconds(200), [&] {
                return host.stopping.load() || pool.busy + pool.waiting.size() < host.opts.threads;
            })) {
            }
        }
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {host.stopFd, POLLIN, 0}};
        // A bounded wait, so that a stop is seen even while the pool is full.
        int r = poll(fds, 2, 1000);
        if (host.stopping.load() || (r > 0 && (fds[1].revents & POLLIN)))
            break;
        if (r <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                usleep(100 * 1000);  // out of descriptors: let connections finish
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            pool.waiting.push_back(fd);
        }
        pool.changed.notify_all();
    }

    close(listenFd);
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.closed = true;
    }
    pool.changed.notify_all();
    for (std::thread& t : threads)
        t.join();
}
