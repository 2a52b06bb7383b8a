#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <optional>

#include "answer_head.h"
#include "body_store.h"
#include "handoff.h"
#include "pace.h"
#include "request_head.h"
#include "server_includes.h"
#include "static_files.h"
#include "trusted_proxies.h"
#include "urls.h"
#include "worker.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Parser = HeadParser;
using std::chrono::milliseconds;

namespace {

constexpr size_t kHeaderReadBytes = 8 * 1024;   // one socket read while a header arrives
constexpr size_t kBodyReadBytes = 64 * 1024;    // one socket read of a body
constexpr size_t kInputBufferLimit = kHeaderLimit + kBodyReadBytes;
constexpr long long kLingerMs = 2000;           // how long a closing connection drains input
constexpr size_t kLingerBytes = 1024 * 1024;    // and how much of it at most
constexpr size_t kFileChunkBytes = 64 * 1024;   // a static file goes out in pieces of this size
constexpr int kReadsPerTurn = 16;               // body reads before a connection lets the others run
constexpr unsigned long long kRenderedPageLimit = 1024 * 1024;  // a .shtml page is read whole: a page, not a download

struct Peer {
    std::string remoteAddr;
    std::string localAddr;
    std::string localPort;
};

std::string AddressText(const sockaddr_storage& ss, std::string* port)
{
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
    if (port)
        *port = std::to_string(p);
    return text;
}

Peer PeerOf(int fd)
{
    Peer peer;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        peer.remoteAddr = AddressText(ss, nullptr);
    len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        peer.localAddr = AddressText(ss, &peer.localPort);
    return peer;
}

// A complete answer made by the host: its head and its body. HEAD gets the
// fields (Content-Length included) without the body.
AnswerBytes HostAnswer(const std::string& serverSoftware, unsigned version, int status, std::string_view contentType,
                       const std::string& body, bool keep, bool head, bool stopping, std::string_view fields = {})
{
    AnswerHead a;
    a.status = status;
    a.version = version;
    a.keep = keep;
    a.server = serverSoftware;
    a.contentType = contentType;
    a.fields = fields;
    a.contentLength = body.size();
    AnswerBytes out = WriteAnswerHead(a, stopping);
    if (!head)
        out.head += body;
    return out;
}

constexpr const char* kPlainText = "text/plain; charset=utf-8";

enum class BodyEvent { Data, End, ClientClosed, TooLarge, TrailerTooLarge, Malformed, TimedOut, Failed };

struct BodyResult {
    BodyEvent event;
    size_t bytes = 0;
    int err = 0;
};

enum class Phase {
    Idle,       // waiting for the first byte of a request
    Header,     // the request header is arriving
    Body,       // the body is arriving before the extension runs (or its read-ahead)
    Extension,  // queued for the extension, or running there
    Host,       // the host answers itself
    Lingering,  // answered; draining input before the close
};

// Which limit cut a transfer.
enum class Cut { None, Silence, Rate, Header };

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(HostContext& host, IoThread& io, tcp::socket socket)
        : host_(host), io_(io), sock_(std::move(socket)), timer_(io.ioc)
    {
    }

    ~Connection()
    {
        if (fileFd_ >= 0)
            close(fileFd_);
    }

    void Start(Admission admission, std::string counted);
    void OnStop(bool all);
    void EvictIfIdle();
    // Cuts the header with number seq (408) if it is still arriving. For a
    // newcomer, one whose client has sent more that the host has not read
    // yet is not cut: it is listed again as the one arriving longest.
    void CutHead(unsigned seq, const std::string& reason, bool forNewcomer);
    tcp::socket::executor_type executor() { return sock_.get_executor(); }

    // Guarded by host_.idleMutex.
    std::list<std::weak_ptr<Connection>>::iterator idleIt_;
    bool idleListed_ = false;
    std::list<std::weak_ptr<Connection>>::iterator headIt_;
    bool headListed_ = false;
    unsigned headSeq_ = 0;  // the number of the header listed, one per request
    // The buffer bytes this connection's arriving header counts for in
    // host_.headBytes; whoever takes them out (the connection, or a cut)
    // exchanges them for 0.
    std::atomic<long long> headHeld_{0};

  private:
    using Then = std::function<void()>;

    // Life cycle.
    void Close();
    void WaitRequest();
    void EnterIdle();
    void LeaveIdle();
    void EnterHead();
    void LeaveHead();
    void RelistHead();
    bool BytesWaiting();
    void CountHeadBytes();
    void Linger();
    void LingerStep();

    // Deadlines.
    HostClock::time_point Deadline(Cut& cut) const;
    void ArmTimer();
    void WaitTimer(unsigned gen);
    void DisarmTimer();
    void SettleCredit();
    void OnTimer();
    std::string CutReason() const;

    // Input.
    void ReadInput(size_t want, std::function<void(const error_code&)> then);
    bool TakeHeaderBytes(error_code& ec);
    void WaitHeaderBytes(std::function<void(const error_code&)> then);
    void OnHeaderBytes(const error_code& ec);
    void ReadHeader();
    void ParseHeader();
    void HeaderFailed(const HeadRefusal& refusal);
    void ReadBody(char* dst, size_t capacity, std::function<void(BodyResult)> then);
    void ParseBody(char* dst, size_t capacity, std::function<void(BodyResult)> then);

    // Output.
    void Send(std::string data, Then then, Then failed = nullptr);
    void BeginWriting();
    void SendStep();
    void Answer(int status, const std::string& text, bool keep, const std::string& reason = "",
                std::string_view extraFields = {});
    void AfterAnswer(bool keep);
    void LogRequest(int status, const std::string& reason = "");
    void CountSent(const char* data, size_t n);

    // Requests.
    void OnHeader(const HeadVerdict& verdict);
    void ServeHealth();
    void ServeMetrics();
    // False, with 405 answered, for a method other than GET and HEAD.
    bool AcceptOnlyGetOrHead();
    // Requests admitted by every mount and not yet started.
    uint64_t QueuedRequests() const;
    HostGauges Gauges() const;
    // A 200 answer of the host's own, never cached.
    void SendHostState(const char* type, const std::string& text);
    void ServeStatic(const std::string& decodedPath, const std::string& query);
    void ServeRenderedPage(int fd, unsigned long long size, const std::string& type, const std::string& query,
                           bool keep);
    void StartFile();
    void SendFileStep();
    void SendFileCopy();
    void FileSent();
    void ServeExtension(size_t mount, const std::string& pathInfo, const std::string& query,
                        const HeadVerdict& verdict);
    void StartBody();
    void ReceiveStep();
    void ReceiveLength();
    bool KeepBody(const char* data, size_t n);
    void BodyFailed(const BodyResult& r);
    // No body arrives here any more: the count of arriving bodies drops it.
    void StopReceiving();
    void BodyReceived();
    void AheadStep();
    void AheadDone();
    void StreamRead();
    void Enqueue();
    void RunJob();
    void OnExtensionDone();
    void FlushAnswer();
    void FinishExtension();
    void ReleaseRequest();
    bool BodyComplete() const { return chunked_ ? parser_->is_done() : remaining_ == 0; }

    HostContext& host_;
    IoThread& io_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    std::list<std::weak_ptr<Connection>>::iterator regIt_;
    Peer peer_;
    bool closed_ = false;

