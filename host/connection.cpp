// A connection's life: admitted, waiting for a request, lingering after its
// last answer, closed; its place in the host's lists of idle connections
// and of heads arriving; and the deadlines its timer keeps.
#include "connection_class.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <ctime>
#include <iostream>
#include <mutex>

namespace {

std::string AddressText(const sockaddr_storage& ss, std::string* port) {
    char text[INET6_ADDRSTRLEN] = "";
    unsigned p = 0;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        p = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        p = ntohs(a->sin6_port);
    }
    if (port) *port = std::to_string(p);
    return text;
}

Connection::Peer PeerOf(int fd) {
    Connection::Peer peer;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer.remoteAddr = AddressText(ss, nullptr);
    len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer.localAddr = AddressText(ss, &peer.localPort);
    return peer;
}

}  // namespace

AnswerBytes HostAnswer(const std::string& serverSoftware, unsigned version, int status, std::string_view contentType,
                       const std::string& body, bool keep, bool head, bool stopping, std::string_view fields) {
    AnswerHead a;
    a.status = status;
    a.version = version;
    a.keep = keep;
    a.server = serverSoftware;
    a.contentType = contentType;
    a.fields = fields;
    a.contentLength = body.size();
    AnswerBytes out = WriteAnswerHead(a, stopping);
    if (!head) out.head += body;
    return out;
}

void Connection::Start(Admission admission, std::string counted) {
    countedConnection_ = std::move(counted);
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // Reads of a body are tried at once and give would_block when nothing
    // is there; the asynchronous operations work either way.
    sock_.non_blocking(true, ec);
    peer_ = PeerOf(sock_.native_handle());
    io_.connections.push_front(weak_from_this());
    regIt_ = io_.connections.begin();
    if (admission == Admission::ClientConnections || admission == Admission::Connections) {
        phase_ = Phase::Host;
        request_ = std::make_unique<Request>(host_);
        clock_gettime(CLOCK_REALTIME, &request_->startReal);
        request_->startSteady = HostClock::now();
        request_->client = peer_.remoteAddr;
        bool mine = admission == Admission::ClientConnections;
        int status = mine ? 429 : 503;
        std::string body = mine ? "Too many connections from your address; try again later.\n"
                                : "Too many connections; try again later.\n";
        request_->bodyBytesSent = body.size();
        LogRequest(status, mine ? "refused: " + std::to_string(host_.opts.maxConnectionsPerClient) +
                                      " connections open from " + peer_.remoteAddr + " (--max-connections-per-client)"
                                : "refused: " + std::to_string(host_.opts.maxConnections) +
                                      " connections open, none idle or in its header, and the " +
                                      std::to_string(kReservedConnections) + " more for /healthz taken");
        Send(HostAnswer(host_.serverSoftware, 11, status, kPlainText, body, false, false, false).head,
             [this] { Linger(); });
        return;
    }
    hostOnly_ = admission == Admission::HostOnly;
    WaitRequest();
}

void Connection::Close() {
    if (closed_) return;
    closed_ = true;
    LeaveIdle();
    LeaveHead();
    ++timerGen_;
    timer_.cancel();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    // A worker still in the extension finds its reads and writes failing.
    request_.reset();
    io_.connections.erase(regIt_);
    if (!countedConnection_.empty()) host_.clients.DropConnection(countedConnection_);
    --host_.open;
}

void Connection::OnStop(bool all) {
    if (closed_) return;
    if (all || phase_ == Phase::Idle || phase_ == Phase::Header) Close();
}

void Connection::EvictIfIdle() {
    // A request whose bytes are in the socket already came before the
    // newcomer: the connection is not idle, only not read yet.
    if (!closed_ && (phase_ == Phase::Lingering || (phase_ == Phase::Idle && !BytesWaiting()))) Close();
}

// True when the client has sent bytes the host has not read yet. Header
// reads leave them in the socket until the connection's own handler takes
// them, so that this sees them.
bool Connection::BytesWaiting() {
    error_code ec;
    size_t n = sock_.available(ec);
    return !ec && n > 0;
}

void Connection::EnterIdle() {
    std::lock_guard<std::mutex> lock(host_.idleMutex);
    if (idleListed_) return;
    host_.idle.push_back(weak_from_this());
    idleIt_ = std::prev(host_.idle.end());
    idleListed_ = true;
}

void Connection::LeaveIdle() {
    std::lock_guard<std::mutex> lock(host_.idleMutex);
    if (idleListed_) host_.idle.erase(idleIt_);
    idleListed_ = false;
}

void Connection::EnterHead() {
    std::lock_guard<std::mutex> lock(host_.idleMutex);
    host_.heads.push_back(weak_from_this());
    headIt_ = std::prev(host_.heads.end());
    headListed_ = true;
    ++headSeq_;
}

// Back in the list of headers arriving, as the one arriving longest, with
// its bytes counted again.
void Connection::RelistHead() {
    {
        std::lock_guard<std::mutex> lock(host_.idleMutex);
        if (!headListed_) {
            host_.heads.push_front(weak_from_this());
            headIt_ = host_.heads.begin();
            headListed_ = true;
        }
    }
    CountHeadBytes();
}

