// The Connection class, shared by the files that serve its requests, one
// job each: its life, deadlines and lists (connection.cpp); reading heads
// and writing answers (connection_io.cpp); bodies (body_receive.cpp); the
// host's own pages (state_pages.cpp); static files and .shtml pages
// (static_serve.cpp); the hand-off to the extension (extension_handoff.cpp).
// Included by those files only.
#pragma once

#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "answer_head.h"
#include "body_store.h"
#include "connection.h"
#include "handoff.h"
#include "pace.h"
#include "request.h"
#include "request_head.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Parser = HeadParser;
using std::chrono::milliseconds;

inline constexpr size_t kHeaderReadBytes = 8 * 1024;  // one socket read while a header arrives
inline constexpr size_t kBodyReadBytes = 64 * 1024;   // one socket read of a body
inline constexpr size_t kInputBufferLimit = kHeaderLimit + kBodyReadBytes;
inline constexpr long long kLingerMs = 2000;          // how long a closing connection drains input
inline constexpr size_t kLingerBytes = 1024 * 1024;   // and how much of it at most
inline constexpr size_t kFileChunkBytes = 64 * 1024;  // a static file goes out in pieces of this size
inline constexpr int kReadsPerTurn = 16;              // body reads before a connection lets the others run
inline constexpr unsigned long long kRenderedPageLimit =
    1024 * 1024;  // a .shtml page is read whole: a page, not a download
inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A complete answer made by the host: its head and its body. HEAD gets the
// fields (Content-Length included) without the body.
AnswerBytes HostAnswer(const std::string& serverSoftware, unsigned version, int status, std::string_view contentType,
                       const std::string& body, bool keep, bool head, bool stopping, std::string_view fields = {});

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The connection's two ends.
    struct Peer {
        std::string remoteAddr;
        std::string localAddr;
        std::string localPort;
    };

  private:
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

  public:
    Connection(HostContext& host, IoThread& io, tcp::socket socket)
        : host_(host), io_(io), sock_(std::move(socket)), timer_(io.ioc) {}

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

    // Life cycle (connection.cpp).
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

    // Deadlines (connection.cpp).
    HostClock::time_point Deadline(Cut& cut) const;
    void ArmTimer();
    void WaitTimer(unsigned gen);
    void DisarmTimer();
    void SettleCredit();
    void OnTimer();
    // A transfer starts (a head, a body or its next piece, an answer):
    // pace counts from now, the deadline is armed, and an earlier cut that
    // no operation has reported any more is forgotten.
    HostClock::time_point BeginTransfer(TransferPace& pace);
    // A completion handler for an operation on this socket: it does not run
    // once the connection is closed, and it gets asio::error::timed_out
    // when the timer cut the operation, whatever the socket reported.
    template <class Handler> auto Guard(Handler handler) {
        return [self = shared_from_this(), handler = std::move(handler)](error_code ec, auto... n) mutable {
            if (self->closed_) return;
            if (self->expired_) {
                self->expired_ = false;
                ec = asio::error::timed_out;
            }
            handler(ec, n...);
        };
    }
    std::string CutReason() const;

    // The head's input (connection_io.cpp); a body's (body_receive.cpp).
    void ReadInput(size_t want, std::function<void(const error_code&)> then);
    bool TakeHeaderBytes(error_code& ec);
    void WaitHeaderBytes(std::function<void(const error_code&)> then);
    void OnHeaderBytes(const error_code& ec);
    void ReadHeader();
    void ParseHeader();
    void HeaderFailed(const HeadRefusal& refusal);
    void ReadBody(char* dst, size_t capacity, std::function<void(BodyResult)> then);
    void ParseBody(char* dst, size_t capacity, std::function<void(BodyResult)> then);

    // Output and the request's log line (connection_io.cpp).
    void Send(std::string data, Then then, Then failed = nullptr);
    void BeginWriting();
    void SendStep();
    void Answer(int status, const std::string& text, bool keep, const std::string& reason = "",
                std::string_view extraFields = {});
    void AfterAnswer(bool keep);
    void LogRequest(int status, const std::string& reason = "");
    void CountSent(const char* data, size_t n);

    // Requests: routed in connection_io.cpp, the host's pages in
    // state_pages.cpp, files in static_serve.cpp, bodies in
    // body_receive.cpp, the extension in extension_handoff.cpp.
    void OnHeader(const HeadVerdict& verdict);
    void ServeHealth();
    void ServeMetrics();
    // False, with 405 answered, for a method other than GET and HEAD.
    bool AcceptOnlyGetOrHead();
    // Requests admitted by every mount and not yet started.
    uint64_t QueuedRequests() const;
    HostGauges Gauges() const;
    // A 200 answer of the host's own, never cached.
    void SendHostState(const char* type, const std::string& text, int status = 200);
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
    void BodyReceived();
    void AheadStep();
    void AheadDone();
    void StreamRead();
    void Enqueue();
    static void RunJob(HostContext& host, ExtensionJob& job);
    void OnExtensionDone(std::unique_ptr<ExtensionJob> job);
    void FlushAnswer();
    void FinishExtension();
    bool BodyComplete() const { return request_->chunked ? request_->parser->is_done() : request_->remaining == 0; }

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
    // The timer cut the transfer under way: the next completion of a
    // socket operation (the pending one, which the cut cancelled) reports
    // timed_out. Only the timer sets it, only Guard and BeginTransfer take
    // it back.
    bool expired_ = false;
    Cut cut_ = Cut::None;
    size_t lingered_ = 0;

    std::optional<beast::flat_buffer> in_;

    // The request being read or answered; none while the connection waits
    // for the next one.
    std::unique_ptr<Request> request_;
    bool hostOnly_ = false;          // let in on the reserve: /healthz and /metrics only
    std::string countedConnection_;  // the address this connection counts for, in host_.clients

    // Output being written.
    std::string out_;
    size_t outPos_ = 0;
    Then sent_, sendFailed_;
};