    Phase phase_ = Phase::Idle;
    HostClock::time_point phaseStart_;
    TransferPace readPace_;
    TransferPace writePace_;
    bool writing_ = false;
    bool streamReading_ = false;  // a read for the worker is outstanding
    unsigned timerGen_ = 0;
    bool timedOut_ = false;
    Cut cut_ = Cut::None;
    size_t lingered_ = 0;

    std::optional<beast::flat_buffer> in_;
    std::optional<Parser> parser_;

    // The current request.
    std::string client_;            // the client's address: the peer's, or the one a trusted proxy names
    struct timespec startReal_ = {};  // its first byte, for the access log
    HostClock::time_point startSteady_;
    bool haveRequestLine_ = false;
    HeadProgress headProgress_;  // how far the parser has taken the header
    bool hostOnly_ = false;       // let in on the reserve: /healthz and /metrics only
    std::string referer_, userAgent_;
    HeadFilter sentHead_;            // tells the answer's header from its body, as it is sent
    uint64_t bodyBytesSent_ = 0;
    std::string method_, target_;
    unsigned version_ = 11;
    bool clientKeep_ = false;
    bool head_ = false;
    bool hasBody_ = false;
    bool chunked_ = false;
    uint64_t remaining_ = 0;  // Content-Length bytes not yet read
    unsigned long long bodyBytes_ = 0;

    // Output being written.
    std::string out_;
    size_t outPos_ = 0;
    Then sent_, sendFailed_;
    int fileFd_ = -1;
    uint64_t fileLeft_ = 0, fileOffset_ = 0;
    bool fileKeep_ = false;

    // A request for the extension.
    size_t mount_ = 0;
    ExtensionWorker* worker_ = nullptr;
    bool admitted_ = false;   // holds a place in the worker's queue
    bool pushed_ = false;     // handed to the worker
    bool countedReceiving_ = false;
    std::string countedConnection_;  // the address this connection counts for, in host_.clients
    std::string countedBody_;        // the client whose arriving bodies count this request's
    std::unique_ptr<ExtensionRequest> req_;
    std::unique_ptr<BodyStore> store_;
    std::unique_ptr<AnswerChannel> answer_;
    std::unique_ptr<StreamChannel> stream_;
    std::atomic<bool> bodyDone_{false};
    std::vector<char> chunk_;
    size_t aheadWant_ = 0, aheadGot_ = 0;
    bool extensionDone_ = false;
    HostClock::time_point queuedAt_;
    DWORD rc_ = 0;
    bool answerWriting_ = false;
    bool answerFailed_ = false;
    bool answeredEarly_ = false;  // the worker never ran: the host answered
};

// --- life cycle -------------------------------------------------------------