void Connection::LeaveHead() {
    {
        std::lock_guard<std::mutex> lock(host_.idleMutex);
        if (headListed_) host_.heads.erase(headIt_);
        headListed_ = false;
    }
    host_.headBytes -= headHeld_.exchange(0);
}

// The header's buffer counts in the host's total as it grows; past the
// budget the headers arriving longest are cut.
void Connection::CountHeadBytes() {
    long long now = in_ ? static_cast<long long>(in_->capacity()) : 0;
    long long delta = now - headHeld_.exchange(now);
    long long total = host_.headBytes += delta;
    if (delta > 0 && total > static_cast<long long>(host_.opts.maxHeaderMemory)) host_.CutHeadsOverBudget();
}

void Connection::CutHead(unsigned seq, const std::string& reason, bool forNewcomer) {
    if (closed_ || phase_ != Phase::Header || seq != headSeq_) return;
    // Its client has sent on, before the newcomer came: what it sent is read
    // first. (A header cut for the memory budget goes whatever it waits for.)
    if (forNewcomer && BytesWaiting()) {
        RelistHead();
        return;
    }
    // One try, never waiting: the connection goes now, whether or not the
    // client's socket takes the answer.
    std::string body = "The request header did not arrive in time.\n";
    error_code ec;
    std::string answer = HostAnswer(host_.serverSoftware, 11, 408, kPlainText, body, false, false, false).head;
    sock_.write_some(asio::buffer(answer), ec);
    request_->bodyBytesSent = ec ? 0 : body.size();
    LogRequest(408, reason);
    Close();
}

void Connection::WaitRequest() {
    request_.reset();
    streamReading_ = false;
    phase_ = Phase::Idle;
    if (host_.stopping.load()) {
        Close();
        return;
    }
    // Bytes of a pipelined request are there already; or the client sent its
    // next request as soon as it had the answer: read now, without a round
    // through the event loop.
    if ((in_ && in_->size() > 0) || BytesWaiting()) {
        ReadHeader();
        return;
    }
    // An idle connection keeps no buffer.
    in_.reset();
    phaseStart_ = HostClock::now();
    EnterIdle();
    ArmTimer();
    auto self = shared_from_this();
    sock_.async_wait(tcp::socket::wait_read, [self](const error_code& ec) {
        if (self->closed_) return;
        self->LeaveIdle();
        if (ec) {
            self->Close();
            return;
        }
        self->ReadHeader();
    });
}

// Reads and drops what the client still sends after our final answer, for
// a bounded time and amount, so that closing does not reset the connection
// before the client has read the answer.
void Connection::Linger() {
    phase_ = Phase::Lingering;
    // Its answer is out: at the cap it is closed for a newcomer, as an idle
    // one is, rather than a header cut or the newcomer refused.
    EnterIdle();
    // What is drained goes to the thread's buffer; the connection's own go.
    in_.reset();
    if (request_) std::vector<char>().swap(request_->chunk);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        Close();
        return;
    }
    lingered_ = 0;
    phaseStart_ = HostClock::now();
    ArmTimer();
    LingerStep();
}

void Connection::LingerStep() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(io_.drain), [self](const error_code& ec, size_t n) {
        if (self->closed_) return;
        self->lingered_ += n;
        if (ec || n == 0 || self->lingered_ >= kLingerBytes) self->Close();
        else self->LingerStep();
    });
}

HostClock::time_point Connection::Deadline(Cut& cut) const {
    const HostOptions& o = host_.opts;
    PaceLimit limit = PaceLimit::Silence;
    cut = Cut::Silence;
    if (writing_) {
        HostClock::time_point t =
            PaceDeadline(writePace_, o.requestTimeoutMs, o.bodyGraceMs, o.minBodyRate, kRateCreditMs, limit);
        cut = limit == PaceLimit::Rate ? Cut::Rate : Cut::Silence;
        return t;
    }
    switch (phase_) {
    case Phase::Idle: return phaseStart_ + milliseconds(o.requestTimeoutMs);
    case Phase::Header: {
        HostClock::time_point whole = readPace_.start + milliseconds(o.headerTimeoutMs);
        HostClock::time_point silent = readPace_.lastProgress + milliseconds(o.requestTimeoutMs);
        if (whole < silent) {
            cut = Cut::Header;
            return whole;
        }
        return silent;
    }
    case Phase::Body: {
        // A streamed body's read-ahead has the silence limit only: the
        // rest of it goes at the extension's pace, not the client's.
        uint64_t rate = o.bufferBodies ? o.minBodyRate : 0;
        HostClock::time_point t =
            PaceDeadline(readPace_, o.requestTimeoutMs, o.bodyGraceMs, rate, kRateCreditMs, limit);
        cut = limit == PaceLimit::Rate ? Cut::Rate : Cut::Silence;
        return t;
    }
    case Phase::Extension:
        if (streamReading_) return PaceDeadline(readPace_, o.requestTimeoutMs, 0, 0, 0, limit);
        break;
    case Phase::Lingering: return phaseStart_ + milliseconds(kLingerMs);
    case Phase::Host: break;
    }
    cut = Cut::None;
    return HostClock::time_point::max();
}

