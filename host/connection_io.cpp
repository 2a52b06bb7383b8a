// A connection's reads and writes of a request head and an answer: the head
// read and judged as it arrives, the request routed once it is whole, the
// answer sent under the write deadline, and the request's access log line.
#include "connection_class.h"

#include <ctime>

#include "trusted_proxies.h"
#include "urls.h"

void Connection::ReadInput(size_t want, std::function<void(const error_code&)> then) {
    size_t room = in_->max_size() - in_->size();
    auto buffers = in_->prepare(std::min(want, room));
    sock_.async_read_some(buffers, Guard([this, then = std::move(then)](const error_code& ec, size_t n) {
                              in_->commit(n);
                              if (n > 0) readPace_.lastProgress = HostClock::now();
                              then(ec);
                          }));
}

// Reads what has arrived of a header, without waiting. Returns false when
// nothing was there.
bool Connection::TakeHeaderBytes(error_code& ec) {
    size_t room = in_->max_size() - in_->size();
    size_t n = sock_.read_some(in_->prepare(std::min(kHeaderReadBytes, room)), ec);
    in_->commit(n);
    if (n > 0) readPace_.lastProgress = HostClock::now();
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
void Connection::WaitHeaderBytes(std::function<void(const error_code&)> then) {
    sock_.async_wait(tcp::socket::wait_read, Guard([this, then = std::move(then)](const error_code& ec) {
                         if (ec) {
                             then(ec);
                             return;
                         }
                         error_code rec;
                         if (!TakeHeaderBytes(rec) && !rec) {
                             WaitHeaderBytes(then);  // woken with nothing to read
                             return;
                         }
                         then(rec);
                     }));
}

void Connection::ReadHeader() {
    phase_ = Phase::Header;
    if (!in_) in_.emplace(kInputBufferLimit);
    // The request begins with its first byte.
    request_ = std::make_unique<Request>(host_);
    request_->parser.emplace();
    PrepareHeadParser(*request_->parser, host_.opts.maxBody);
    request_->startSteady = BeginTransfer(readPace_);
    clock_gettime(CLOCK_REALTIME, &request_->startReal);
    request_->client = peer_.remoteAddr;
    EnterHead();
    // Woken for a new request: what has arrived is read at once, so that the
    // header is parsed in this handler, never left read but not parsed.
    error_code ec;
    if (in_->size() == 0 && TakeHeaderBytes(ec)) {
        OnHeaderBytes(ec);
        return;
    }
    ParseHeader();
}

void Connection::ParseHeader() {
    CountHeadBytes();
    HeadVerdict v = ParseHeadStep(*request_->parser, *in_, request_->headProgress);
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
    case HeadState::NeedMore: break;
    }
    WaitHeaderBytes([this](const error_code& ec) { OnHeaderBytes(ec); });
}