void Connection::Start(Admission admission, std::string counted)
{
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
        clock_gettime(CLOCK_REALTIME, &startReal_);
        startSteady_ = HostClock::now();
        client_ = peer_.remoteAddr;
        bool mine = admission == Admission::ClientConnections;
        int status = mine ? 429 : 503;
        std::string body = mine ? "Too many connections from your address; try again later.\n"
                                : "Too many connections; try again later.\n";
        bodyBytesSent_ = body.size();
        LogRequest(status, mine ? "refused: " + std::to_string(host_.opts.maxConnectionsPerClient) +
                                      " connections open from " + peer_.remoteAddr +
                                      " (--max-connections-per-client)"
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

void Connection::Close()
{
    if (closed_)
        return;
    closed_ = true;
    LeaveIdle();
    LeaveHead();
    ++timerGen_;
    timer_.cancel();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    if (fileFd_ >= 0)
        close(fileFd_);
    fileFd_ = -1;
    StopReceiving();
    if (admitted_ && !pushed_)
        worker_->Release();
    admitted_ = false;
    // A worker still in the extension finds its reads and writes failing.
    if (stream_)
        stream_->Cancel();
    if (answer_)
        answer_->Fail();
    io_.connections.erase(regIt_);
    if (!countedConnection_.empty())
        host_.clients.DropConnection(countedConnection_);
    --host_.open;
}

void Connection::OnStop(bool all)
{
    if (closed_)
        return;
    if (all || phase_ == Phase::Idle || phase_ == Phase::Header)
        Close();
}

void Connection::EvictIfIdle()
{
    // A request whose bytes are in the socket already came before the
    // newcomer: the connection is not idle, only not read yet.
    if (!closed_ && (phase_ == Phase::Lingering || (phase_ == Phase::Idle && !BytesWaiting())))
        Close();
}

// True when the client has sent bytes the host has not read yet. Header
// reads leave them in the socket until the connection's own handler takes
// them, so that this sees them.
bool Connection::BytesWaiting()
{
    error_code ec;
    size_t n = sock_.available(ec);
    return !ec && n > 0;
}

void Connection::EnterIdle()
{
    std::lock_guard<std::mutex> lock(host_.idleMutex);
    if (idleListed_)
        return;
    host_.idle.push_back(weak_from_this());
    idleIt_ = std::prev(host_.idle.end());
    idleListed_ = true;
}

void Connection::LeaveIdle()
{
    std::lock_guard<std::mutex> lock(host_.idleMutex);
    if (idleListed_)
        host_.idle.erase(idleIt_);
    idleListed_ = false;
}

void Connection::EnterHead()
{
    std::lock_guard<std::mutex> lock(host_.idleMutex);
    host_.heads.push_back(weak_from_this());
    headIt_ = std::prev(host_.heads.end());
    headListed_ = true;
    ++headSeq_;
}

// Back in the list of headers arriving, as the one arriving longest, with
// its bytes counted again.
void Connection::RelistHead()
{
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

void Connection::LeaveHead()
{
    {
        std::lock_guard<std::mutex> lock(host_.idleMutex);
        if (headListed_)
            host_.heads.erase(headIt_);
        headListed_ = false;
    }
    host_.headBytes -= headHeld_.exchange(0);
}

// The header's buffer counts in the host's total as it grows; past the
// budget the headers arriving longest are cut.
void Connection::CountHeadBytes()
{
    long long now = in_ ? static_cast<long long>(in_->capacity()) : 0;
    long long delta = now - headHeld_.exchange(now);
    long long total = host_.headBytes += delta;
    if (delta > 0 && total > static_cast<long long>(host_.opts.maxHeaderMemory))
        host_.CutHeadsOverBudget();
}

void Connection::CutHead(unsigned seq, const std::string& reason, bool forNewcomer)
{
    if (closed_ || phase_ != Phase::Header || seq != headSeq_)
        return;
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
    bodyBytesSent_ = ec ? 0 : body.size();
    LogRequest(408, reason);
    Close();
}

void Connection::ReleaseRequest()
{
    parser_.reset();
    req_.reset();
    store_.reset();
    answer_.reset();
    stream_.reset();
    std::vector<char>().swap(chunk_);
    bodyDone_ = false;
    admitted_ = pushed_ = false;
    extensionDone_ = answerWriting_ = answerFailed_ = answeredEarly_ = false;
    streamReading_ = false;
    worker_ = nullptr;
    bodyBytes_ = 0;
    remaining_ = 0;
}

void Connection::WaitRequest()
{
    ReleaseRequest();
    phase_ = Phase::Idle;
    if (host_.stopping.load()) {
        Close();
        return;
    }
    // Bytes of a pipelined request are there already.
    if (in_ && in_->size() > 0) {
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
        if (self->closed_)
            return;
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
void Connection::Linger()
{
    phase_ = Phase::Lingering;
    // Its answer is out: at the cap it is closed for a newcomer, as an idle
    // one is, rather than a header cut or the newcomer refused.
    EnterIdle();
    // What is drained goes to the thread's buffer; the connection's own go.
    in_.reset();
    std::vector<char>().swap(chunk_);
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

void Connection::LingerStep()
{
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(io_.drain), [self](const error_code& ec, size_t n) {
        if (self->closed_)
            return;
        self->lingered_ += n;
        if (ec || n == 0 || self->lingered_ >= kLingerBytes)
            self->Close();
        else
            self->LingerStep();
    });
}

// --- deadlines --------------------------------------------------------------

HostClock::time_point Connection::Deadline(Cut& cut) const
{
    const HostOptions& o = host_.opts;
    PaceLimit limit = PaceLimit::Silence;
    cut = Cut::Silence;
    if (writing_) {
        HostClock::time_point t = PaceDeadline(writePace_, o.requestTimeoutMs, o.bodyGraceMs, o.minBodyRate,
                                               kRateCreditMs, limit);
        cut = limit == PaceLimit::Rate ? Cut::Rate : Cut::Silence;
        return t;
    }
    switch (phase_) {
    case Phase::Idle:
        return phaseStart_ + milliseconds(o.requestTimeoutMs);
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
        if (streamReading_)
            return PaceDeadline(readPace_, o.requestTimeoutMs, 0, 0, 0, limit);
        break;
    case Phase::Lingering:
        return phaseStart_ + milliseconds(kLingerMs);
    case Phase::Host:
        break;
    }
    cut = Cut::None;
    return HostClock::time_point::max();
}

void Connection::ArmTimer()
{
    WaitTimer(++timerGen_);
}

void Connection::WaitTimer(unsigned gen)
{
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
        if (ec || self->closed_ || gen != self->timerGen_)
            return;
        self->OnTimer();
    });
}

// The bytes moved since the deadline was last computed earn their credit
// now, within the cap on what the rate lets a transfer save up.
void Connection::SettleCredit()
{
    const HostOptions& o = host_.opts;
    SettlePace(readPace_, o.bodyGraceMs, o.minBodyRate, kRateCreditMs);
    SettlePace(writePace_, o.bodyGraceMs, o.minBodyRate, kRateCreditMs);
}

void Connection::DisarmTimer()
{
    ++timerGen_;
    timer_.cancel();
}

// The deadline is computed again when the timer fires, so that progress
// made meanwhile needs no new timer on every read.
void Connection::OnTimer()
{
    SettleCredit();
    Cut cut;
    HostClock::time_point t = Deadline(cut);
    if (cut == Cut::None)
        return;
    if (HostClock::now() < t) {
        WaitTimer(timerGen_);
        return;
    }
    if (phase_ == Phase::Idle || phase_ == Phase::Lingering) {
        Close();
        return;
    }
    cut_ = cut;
    timedOut_ = true;
    error_code ec;
    sock_.cancel(ec);
}

std::string Connection::CutReason() const
{
    const HostOptions& o = host_.opts;
    switch (cut_) {
    case Cut::Header:
        return "header not complete within " + std::to_string(o.headerTimeoutMs) + " ms";
    case Cut::Rate:
        return "slower than " + std::to_string(o.minBodyRate) + " bytes/s after " + std::to_string(o.bodyGraceMs) +
               " ms";
    case Cut::Silence:
        return "silent for " + std::to_string(o.requestTimeoutMs) + " ms";
    case Cut::None:
        break;
    }
    return "timed out";
}

// --- input ------------------------------------------------------------------

void Connection::ReadInput(size_t want, std::function<void(const error_code&)> then)
{
    size_t room = in_->max_size() - in_->size();
    auto buffers = in_->prepare(std::min(want, room));
    auto self = shared_from_this();
    sock_.async_read_some(buffers, [self, then = std::move(then)](const error_code& ec, size_t n) {
        if (self->closed_)
            return;
        self->in_->commit(n);
        if (n > 0)
            self->readPace_.lastProgress = HostClock::now();
        then(ec);
    });
}

// Reads what has arrived of a header, without waiting. Returns false when
// nothing was there.
bool Connection::TakeHeaderBytes(error_code& ec)
{
    size_t room = in_->max_size() - in_->size();
    size_t n = sock_.read_some(in_->prepare(std::min(kHeaderReadBytes, room)), ec);
    in_->commit(n);
    if (n > 0)
        readPace_.lastProgress = HostClock::now();
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        return false;
    }
    return true;
}

// Waits until more of the header has arrived, then reads it in this
// connection's own handler: until then the bytes stay in the socket, where a
// cut for a newcomer sees them (BytesWaiting). An asynchronous read would
// take them into the buffer before its handler runs, and a cut that came
// between would throw away a header that had arrived.
void Connection::WaitHeaderBytes(std::function<void(const error_code&)> then)
{
    auto self = shared_from_this();
    sock_.async_wait(tcp::socket::wait_read, [self, then = std::move(then)](const error_code& ec) {
        if (self->closed_)
            return;
        if (ec) {
            then(ec);
            return;
        }
        error_code rec;
        if (!self->TakeHeaderBytes(rec) && !rec) {
            self->WaitHeaderBytes(then);  // woken with nothing to read
            return;
        }
        then(rec);
    });
}

void Connection::ReadHeader()
{
    phase_ = Phase::Header;
    if (!in_)
        in_.emplace(kInputBufferLimit);
    parser_.emplace();
    PrepareHeadParser(*parser_, host_.opts.maxBody);
    HostClock::time_point now = HostClock::now();
    readPace_ = TransferPace{now, now, 0};
    startSteady_ = now;
    clock_gettime(CLOCK_REALTIME, &startReal_);
    client_ = peer_.remoteAddr;
    haveRequestLine_ = false;
    headProgress_ = HeadProgress();
    EnterHead();
    referer_.clear();
    userAgent_.clear();
    sentHead_ = HeadFilter();
    bodyBytesSent_ = 0;
    timedOut_ = false;
    ArmTimer();
    // Woken for a new request: what has arrived is read at once, so that the
    // header is parsed in this handler, never left read but not parsed.
    error_code ec;
    if (in_->size() == 0 && TakeHeaderBytes(ec)) {
        OnHeaderBytes(ec);
        return;
    }
    ParseHeader();
}

void Connection::ParseHeader()
{
    CountHeadBytes();
    HeadVerdict v = ParseHeadStep(*parser_, *in_, headProgress_);
    switch (v.state) {
    case HeadState::Refused:
        if (v.whole) {
            DisarmTimer();
            LeaveHead();
            OnHeader(v);
        } else {
            HeaderFailed(v.refusal);
        }
        return;
    case HeadState::Complete:
        DisarmTimer();
        LeaveHead();
        OnHeader(v);
        return;
    case HeadState::NeedMore:
        break;
    }
    WaitHeaderBytes([this](const error_code& ec) { OnHeaderBytes(ec); });
}

void Connection::OnHeaderBytes(const error_code& ec)
{
    if (timedOut_) {
        HeaderFailed(HeadRefusal{408, "The request did not arrive in time.", CutReason()});
        return;
    }
    if (ec) {
        // The client left, or never spoke, or the connection broke:
        // nobody to answer.
        Close();
        return;
    }
    ParseHeader();
}

void Connection::HeaderFailed(const HeadRefusal& refusal)
{
    DisarmTimer();
    LeaveHead();
    // A header refused after its request line (a Content-Length above the
    // limit, too many fields) is still logged with that line.
    auto& req = parser_->get();
    if (!haveRequestLine_ && !req.method_string().empty() && !req.target().empty()) {
        method_ = std::string(req.method_string());
        target_ = std::string(req.target());
        version_ = req.version();
        haveRequestLine_ = true;
    }
    // The fields of a refused header go now, not once the answer is out.
    parser_.reset();
    phase_ = Phase::Host;
    timedOut_ = false;
    std::string body = refusal.text + "\n";
    bodyBytesSent_ = body.size();
    LogRequest(refusal.status, refusal.reason);
    Send(HostAnswer(host_.serverSoftware, 11, refusal.status, kPlainText, body, false, false, false).head,
         [this] { Linger(); });
}

// Gives the next body bytes into dst: Data with a count, End once the body
// is complete. A Content-Length body is read straight from the socket
// (after what the input buffer already holds); a chunked one goes through
// the parser.
void Connection::ReadBody(char* dst, size_t capacity, std::function<void(BodyResult)> then)
{
    if (chunked_) {
        ParseBody(dst, capacity, std::move(then));
        return;
    }
    if (remaining_ == 0) {
        then(BodyResult{BodyEvent::End});
        return;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, remaining_));
    if (in_->size() > 0) {
        size_t n = std::min(want, in_->size());
        memcpy(dst, in_->data().data(), n);
        in_->consume(n);
        remaining_ -= n;
        bodyBytes_ += n;
        then(BodyResult{BodyEvent::Data, n});
        return;
    }
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(dst, want), [self, then = std::move(then)](const error_code& ec, size_t n) {
        if (self->closed_)
            return;
        if (n > 0) {
            self->readPace_.lastProgress = HostClock::now();
            self->remaining_ -= n;
            self->bodyBytes_ += n;
            then(BodyResult{BodyEvent::Data, n});
            return;
        }
        if (self->timedOut_)
            then(BodyResult{BodyEvent::TimedOut});
        else if (ec == asio::error::eof)
            then(BodyResult{BodyEvent::ClientClosed});
        else
            then(BodyResult{BodyEvent::Failed, 0, ec ? ec.value() : EIO});
    });
}