void Connection::ArmTimer() { WaitTimer(++timerGen_); }

void Connection::WaitTimer(unsigned gen) {
    SettleCredit();
    Cut cut;
    HostClock::time_point t = Deadline(cut);
    if (cut == Cut::None) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(t);
    auto self = shared_from_this();
    timer_.async_wait([self, gen](const error_code& ec) {
        if (ec || self->closed_ || gen != self->timerGen_) return;
        self->OnTimer();
    });
}

// The bytes moved since the deadline was last computed earn their credit
// now, within the cap on what the rate lets a transfer save up.
void Connection::SettleCredit() {
    const HostOptions& o = host_.opts;
    SettlePace(readPace_, o.bodyGraceMs, o.minBodyRate, kRateCreditMs);
    SettlePace(writePace_, o.bodyGraceMs, o.minBodyRate, kRateCreditMs);
}

void Connection::DisarmTimer() {
    ++timerGen_;
    timer_.cancel();
}

// The deadline is computed again when the timer fires, so that progress
// made meanwhile needs no new timer on every read.
void Connection::OnTimer() {
    SettleCredit();
    Cut cut;
    HostClock::time_point t = Deadline(cut);
    if (cut == Cut::None) return;
    if (HostClock::now() < t) {
        WaitTimer(timerGen_);
        return;
    }
    if (phase_ == Phase::Idle || phase_ == Phase::Lingering) {
        Close();
        return;
    }
    cut_ = cut;
    expired_ = true;
    error_code ec;
    sock_.cancel(ec);
}

HostClock::time_point Connection::BeginTransfer(TransferPace& pace) {
    HostClock::time_point now = HostClock::now();
    pace = TransferPace{now, now, 0};
    expired_ = false;
    ArmTimer();
    return now;
}

std::string Connection::CutReason() const {
    const HostOptions& o = host_.opts;
    switch (cut_) {
    case Cut::Header: return "header not complete within " + std::to_string(o.headerTimeoutMs) + " ms";
    case Cut::Rate:
        return "slower than " + std::to_string(o.minBodyRate) + " bytes/s after " + std::to_string(o.bodyGraceMs) +
               " ms";
    case Cut::Silence: return "silent for " + std::to_string(o.requestTimeoutMs) + " ms";
    case Cut::None: break;
    }
    return "timed out";
}

void HostContext::Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    // One write: an access log line on standard error never lands inside it.
    std::cerr << line + '\n';
    std::cerr.flush();
}

bool HostContext::CloseOldestIdle() {
    std::shared_ptr<Connection> oldest;
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        while (!idle.empty() && !oldest) {
            oldest = idle.front().lock();
            if (oldest) oldest->idleListed_ = false;
            idle.pop_front();
        }
    }
    if (!oldest) return false;
    // The socket's executor is fixed for its life; posting there runs the
    // close on the connection's own thread.
    asio::post(oldest->executor(), [oldest] { oldest->EvictIfIdle(); });
    return true;
}

bool HostContext::CutOldestHead() {
    return CutHeads(0,
                    "header cut for a new connection: --max-connections " + std::to_string(opts.maxConnections) +
                        " open, this header arriving longest",
                    true);
}

void HostContext::CutHeadsOverBudget() {
    long long excess = headBytes.load() - static_cast<long long>(opts.maxHeaderMemory);
    if (excess > 0)
        CutHeads(excess,
                 "header cut: the headers arriving held more than --max-header-memory " +
                     std::to_string(opts.maxHeaderMemory) + " bytes, this one arriving longest",
                 false);
}

// Takes the headers arriving longest out of the list, at least one and
// enough to free excess bytes, and has each cut on its own thread. Their
// bytes leave the total at once, so that the next check does not cut them
// again.
bool HostContext::CutHeads(long long excess, const std::string& reason, bool forNewcomer) {
    std::vector<std::pair<std::shared_ptr<Connection>, unsigned>> cut;
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        long long freed = 0;
        while (!heads.empty() && (cut.empty() || freed < excess)) {
            std::shared_ptr<Connection> c = heads.front().lock();
            heads.pop_front();
            if (!c) continue;
            c->headListed_ = false;
            long long held = c->headHeld_.exchange(0);
            headBytes -= held;
            freed += held;
            cut.emplace_back(c, c->headSeq_);
        }
    }
    for (auto& [c, seq] : cut)
        asio::post(c->executor(), [c = c, seq = seq, reason, forNewcomer] { c->CutHead(seq, reason, forNewcomer); });
    return !cut.empty();
}

void StartConnection(HostContext& host, IoThread& io, tcp::socket socket, Admission admission, std::string counted) {
    auto c = std::make_shared<Connection>(host, io, std::move(socket));
    c->Start(admission, std::move(counted));
}

void StopConnections(IoThread& io, bool all) {
    std::vector<std::shared_ptr<Connection>> live;
    for (const auto& weak : io.connections)
        if (auto c = weak.lock()) live.push_back(c);
    for (const auto& c : live) c->OnStop(all);
}
