// One client connection on an I/O thread: requests read one after the other
// (keep-alive), each answered from the docroot, by the host itself
// (/healthz), or by the extension of its mount on that mount's worker.
// Nothing here blocks the thread: a connection that waits costs memory for
// its socket and a timer, and no thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access_log.h"
#include "client_limits.h"
#include "extension.h"
#include "metrics.h"
#include "mount_health.h"
#include "options.h"
#include "worker.h"

class Connection;

// One I/O thread: its event loop and the connections it serves.
struct IoThread {
    boost::asio::io_context ioc{1};
    // Made with the thread, so that the event loop's own descriptors (its
    // epoll, eventfd and timerfd) exist from the start: made at the first
    // connection, where clients may have taken every descriptor, they would
    // end the host with an exception.
    boost::asio::steady_timer reactorMade{ioc};
    std::list<std::weak_ptr<Connection>> connections;    // touched on this thread only
    std::vector<char> drain = std::vector<char>(16384);  // what closing connections still send lands here
    // Content-Length bodies are read here and kept at once, one read at a
    // time: no connection needs a read buffer of its own. Not touched (nor
    // resident) until a body arrives.
    static constexpr size_t kBodyBufferBytes = 1024 * 1024;
    std::unique_ptr<char[]> body{new char[kBodyBufferBytes]};
};

struct HostContext {
    HostOptions opts;
    std::string docrootReal;  // the docroot without links, for the containment test
    std::string prefix;       // absolute
    std::string bodyDir;      // <prefix>/tmp: request bodies too large for memory
    std::vector<LoadedExtension> extensions;
    std::vector<std::unique_ptr<ExtensionWorker>> workers;  // one per extension, in the same order
    std::vector<std::unique_ptr<MountHealth>> health;       // one per extension, in the same order
    // Closes the files of large bodies once their request is done: giving
    // back a file's pages takes a while, and neither an I/O thread nor a
    // worker should wait for it.
    std::unique_ptr<ExtensionWorker> releaser;
    std::string serverSoftware;  // "brimly-host/1.0"
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::atomic<bool> stopping{false};
    std::atomic<long> open{0};       // connections open
    std::atomic<long> receiving{0};  // requests for an extension whose body is arriving

    // Connections with nothing in progress, the longest waiting first:
    // waiting for their next request, or lingering after their last answer.
    std::mutex idleMutex;  // guards idle and heads
    std::list<std::weak_ptr<Connection>> idle;
    // Connections whose request header is arriving, the longest waiting
    // first, and the buffer bytes they hold together (--max-header-memory).
    std::list<std::weak_ptr<Connection>> heads;
    std::atomic<long long> headBytes{0};

    std::mutex logMutex;
    AccessLog accessLog;
    HostMetrics metrics;
    ClientCounts clients;  // connections and bodies per client, for the per-client limits

    // One line on stderr, whole.
    void Log(const std::string& line);
    // Closes the connection that has waited longest for a request (or
    // lingered longest after its answer), to make room for a new one. False
    // when no connection is idle. (One whose request has arrived meanwhile,
    // not read yet, stays.)
    bool CloseOldestIdle();
    // Cuts (408) the connection whose header has been arriving longest, to
    // make room for a new one. False when no header is arriving. (One whose
    // client has sent on meanwhile is read instead, not cut.)
    bool CutOldestHead();
    // Cuts (408) the headers arriving longest until the others hold no
    // more than --max-header-memory.
    void CutHeadsOverBudget();

  private:
    bool CutHeads(long long excess, const std::string& reason, bool forNewcomer);
};

// Connections the host opens past --max-connections when none is idle or in
// its header to close for them: they are answered at /healthz and /metrics
// only, so that a load balancer and an operator still see the host's state.
constexpr long kReservedConnections = 32;

// How an accepted connection is let in.
enum class Admission {
    Open,               // served
    ClientConnections,  // its address has --max-connections-per-client open: 429
    HostOnly,           // --max-connections open and none to close for it: on the reserve, /healthz
                        // and /metrics are answered, any other request gets 503
    Connections,        // that, and the reserve taken too: 503 at once
};

// Serves an accepted socket on io's thread (call it there) until it closes;
// the caller has counted it in host.open, the close takes it out, and in
// host.clients under counted (unless empty), which the close drops too.
void StartConnection(HostContext& host, IoThread& io, boost::asio::ip::tcp::socket socket, Admission admission,
                     std::string counted);

// On io's thread, once the host is stopping: closes the connections that
// wait for a request (all: every connection), and lets the others finish
// the request they are in.
void StopConnections(IoThread& io, bool all);