void Connection::ParseBody(char* dst, size_t capacity, std::function<void(BodyResult)> then)
{
    if (parser_->is_done()) {
        then(BodyResult{BodyEvent::End});
        return;
    }
    error_code ec = http::error::need_more;
    size_t n = 0;
    if (in_->size() > 0) {
        parser_->get().body().data = dst;
        parser_->get().body().size = capacity;
        ec = {};
        size_t used = parser_->put(in_->data(), ec);
        in_->consume(used);
        n = capacity - parser_->get().body().size;
        parser_->get().body().data = nullptr;
        if (ec == http::error::need_buffer)
            ec = {};
    }
    bodyBytes_ += n;
    if (ec && ec != http::error::need_more) {
        then(BodyResult{ec == http::error::body_limit ? BodyEvent::TooLarge : BodyEvent::Malformed});
        return;
    }
    // The trailer arrives whole with the body's end, and its fields join the
    // header's: together they keep the header's limits, or a request waiting
    // in the queue would hold a trailer many times the header's size.
    if (parser_->is_done()) {
        size_t fields = 0, fieldBytes = 0;
        CountFields(parser_->get(), fields, fieldBytes);
        if (fields > kFieldLimit || fieldBytes > kHeaderLimit) {
            then(BodyResult{BodyEvent::TrailerTooLarge});
            return;
        }
    }
    if (n > 0) {
        then(BodyResult{BodyEvent::Data, n});
        return;
    }
    if (parser_->is_done()) {
        then(BodyResult{BodyEvent::End});
        return;
    }
    if (!ec) {
        // A chunk header or its line end was taken, no data yet.
        ParseBody(dst, capacity, std::move(then));
        return;
    }
    if (in_->size() >= in_->max_size()) {
        then(BodyResult{BodyEvent::Malformed});
        return;
    }
    ReadInput(kBodyReadBytes, [this, dst, capacity, then = std::move(then)](const error_code& rec) {
        if (timedOut_)
            then(BodyResult{BodyEvent::TimedOut});
        else if (rec == asio::error::eof)
            then(BodyResult{BodyEvent::ClientClosed});
        else if (rec)
            then(BodyResult{BodyEvent::Failed, 0, rec.value()});
        else
            ParseBody(dst, capacity, then);
    });
}

// --- output -----------------------------------------------------------------

// Writes data, then calls then; when the client does not take it in time or
// is gone, calls failed (or closes the connection).
void Connection::Send(std::string data, Then then, Then failed)
{
    out_ = std::move(data);
    outPos_ = 0;
    sent_ = std::move(then);
    sendFailed_ = std::move(failed);
    BeginWriting();
    SendStep();
}

// An answer starts going out: its pace counts from now, under the timer.
void Connection::BeginWriting()
{
    HostClock::time_point now = HostClock::now();
    writePace_ = TransferPace{now, now, 0};
    writing_ = true;
    timedOut_ = false;
    ArmTimer();
}

void Connection::SendStep()
{
    if (outPos_ == out_.size()) {
        writing_ = false;
        ArmTimer();  // whatever deadline the phase has without the write
        out_.clear();
        Then then = std::move(sent_);
        sent_ = nullptr;
        then();
        return;
    }
    auto self = shared_from_this();
    sock_.async_write_some(asio::buffer(out_.data() + outPos_, out_.size() - outPos_),
                           [self](const error_code& ec, size_t n) {
                               if (self->closed_)
                                   return;
                               if (ec || self->timedOut_) {
                                   self->writing_ = false;
                                   self->ArmTimer();
                                   if (self->timedOut_)
                                       self->host_.Log(self->peer_.remoteAddr + " (answer not taken: " +
                                                       self->CutReason() + ")");
                                   self->timedOut_ = false;
                                   Then failed = std::move(self->sendFailed_);
                                   self->sendFailed_ = nullptr;
                                   if (failed)
                                       failed();
                                   else
                                       self->Close();
                                   return;
                               }
                               self->CountSent(self->out_.data() + self->outPos_, n);
                               self->outPos_ += n;
                               self->writePace_.bytes += n;
                               self->writePace_.lastProgress = HostClock::now();
                               self->SendStep();
                           });
}

// The body bytes of an answer, as its bytes go out: what follows the
// header's empty line.
void Connection::CountSent(const char* data, size_t n)
{
    bodyBytesSent_ += n - sentHead_.Keep(data, n);
}