void Connection::OnHeaderBytes(const error_code& ec) {
    if (ec == asio::error::timed_out) {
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

void Connection::HeaderFailed(const HeadRefusal& refusal) {
    DisarmTimer();
    LeaveHead();
    // A header refused after its request line (a Content-Length above the
    // limit, too many fields) is still logged with that line.
    auto& req = request_->parser->get();
    if (request_->method.empty() && !req.method_string().empty() && !req.target().empty()) {
        request_->method = std::string(req.method_string());
        request_->target = std::string(req.target());
        request_->version = req.version();
    }
    // Its Referer and User-Agent too, where the parser took them (all the
    // fields of a header whose Content-Length is above --max-body).
    request_->referer = std::string(req[http::field::referer]);
    request_->userAgent = std::string(req[http::field::user_agent]);
    // The fields of a refused header go now, not once the answer is out.
    request_->parser.reset();
    phase_ = Phase::Host;
    std::string body = refusal.text + "\n";
    request_->bodyBytesSent = body.size();
    LogRequest(refusal.status, refusal.reason);
    Send(HostAnswer(host_.serverSoftware, 11, refusal.status, kPlainText, body, false, false, false).head,
         [this] { Linger(); });
}

void Connection::OnHeader(const HeadVerdict& verdict) {
    auto& req = request_->parser->get();
    request_->method = std::string(req.method_string());
    request_->target = std::string(req.target());
    request_->version = req.version();
    request_->clientKeep = req.keep_alive();
    request_->head = req.method() == http::verb::head;
    request_->referer = std::string(req[http::field::referer]);
    request_->userAgent = std::string(req[http::field::user_agent]);
    if (!host_.opts.trustedProxies.empty()) {
        std::string forwarded;
        for (auto it = req.find("X-Forwarded-For");
             it != req.end() && EqualsIgnoreCase(it->name_string(), "X-Forwarded-For"); ++it) {
            if (!forwarded.empty()) forwarded += ",";
            forwarded.append(it->value());
        }
        request_->client = ClientAddress(host_.opts.trustedProxies, peer_.remoteAddr, forwarded);
    }
    request_->chunked = request_->parser->chunked();
    request_->remaining = request_->chunked ? 0 : request_->parser->content_length().value_or(0);
    request_->hasBody = request_->chunked || request_->remaining > 0;
    request_->bodyDone = !request_->hasBody;
    request_->parser->eager(true);

    if (verdict.state == HeadState::Refused) {
        Answer(verdict.refusal.status, verdict.refusal.text, false, verdict.refusal.reason);
        return;
    }

    std::string path, query, decoded;
    if (!SplitTarget(request_->target, path, query) || !PercentDecodePath(path, decoded)) {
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

bool Connection::AcceptOnlyGetOrHead() {
    if (request_->parser->get().method() == http::verb::get || request_->head) return true;
    Answer(405, "Only GET and HEAD are served here.", request_->clientKeep && !request_->hasBody, "",
           "Allow: GET, HEAD\r\n");
    return false;
}

// Writes data, then calls then; when the client does not take it in time or
// is gone, calls failed (or closes the connection).
void Connection::Send(std::string data, Then then, Then failed) {
    out_ = std::move(data);
    outPos_ = 0;
    sent_ = std::move(then);
    sendFailed_ = std::move(failed);
    BeginWriting();
    SendStep();
}

// An answer starts going out: its pace counts from now, under the timer.
void Connection::BeginWriting() {
    writing_ = true;
    BeginTransfer(writePace_);
}

void Connection::SendStep() {
    if (outPos_ == out_.size()) {
        writing_ = false;
        ArmTimer();  // whatever deadline the phase has without the write
        out_.clear();
        Then then = std::move(sent_);
        sent_ = nullptr;
        then();
        return;
    }
    sock_.async_write_some(asio::buffer(out_.data() + outPos_, out_.size() - outPos_),
                           Guard([this](const error_code& ec, size_t n) {
                               if (ec) {
                                   writing_ = false;
                                   ArmTimer();
                                   if (ec == asio::error::timed_out)
                                       host_.Log(peer_.remoteAddr + " (answer not taken: " + CutReason() + ")");
                                   Then failed = std::move(sendFailed_);
                                   sendFailed_ = nullptr;
                                   if (failed) failed();
                                   else Close();
                                   return;
                               }
                               CountSent(out_.data() + outPos_, n);
                               outPos_ += n;
                               writePace_.bytes += n;
                               writePace_.lastProgress = HostClock::now();
                               SendStep();
                           }));
}

// The body bytes of an answer, as its bytes go out: what follows the
// header's empty line.
void Connection::CountSent(const char* data, size_t n) {
    request_->bodyBytesSent += n - request_->sentHead.Keep(data, n);
}

// The request's line in the access log, its count in the metrics, and,
// when the host cut or refused it, the reason in the host's own log.
void Connection::LogRequest(int status, const std::string& reason) {
    AccessRecord r;
    r.remote = request_->client.empty() ? peer_.remoteAddr : request_->client;
    if (!request_->method.empty())
        r.requestLine = request_->method + " " + request_->target + " HTTP/" + std::to_string(request_->version / 10) +
                        "." + std::to_string(request_->version % 10);
    r.status = status;
    r.bytesSent = request_->bodyBytesSent;
    r.referer = request_->referer;
    r.userAgent = request_->userAgent;
    r.start = request_->startReal;
    r.seconds = std::chrono::duration<double>(HostClock::now() - request_->startSteady).count();
    r.bytesReceived = request_->bodyBytes;
    host_.accessLog.Write(r);
    host_.metrics.CountRequest(status, request_->bodyBytes);
    if (!reason.empty()) {
        host_.Log(r.remote + " \"" +
                  EscapeForLog(r.requestLine.empty() ? "-" : request_->method + " " + request_->target) + "\" " +
                  std::to_string(status) + ": " + reason);
    }
}

// A short complete answer from the host itself, logged; then the next
// request, or the close.
void Connection::Answer(int status, const std::string& text, bool keep, const std::string& reason,
                        std::string_view extraFields) {
    phase_ = Phase::Host;
    // The request ends with this answer: its fields (a refused trailer's
    // among them) go now, not once the answer is out.
    request_->parser.reset();
    std::string body = text + "\n";
    request_->bodyBytesSent = request_->head ? 0 : body.size();
    LogRequest(status, reason);
    AnswerBytes a = HostAnswer(host_.serverSoftware, request_->version, status, kPlainText, body, keep, request_->head,
                               host_.stopping.load(), extraFields);
    Send(std::move(a.head), [this, keep = a.keep] { AfterAnswer(keep); });
}

void Connection::AfterAnswer(bool keep) {
    if (keep) WaitRequest();
    else Linger();
}