// The request's line in the access log, its count in the metrics, and,
// when the host cut or refused it, the reason in the host's own log.
void Connection::LogRequest(int status, const std::string& reason)
{
    AccessRecord r;
    r.remote = client_.empty() ? peer_.remoteAddr : client_;
    if (haveRequestLine_)
        r.requestLine = method_ + " " + target_ + " HTTP/" + std::to_string(version_ / 10) + "." +
                        std::to_string(version_ % 10);
    r.status = status;
    r.bytesSent = bodyBytesSent_;
    r.referer = referer_;
    r.userAgent = userAgent_;
    r.start = startReal_;
    r.seconds = std::chrono::duration<double>(HostClock::now() - startSteady_).count();
    r.bytesReceived = bodyBytes_;
    host_.accessLog.Write(r);
    host_.metrics.CountRequest(status, bodyBytes_);
    if (!reason.empty()) {
        host_.Log(r.remote + " \"" + EscapeForLog(r.requestLine.empty() ? "-" : method_ + " " + target_) + "\" " +
                  std::to_string(status) + ": " + reason);
    }
}

// A short complete answer from the host itself, logged; then the next
// request, or the close.
void Connection::Answer(int status, const std::string& text, bool keep, const std::string& reason,
                        std::string_view extraFields)
{
    phase_ = Phase::Host;
    // The request ends with this answer: its fields (a refused trailer's
    // among them) go now, not once the answer is out.
    parser_.reset();
    std::string body = text + "\n";
    bodyBytesSent_ = head_ ? 0 : body.size();
    LogRequest(status, reason);
    AnswerBytes a = HostAnswer(host_.serverSoftware, version_, status, kPlainText, body, keep, head_,
                               host_.stopping.load(), extraFields);
    Send(std::move(a.head), [this, keep = a.keep] { AfterAnswer(keep); });
}

void Connection::AfterAnswer(bool keep)
{
    if (keep)
        WaitRequest();
    else
        Linger();
}

// --- requests ---------------------------------------------------------------

void Connection::OnHeader(const HeadVerdict& verdict)
{
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    version_ = req.version();
    clientKeep_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    haveRequestLine_ = true;
    referer_ = std::string(req[http::field::referer]);
    userAgent_ = std::string(req[http::field::user_agent]);
    if (!host_.opts.trustedProxies.empty()) {
        std::string forwarded;
        for (auto it = req.find("X-Forwarded-For"); it != req.end() && EqualsIgnoreCase(it->name_string(),
                                                                                          "X-Forwarded-For");
             ++it) {
            if (!forwarded.empty())
                forwarded += ",";
            forwarded.append(it->value());
        }
        client_ = ClientAddress(host_.opts.trustedProxies, peer_.remoteAddr, forwarded);
    }
    chunked_ = parser_->chunked();
    remaining_ = chunked_ ? 0 : parser_->content_length().value_or(0);
    hasBody_ = chunked_ || remaining_ > 0;
    bodyDone_ = !hasBody_;
    parser_->eager(true);

    if (verdict.state == HeadState::Refused) {
        Answer(verdict.refusal.status, verdict.refusal.text, false, verdict.refusal.reason);
        return;
    }

    std::string path, query, decoded;
    if (!SplitTarget(target_, path, query) || !PercentDecodePath(path, decoded)) {
        Answer(400, "Bad request target.", false);
        return;
    }
    if (hostOnly_ && decoded != "/healthz" && decoded != "/metrics") {
        Answer(503, "Too many connections; try again later.", false,
               "refused: " + std::to_string(host_.opts.maxConnections) +
                   " connections open, none idle or in its header; /healthz and /metrics only");
        return;
    }
    if (decoded == "/healthz") {
        ServeHealth();
        return;
    }
    if (decoded == "/metrics") {
        ServeMetrics();
        return;
    }
    for (size_t i = 0; i < host_.extensions.size(); ++i) {
        std::string pathInfo;
        if (MatchMount(decoded, host_.extensions[i].url, pathInfo)) {
            ServeExtension(i, pathInfo, query, verdict);
            return;
        }
    }
    ServeStatic(decoded, query);
}

// The host's own state for load balancers: answered at once, whatever the
// extensions are doing.
void Connection::ServeHealth()
{
    if (!AcceptOnlyGetOrHead())
        return;
    HostGauges g = Gauges();
    // Still 200: the host answers. busy tells an operator that a queue or
    // the connections are at their cap, and new work is being refused.
    bool busy = static_cast<uint64_t>(g.open) >= host_.opts.maxConnections;
    for (const auto& w : host_.workers)
        busy = busy || w->admitted() >= host_.opts.maxQueue;
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(HostClock::now() - host_.started).count();
    std::string json = std::string("{\"status\":\"") + (busy ? "busy" : "ok") +
                       "\",\"queued\":" + std::to_string(g.queued) +
                       ",\"receiving\":" + std::to_string(std::max(g.receiving, 0L)) +
                       ",\"connections\":" + std::to_string(std::max(g.open, 0L)) +
                       ",\"uptime_s\":" + std::to_string(uptime) + "}\n";
    SendHostState("application/json", json);
}

// The host's counters in the Prometheus text format.
void Connection::ServeMetrics()
{
    if (!AcceptOnlyGetOrHead())
        return;
    SendHostState("text/plain; version=0.0.4; charset=utf-8",
                  host_.metrics.Render(Gauges()));
}

bool Connection::AcceptOnlyGetOrHead()
{
    if (parser_->get().method() == http::verb::get || head_)
        return true;
    Answer(405, "Only GET and HEAD are served here.", clientKeep_ && !hasBody_, "", "Allow: GET, HEAD\r\n");
    return false;
}

HostGauges Connection::Gauges() const
{
    HostGauges g;
    g.queued = QueuedRequests();
    g.receiving = host_.receiving.load();
    g.open = host_.open.load();
    {
        std::lock_guard<std::mutex> lock(host_.idleMutex);
        g.heads = static_cast<long>(host_.heads.size());
    }
    g.headBytes = host_.headBytes.load();
    return g;
}

uint64_t Connection::QueuedRequests() const
{
    uint64_t queued = 0;
    for (const auto& w : host_.workers)
        queued += w->queued();
    return queued;
}

void Connection::SendHostState(const char* type, const std::string& text)
{
    phase_ = Phase::Host;
    bodyBytesSent_ = head_ ? 0 : text.size();
    LogRequest(200);
    AnswerBytes a = HostAnswer(host_.serverSoftware, version_, 200, type, text, clientKeep_ && !hasBody_, head_,
                               host_.stopping.load(), "Cache-Control: no-store\r\n");
    Send(std::move(a.head), [this, keep = a.keep] { AfterAnswer(keep); });
}

// Static files: GET and HEAD, with a length so the connection can stay.
void Connection::ServeStatic(const std::string& decodedPath, const std::string& query)
{
    if (!AcceptOnlyGetOrHead())
        return;
    bool keep = clientKeep_ && !hasBody_;
    int fd = -1;
    unsigned long long size = 0;
    std::string type;
    StaticStatus st = OpenStaticFile(host_.docrootReal, decodedPath, fd, size, type);
    if (st == StaticStatus::Busy) {
        Answer(503, "The server is busy; try again later.", false, "static file not opened: no descriptor left");
        return;
    }
    if (st != StaticStatus::Ok) {
        bool forbidden = st == StaticStatus::Forbidden;
        Answer(forbidden ? 403 : 404, forbidden ? "Forbidden." : "Not found.", keep);
        return;
    }
    if (HasServerIncludes(decodedPath)) {
        ServeRenderedPage(fd, size, type, query, keep);
        return;
    }
    phase_ = Phase::Host;
    AnswerHead answer;
    answer.version = version_;
    answer.keep = keep;
    answer.server = host_.serverSoftware;
    answer.contentType = type;
    answer.fields = "X-Content-Type-Options: nosniff\r\n";
    answer.contentLength = size;
    AnswerBytes a = WriteAnswerHead(answer, host_.stopping.load());
    std::string headText = std::move(a.head);
    keep = a.keep;
    if (head_) {
        close(fd);
        LogRequest(200);
        Send(std::move(headText), [this, keep] { AfterAnswer(keep); });
        return;
    }
    fileFd_ = fd;
    fileLeft_ = size;
    fileOffset_ = 0;
    fileKeep_ = keep;
    Send(std::move(headText), [this] { StartFile(); });
}

// A .shtml page: read whole, its directives filled in from the query.
void Connection::ServeRenderedPage(int fd, unsigned long long size, const std::string& type, const std::string& query,
                                   bool keep)
{
    std::string page;
    bool ok = size <= kRenderedPageLimit;
    if (ok) {
        page.resize(static_cast<size_t>(size));
        size_t got = 0;
        while (ok && got < page.size()) {
            ssize_t n = pread(fd, page.data() + got, page.size() - got, static_cast<off_t>(got));
            ok = n > 0;
            got += ok ? static_cast<size_t>(n) : 0;
        }
    }
    close(fd);
    if (!ok) {
        Answer(500, "The page cannot be shown.", false, "page not read, or larger than " +
                                                            std::to_string(kRenderedPageLimit) + " bytes");
        return;
    }
    phase_ = Phase::Host;
    std::string body = RenderServerIncludes(page, query);
    bodyBytesSent_ = head_ ? 0 : body.size();
    LogRequest(200);
    AnswerBytes a = HostAnswer(host_.serverSoftware, version_, 200, type, body, keep, head_, host_.stopping.load(),
                               "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
    Send(std::move(a.head), [this, keep = a.keep] { AfterAnswer(keep); });
}

// A static file's body goes from the page cache to the socket: a client
// that reads slowly or not at all holds no copy of it in the host.
void Connection::StartFile()
{
    BeginWriting();
    SendFileStep();
}

void Connection::SendFileStep()
{
    for (int round = 0; round < kReadsPerTurn; ++round) {
        if (fileLeft_ == 0) {
            FileSent();
            return;
        }
        off_t offset = static_cast<off_t>(fileOffset_);
        size_t want = static_cast<size_t>(std::min<uint64_t>(fileLeft_, kFileChunkBytes));
        // sendfile() cannot be given MSG_NOSIGNAL (the socket writes through
        // asio are sent with it): EPIPE comes back as an error only because
        // the host ignores SIGPIPE.
        ssize_t n = sendfile(sock_.native_handle(), fileFd_, &offset, want);
        if (n > 0) {
            fileLeft_ -= static_cast<uint64_t>(n);
            fileOffset_ += static_cast<uint64_t>(n);
            bodyBytesSent_ += static_cast<uint64_t>(n);
            writePace_.bytes += static_cast<uint64_t>(n);
            writePace_.lastProgress = HostClock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto self = shared_from_this();
            sock_.async_wait(tcp::socket::wait_write, [self](const error_code& ec) {
                if (self->closed_)
                    return;
                if (self->timedOut_) {
                    self->host_.Log(self->peer_.remoteAddr + " (answer not taken: " + self->CutReason() + ")");
                    self->Close();
                } else if (ec) {
                    self->Close();
                } else {
                    self->SendFileStep();
                }
            });
            return;
        }
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system that cannot pass its pages on: copied instead.
            writing_ = false;
            ArmTimer();
            SendFileCopy();
            return;
        }
        // The header is out: the only way to tell the client is the close.
        if (n == 0)
            LogRequest(500, "file shorter than its size");
        else if (errno != EPIPE && errno != ECONNRESET)
            LogRequest(500, strerror(errno));
        Close();
        return;
    }
    // A fast client yields the thread to the others now and then.
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
        if (!self->closed_)
            self->SendFileStep();
    });
}

void Connection::SendFileCopy()
{
    if (fileLeft_ == 0) {
        FileSent();
        return;
    }
    std::string piece(static_cast<size_t>(std::min<uint64_t>(fileLeft_, kFileChunkBytes)), '\0');
    ssize_t n = pread(fileFd_, piece.data(), piece.size(), static_cast<off_t>(fileOffset_));
    if (n <= 0) {
        LogRequest(500, n < 0 ? std::string(strerror(errno)) : "file shorter than its size");
        Close();
        return;
    }
    piece.resize(static_cast<size_t>(n));
    fileLeft_ -= static_cast<uint64_t>(n);
    fileOffset_ += static_cast<uint64_t>(n);
    Send(std::move(piece), [this] { SendFileCopy(); });
}

void Connection::FileSent()
{
    writing_ = false;
    ArmTimer();
    close(fileFd_);
    fileFd_ = -1;
    LogRequest(200);
    AfterAnswer(fileKeep_);
}

// Hands the request to the extension of its mount, once its place in the
// queue is taken and (with buffering) its whole body has arrived.
void Connection::ServeExtension(size_t mount, const std::string& pathInfo, const std::string& query,
                                const HeadVerdict& verdict)
{
    auto& req = parser_->get();
    if (verdict.forExtension.status) {
        Answer(verdict.forExtension.status, verdict.forExtension.text, false, verdict.forExtension.reason);
        return;
    }
    mount_ = mount;
    const LoadedExtension& ext = host_.extensions[mount];
    worker_ = host_.workers[mount].get();
    // One client's bodies take at most their share of the queue's places.
    if (hasBody_ && !host_.clients.TakeBody(client_, host_.opts.maxBodiesPerClient)) {
        Answer(429, "Too many uploads from your address at once; try again later.", false,
               "refused: " + std::to_string(host_.opts.maxBodiesPerClient) + " bodies arriving from " + client_ +
                   " (--max-bodies-per-client)");
        return;
    }
    if (hasBody_)
        countedBody_ = client_;
    if (!worker_->Admit()) {
        StopReceiving();
        Answer(503, "The server is busy; try again later.", false,
               "queue of " + ext.url + " full: --max-queue " + std::to_string(host_.opts.maxQueue));
        return;
    }
    admitted_ = true;

    req_ = std::make_unique<ExtensionRequest>();
    ExtensionRequest& r = *req_;
    r.scriptName = ext.url;
    r.pathInfo = pathInfo;
    r.pathTranslated = host_.docrootReal + pathInfo;
    r.query = query;
    r.method = method_;
    r.contentType = std::string(req[http::field::content_type]);
    auto length = parser_->content_length();
    r.contentLength = length ? std::to_string(*length) : std::string(chunked_ ? "" : "0");
    r.protocol = "HTTP/" + std::to_string(version_ / 10) + "." + std::to_string(version_ % 10);
    std::string hostHeader(req[http::field::host]);
    if (!hostHeader.empty() && hostHeader[0] == '[')
        r.serverName = hostHeader.substr(0, hostHeader.find(']') + 1);
    else
        r.serverName = hostHeader.substr(0, hostHeader.find(':'));
    if (r.serverName.empty())
        r.serverName = peer_.localAddr;
    r.serverPort = peer_.localPort;
    r.remoteAddr = client_;
    r.serverSoftware = host_.serverSoftware;
    for (const auto& field : req)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.totalBytes = chunked_ ? 0xFFFFFFFFu : static_cast<DWORD>(length.value_or(0));

    // Expect: 100-continue is answered once, now that the body is wanted.
    if (verdict.continueFirst) {
        phase_ = Phase::Body;
        Send("HTTP/1.1 100 Continue\r\n\r\n", [this] {
            // The interim answer's lines are no part of the final answer's.
            sentHead_ = HeadFilter();
            StartBody();
        });
        return;
    }
    StartBody();
}

void Connection::StartBody()
{
    phase_ = Phase::Body;
    HostClock::time_point now = HostClock::now();
    readPace_ = TransferPace{now, now, 0};
    timedOut_ = false;
    if (host_.opts.bufferBodies) {
        ++host_.receiving;
        countedReceiving_ = true;
        store_ = std::make_unique<BodyStore>(host_.bodyDir, chunked_ ? UINT64_MAX : remaining_);
        if (chunked_)
            chunk_.resize(kBodyReadBytes);
        ArmTimer();
        ReceiveStep();
        return;
    }
    aheadWant_ = static_cast<size_t>(host_.opts.readAhead);
    if (!chunked_)
        aheadWant_ = static_cast<size_t>(std::min<uint64_t>(aheadWant_, remaining_));
    req_->ahead.resize(aheadWant_);
    aheadGot_ = 0;
    ArmTimer();
    AheadStep();
}

// Keeps n body bytes; false once the body cannot be kept, answered 507 or 500.
bool Connection::KeepBody(const char* data, size_t n)
{
    int err = 0;
    if (store_->Append(data, n, err)) {
        readPace_.bytes += n;
        return true;
    }
    DisarmTimer();
    StopReceiving();
    bool full = err == ENOSPC || err == EDQUOT;
    Answer(full ? 507 : 500,
           full ? "There is no room to receive this request body." : "The request body could not be kept.", false,
           std::string("body not buffered in ") + host_.bodyDir + ": " + strerror(err));
    return false;
}

// A Content-Length body: what the input buffer holds, then, whenever the
// socket is readable, reads into the thread's body buffer, each piece kept
// before the next read.
void Connection::ReceiveLength()
{
    for (int round = 0; round < kReadsPerTurn; ++round) {
        if (remaining_ == 0) {
            BodyReceived();
            return;
        }
        const char* data = io_.body.get();
        size_t n = 0;
        if (in_->size() > 0) {
            n = static_cast<size_t>(std::min<uint64_t>(remaining_, in_->size()));
            data = static_cast<const char*>(in_->data().data());
        } else {
            error_code ec;
            size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, IoThread::kBodyBufferBytes));
            n = sock_.read_some(asio::buffer(io_.body.get(), want), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                auto self = shared_from_this();
                sock_.async_wait(tcp::socket::wait_read, [self](const error_code& wec) {
                    if (self->closed_)
                        return;
                    if (self->timedOut_)
                        self->BodyFailed(BodyResult{BodyEvent::TimedOut});
                    else if (wec)
                        self->BodyFailed(BodyResult{BodyEvent::Failed, 0, wec.value()});
                    else
                        self->ReceiveLength();
                });
                return;
            }
            if (ec) {
                BodyFailed(BodyResult{ec == asio::error::eof ? BodyEvent::ClientClosed : BodyEvent::Failed, 0,
                                      ec.value()});
                return;
            }
            readPace_.lastProgress = HostClock::now();
        }
        if (!KeepBody(data, n))
            return;
        if (data != io_.body.get())
            in_->consume(n);
        remaining_ -= n;
        bodyBytes_ += n;
    }
    // A fast client yields the thread to the others now and then.
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
        if (!self->closed_)
            self->ReceiveLength();
    });
}

void Connection::ReceiveStep()
{
    if (!chunked_) {
        ReceiveLength();
        return;
    }
    ReadBody(chunk_.data(), chunk_.size(), [this](BodyResult r) {
        if (r.event == BodyEvent::End) {
            BodyReceived();
            return;
        }
        if (r.event != BodyEvent::Data) {
            BodyFailed(r);
            return;
        }
        if (KeepBody(chunk_.data(), r.bytes))
            ReceiveStep();
    });
}

void Connection::StopReceiving()
{
    if (countedReceiving_)
        --host_.receiving;
    countedReceiving_ = false;
    if (!countedBody_.empty())
        host_.clients.DropBody(countedBody_);
    countedBody_.clear();
}

// The body could not be read whole: answered here, the extension never runs.
void Connection::BodyFailed(const BodyResult& r)
{
    DisarmTimer();
    StopReceiving();
    switch (r.event) {
    case BodyEvent::TimedOut:
        timedOut_ = false;
        Answer(408, "The request body did not arrive in time.", false, "body " + CutReason());
        return;
    case BodyEvent::TooLarge:
        Answer(413, "The request body is too large.", false,
               "chunked body above --max-body " + std::to_string(host_.opts.maxBody));
        return;
    case BodyEvent::Malformed:
        Answer(400, "The request body is malformed.", false, "bad chunked coding");
        return;
    case BodyEvent::TrailerTooLarge:
        Answer(431, "The request header is too large.", false,
               "header and trailer above 32768 bytes or " + std::to_string(kFieldLimit) + " fields");
        return;
    case BodyEvent::ClientClosed:
        LogRequest(499, "client closed before the end of the body");
        Close();
        return;
    default:
        Close();
        return;
    }
}

void Connection::BodyReceived()
{
    DisarmTimer();
    StopReceiving();
    bodyDone_ = true;
    std::vector<char>().swap(chunk_);
    ExtensionRequest& r = *req_;
    const char* view = nullptr;
    int err = 0;
    if (!store_->View(view, err)) {
        Answer(500, "The request body could not be kept.", false, std::string("body not mapped: ") + strerror(err));
        return;
    }
    r.view = view;
    r.viewBytes = static_cast<DWORD>(store_->size());
    // Only a file that holds exactly what cbTotalBytes can say.
    r.bodyFile = store_->size() < 0xFFFFFFFFull ? store_->fd() : -1;
    // A chunked body's length is known now.
    r.totalBytes = static_cast<DWORD>(store_->size());
    r.contentLength = std::to_string(store_->size());
    r.bodyEnded = true;
    Enqueue();
}

void Connection::AheadStep()
{
    if (aheadGot_ == aheadWant_) {
        AheadDone();
        return;
    }
    ReadBody(req_->ahead.data() + aheadGot_, aheadWant_ - aheadGot_, [this](BodyResult r) {
        if (r.event == BodyEvent::Data) {
            aheadGot_ += r.bytes;
            readPace_.bytes += r.bytes;
            AheadStep();
        } else if (r.event == BodyEvent::End) {
            bodyDone_ = true;
            AheadDone();
        } else {
            BodyFailed(r);
        }
    });
}

void Connection::AheadDone()
{
    DisarmTimer();
    req_->ahead.resize(aheadGot_);
    if (BodyComplete())
        bodyDone_ = true;
    req_->bodyEnded = bodyDone_.load();
    auto ex = sock_.get_executor();
    std::weak_ptr<Connection> weak = weak_from_this();
    stream_ = std::make_unique<StreamChannel>([ex, weak] {
        asio::post(ex, [weak] {
            if (auto self = weak.lock())
                self->StreamRead();
        });
    });
    req_->body = stream_.get();
    Enqueue();
}

// On the worker's demand: the next piece of a streamed body.
void Connection::StreamRead()
{
    if (closed_ || !stream_ || !parser_)
        return;
    if (bodyDone_.load()) {
        stream_->End();
        return;
    }
    if (chunk_.empty())
        chunk_.resize(kBodyReadBytes);
    HostClock::time_point now = HostClock::now();
    readPace_ = TransferPace{now, now, 0};
    streamReading_ = true;
    timedOut_ = false;
    ArmTimer();
    ReadBody(chunk_.data(), chunk_.size(), [this](BodyResult r) {
        streamReading_ = false;
        ArmTimer();
        switch (r.event) {
        case BodyEvent::Data:
            if (BodyComplete())
                bodyDone_ = true;
            stream_->Deliver(chunk_.data(), r.bytes);
            break;
        case BodyEvent::End:
            bodyDone_ = true;
            stream_->End();
            break;
        case BodyEvent::ClientClosed:
            // An orderly close before the end. A Content-Length body gives,
            // per the interface, a read of 0 bytes, which the extension
            // tells from the end by the length it knows. A chunked body has
            // no length to tell it by: its read fails, or the cut body
            // would be taken for the whole one.
            if (chunked_)
                stream_->Fail(ECONNRESET);
            else
                stream_->End();
            break;
        case BodyEvent::TooLarge:
            stream_->Fail(EFBIG);
            break;
        case BodyEvent::Malformed:
            stream_->Fail(EPROTO);
            break;
        case BodyEvent::TrailerTooLarge:
            stream_->Fail(EMSGSIZE);
            break;
        case BodyEvent::TimedOut:
            timedOut_ = false;
            host_.Log(peer_.remoteAddr + " (body " + CutReason() + ", the extension's read fails)");
            stream_->Fail(ETIMEDOUT);
            break;
        case BodyEvent::Failed:
            stream_->Fail(r.err ? r.err : EIO);
            break;
        }
    });
}

void Connection::Enqueue()
{
    // A streamed body arrives further at the extension's pace, one request
    // at a time: it holds its client's share no longer.
    StopReceiving();
    phase_ = Phase::Extension;
    AnswerSetup setup;
    setup.serverSoftware = host_.serverSoftware;
    setup.version = version_;
    setup.clientKeep = clientKeep_;
    setup.head = head_;
    auto ex = sock_.get_executor();
    std::weak_ptr<Connection> weak = weak_from_this();
    answer_ = std::make_unique<AnswerChannel>(
        setup,
        [ex, weak] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock())
                    self->FlushAnswer();
            });
        },
        bodyDone_, host_.stopping);
    req_->sink = answer_.get();
    PrepareControlBlock(*req_);
    pushed_ = true;
    queuedAt_ = HostClock::now();
    auto self = shared_from_this();
    worker_->Push([self] { self->RunJob(); });
}

// On the worker thread.
void Connection::RunJob()
{
    HostClock::time_point start = HostClock::now();
    host_.metrics.queueWait.Observe(std::chrono::duration<double>(start - queuedAt_).count());
    rc_ = RunExtension(host_.extensions[mount_], *req_);
    host_.metrics.extensionRun.Observe(std::chrono::duration<double>(HostClock::now() - start).count());
    // The upload's status and its scans, where the extension reports them.
    const char* logData = req_->ecb.lpszLogData;
    host_.metrics.CountExtensionReport(logData, strnlen(logData, sizeof req_->ecb.lpszLogData));
    req_->view = nullptr;
    req_->bodyFile = -1;
    req_->body = nullptr;
    if (store_ && store_->inFile() && host_.releaser && host_.releaser->Admit()) {
        std::shared_ptr<BodyStore> done(std::move(store_));
        host_.releaser->Push([done]() mutable { done.reset(); });
    }
    store_.reset();
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] { self->OnExtensionDone(); });
}

void Connection::OnExtensionDone()
{
    extensionDone_ = true;
    if (closed_)
        return;
    FlushAnswer();
}

// Sends what the worker has written so far; once the extension is done and
// all of it is out, the request ends.
void Connection::FlushAnswer()
{
    if (closed_ || !answer_ || answerWriting_)
        return;
    std::string more = answerFailed_ ? std::string() : answer_->Take();
    if (more.empty()) {
        if (extensionDone_)
            FinishExtension();
        return;
    }
    answerWriting_ = true;
    Send(
        std::move(more),
        [this] {
            answerWriting_ = false;
            FlushAnswer();
        },
        [this] {
            answerWriting_ = false;
            answerFailed_ = true;
            answer_->Fail();
            FlushAnswer();
        });
}

void Connection::FinishExtension()
{
    ExtensionRequest& r = *req_;
    bool gone = r.clientGone || answerFailed_;
    int status = 0;
    bool keep = false;
    if (r.redirected) {
        status = 302;
        keep = answer_->keep() && !r.wroteRaw && !gone && !host_.stopping.load();
    } else if (r.wroteRaw) {
        status = StatusOfRawHead(r.rawHead);
    } else if (!gone) {
        bodyDone_ = bodyDone_ || host_.opts.bufferBodies;
        Answer(500,
               rc_ == HSE_STATUS_ERROR ? "The extension failed on this request." : "The extension sent no answer.",
               false);
        return;
    }
    LogRequest(status);
    if (keep)
        WaitRequest();
    else if (gone)
        Close();
    else
        Linger();
}

// --- the host's side --------------------------------------------------------

void HostContext::Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    // One write: an access log line on standard error never lands inside it.
    std::cerr << line + '\n';
    std::cerr.flush();
}

bool HostContext::CloseOldestIdle()
{
    std::shared_ptr<Connection> oldest;
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        while (!idle.empty() && !oldest) {
            oldest = idle.front().lock();
            if (oldest)
                oldest->idleListed_ = false;
            idle.pop_front();
        }
    }
    if (!oldest)
        return false;
    // The socket's executor is fixed for its life; posting there runs the
    // close on the connection's own thread.
    asio::post(oldest->executor(), [oldest] { oldest->EvictIfIdle(); });
    return true;
}

bool HostContext::CutOldestHead()
{
    return CutHeads(0,
                    "header cut for a new connection: --max-connections " + std::to_string(opts.maxConnections) +
                        " open, this header arriving longest",
                    true);
}

void HostContext::CutHeadsOverBudget()
{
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
bool HostContext::CutHeads(long long excess, const std::string& reason, bool forNewcomer)
{
    std::vector<std::pair<std::shared_ptr<Connection>, unsigned>> cut;
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        long long freed = 0;
        while (!heads.empty() && (cut.empty() || freed < excess)) {
            std::shared_ptr<Connection> c = heads.front().lock();
            heads.pop_front();
            if (!c)
                continue;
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

void StartConnection(HostContext& host, IoThread& io, tcp::socket socket, Admission admission, std::string counted)
{
    auto c = std::make_shared<Connection>(host, io, std::move(socket));
    c->Start(admission, std::move(counted));
}

void StopConnections(IoThread& io, bool all)
{
    std::vector<std::shared_ptr<Connection>> live;
    for (const auto& weak : io.connections)
        if (auto c = weak.lock())
            live.push_back(c);
    for (const auto& c : live)
        c->OnStop(all);
}
