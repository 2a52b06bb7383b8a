#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "static_files.h"
#include "timed_stream.h"
#include "urls.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Parser = http::request_parser<http::buffer_body>;

namespace {

constexpr size_t kHeaderLimit = 32 * 1024;         // request line and header fields together
constexpr size_t kInputBufferLimit = 160 * 1024;   // the header limit plus one large socket read
constexpr long long kLingerMs = 2000;              // how long a closing connection drains input
constexpr size_t kLingerBytes = 1024 * 1024;       // and how much of it at most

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

// The body of the current request, decoded by the parser (chunks
// included) straight into the caller's buffer.
class ParserBody : public BodySource {
  public:
    ParserBody(TimedStream& s, beast::flat_buffer& buf, Parser& p) : s_(s), buf_(buf), p_(p) {}

    bool clientClosed() const { return clientClosed_; }
    unsigned long long received() const { return received_; }
    bool done() const { return p_.is_done(); }

    long long Read(char* dst, size_t capacity, int& err) override
    {
        if (capacity == 0 || clientClosed_)
            return 0;
        while (!p_.is_done()) {
            p_.get().body().data = dst;
            p_.get().body().size = capacity;
            error_code ec;
            http::read_some(s_, buf_, p_, ec);
            size_t n = capacity - p_.get().body().size;
            p_.get().body().data = nullptr;
            if (ec == http::error::need_buffer)
                ec = {};
            if (n > 0) {
                received_ += n;
                return static_cast<long long>(n);
            }
            if (!ec)
                continue;
            if (ec == http::error::partial_message || ec == boost::asio::error::eof ||
                ec == http::error::end_of_stream) {
                // An orderly close before the end of the body: per the
                // interface, a read of 0 bytes.
                clientClosed_ = true;
                return 0;
            }
            if (ec == boost::asio::error::timed_out)
                err = ETIMEDOUT;
            else if (ec == http::error::body_limit)
                err = EFBIG;
            else if (ec.category() == boost::system::system_category())
                err = ec.value();
            else
                err = EPROTO;
            return -1;
        }
        return 0;
    }

  private:
    TimedStream& s_;
    beast::flat_buffer& buf_;
    Parser& p_;
    bool clientClosed_ = false;
    unsigned long long received_ = 0;
};

const char* ConnectionHeader(unsigned version, bool keep)
{
    if (!keep)
        return "Connection: close\r\n";
    return version < 11 ? "Connection: keep-alive\r\n" : "";
}

class ConnectionSink : public ResponseSink {
  public:
    ConnectionSink(HostContext& host, TimedStream& s, const ParserBody& body, unsigned version, bool clientKeep)
        : host_(host), s_(s), body_(body), version_(version), clientKeep_(clientKeep)
    {
    }

    bool keep() const { return keep_; }

    bool Write(const char* data, size_t n, int& err) override
    {
        error_code ec;
        if (!s_.WriteAll(data, n, ec)) {
            err = ec.category() == boost::system::system_category() ? ec.value() : ETIMEDOUT;
            return false;
        }
        return true;
    }

    bool Redirect(const std::string& location, int& err) override
    {
        // The connection stays open only when the whole body has been read:
        // otherwise its rest would be taken for the next request.
        keep_ = clientKeep_ && body_.done() && !host_.stopping.load();
        std::string head = "HTTP/1.1 302 Found\r\nLocation: ";
        head += location;
        head += "\r\nServer: ";
        head += host_.serverSoftware;
        head += "\r\nContent-Length: 0\r\n";
        head += ConnectionHeader(version_, keep_);
        head += "\r\n";
        return Write(head.data(), head.size(), err);
    }

  private:
    HostContext& host_;
    TimedStream& s_;
    const ParserBody& body_;
    unsigned version_;
    bool clientKeep_;
    bool keep_ = false;
};

// Reads and drops what the client still sends after our final answer, for
// a bounded time and amount, so that closing does not reset the connection
// before the client has read the answer.
void LingeringClose(TimedStream& s, int stopFd)
{
    shutdown(s.fd(), SHUT_WR);
    char sink[16384];
    size_t total = 0;
    auto until = TimedStream::Clock::now() + std::chrono::milliseconds(kLingerMs);
    while (total < kLingerBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TimedStream::Clock::now()).count();
        // A stopping host does not wait for slow readers.
        if (left <= 0 || s.WaitIdle(left, stopFd) <= 0)
            break;
        error_code ec;
        s.SetDeadline(until);
        size_t n = s.read_some(boost::asio::buffer(sink), ec);
        s.ClearDeadline();
        if (ec || n == 0)
            break;
        total += n;
    }
}

// A short complete answer generated by the host itself.
bool SendSimple(HostContext& host, TimedStream& s, unsigned version, http::status status, const std::string& text,
                bool keep, const char* allow = nullptr)
{
    http::response<http::string_body> res{status, 11};
    res.set(http::field::server, host.serverSoftware);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (allow)
        res.set(http::field::allow, allow);
    res.body() = text + "\n";
    res.keep_alive(keep);
    if (version < 11 && keep)
        res.set(http::field::connection, "keep-alive");
    res.prepare_payload();
    error_code ec;
    http::write(s, res, ec);
    return !ec;
}

void LogRequest(HostContext& host, const Peer& peer, const std::string& method, const std::string& target,
                int status, unsigned long long bodyBytes)
{
    host.Log(peer.remoteAddr + " \"" + EscapeForLog(method) + " " + EscapeForLog(target) + "\" " +
             std::to_string(status) + " " + std::to_string(bodyBytes));
}

bool HasBody(Parser& p)
{
    return p.chunked() || p.content_length().value_or(0) > 0;
}

// Static files: GET and HEAD, with a length so the connection can stay.
bool ServeStatic(HostContext& host, const Peer& peer, TimedStream& s, Parser& p, const std::string& decodedPath,
                 const std::string& target)
{
    auto& req = p.get();
    unsigned version = req.version();
    bool keep = req.keep_alive() && !HasBody(p) && !host.stopping.load();
    std::string method(req.method_string());
    bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
        SendSimple(host, s, version, http::status::method_not_allowed, "Only GET and HEAD are served here.", keep,
                   "GET, HEAD");
        LogRequest(host, peer, method, target, 405, 0);
        return keep;
    }
    int fd = -1;
    unsigned long long size = 0;
    std::string type;
    StaticStatus st = OpenStaticFile(host.docrootReal, decodedPath, fd, size, type);
    if (st != StaticStatus::Ok) {
        bool forbidden = st == StaticStatus::Forbidden;
        SendSimple(host, s, version, forbidden ? http::status::forbidden : http::status::not_found,
                   forbidden ? "Forbidden." : "Not found.", keep);
        LogRequest(host, peer, method, target, forbidden ? 403 : 404, 0);
        return keep;
    }
    auto setFields = [&](auto& res) {
        res.set(http::field::server, host.serverSoftware);
        res.set(http::field::content_type, type);
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(keep);
        if (version < 11 && keep)
            res.set(http::field::connection, "keep-alive");
    };
    error_code ec;
    if (head) {
        close(fd);
        http::response<http::empty_body> res{http::status::ok, 11};
        setFields(res);
        res.content_length(size);
        http::response_serializer<http::empty_body> sr{res};
        sr.split(true);
        http::write_header(s, sr, ec);
    } else {
        beast::file file;
        file.native_handle(fd);
        http::response<http::file_body> res{http::status::ok, 11};
        setFields(res);
        res.body().reset(std::move(file), ec);
        if (!ec) {
            res.prepare_payload();
            http::write(s, res, ec);
        }
    }
    LogRequest(host, peer, method, target, ec ? 500 : 200, 0);
    return keep && !ec;
}

// Hands the request to the extension of its mount.
bool ServeExtension(HostContext& host, const Peer& peer, TimedStream& s, beast::flat_buffer& buf, Parser& p,
                    const LoadedExtension& ext, const std::string& pathInfo, const std::string& query,
                    const std::string& target)
{
    auto& req = p.get();
    unsigned version = req.version();
    std::string method(req.method_string());
    ParserBody body(s, buf, p);

    ExtensionRequest r;
    r.scriptName = ext.url;
    r.pathInfo = pathInfo;
    r.pathTranslated = host.docrootReal + pathInfo;
    r.query = query;
    r.method = method;
    r.contentType = std::string(req[http::field::content_type]);
    auto length = p.content_length();
    r.contentLength = length ? std::to_string(*length) : std::string(p.chunked() ? "" : "0");
    r.protocol = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    std::string hostHeader(req[http::field::host]);
    if (!hostHeader.empty() && hostHeader[0] == '[')
        r.serverName = hostHeader.substr(0, hostHeader.find(']') + 1);
    else
        r.serverName = hostHeader.substr(0, hostHeader.find(':'));
    if (r.serverName.empty())
        r.serverName = peer.localAddr;
    r.serverPort = peer.localPort;
    r.remoteAddr = peer.remoteAddr;
    r.serverSoftware = host.serverSoftware;
    for (const auto& field : req)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.totalBytes = p.chunked() ? 0xFFFFFFFFu : static_cast<DWORD>(length.value_or(0));

    // Expect: 100-continue is answered once, now that the size is known to fit.
    std::string expect(req[http::field::expect]);
    if (!expect.empty()) {
        if (!EqualsIgnoreCase(expect, "100-continue")) {
            SendSimple(host, s, version, http::status::expectation_failed, "Only 100-continue is understood.", false);
            LogRequest(host, peer, method, target, 417, 0);
            return false;
        }
        if (version >= 11 && !p.is_done()) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            if (!s.WriteAll(kContinue, sizeof kContinue - 1, ec))
                return false;
        }
    }

    // Read-ahead: the first body bytes, handed over in lpbData.
    uint64_t want = host.opts.readAhead;
    if (!p.chunked())
        want = std::min<uint64_t>(want, length.value_or(0));
    r.ahead.resize(static_cast<size_t>(want));
    size_t got = 0;
    while (got < want) {
        int err = 0;
        long long n = body.Read(r.ahead.data() + got, static_cast<size_t>(want) - got, err);
        if (n < 0) {
            http::status st = err == ETIMEDOUT ? http::status::request_timeout
                              : err == EFBIG   ? http::status::payload_too_large
                                               : http::status::bad_request;
            SendSimple(host, s, version, st,
                       err == ETIMEDOUT ? "The request body did not arrive in time."
                       : err == EFBIG   ? "The request body is too large."
                                        : "The request body is malformed.",
                       false);
            LogRequest(host, peer, method, target, static_cast<int>(st), body.received());
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    r.ahead.resize(got);
    if (body.clientClosed()) {
        LogRequest(host, peer, method, target, 499, body.received());
        return false;
    }
    r.bodyEnded = body.done();
    r.body = &body;
    ConnectionSink sink(host, s, body, version, req.keep_alive());
    r.sink = &sink;
    PrepareControlBlock(r);

    DWORD rc = RunExtension(ext, r);

    int status = 0;
    bool keep = false;
    if (r.redirected) {
        status = 302;
        keep = sink.keep() && !r.wroteRaw && !r.clientGone;
    } else if (r.wroteRaw) {
        status = StatusOfRawHead(r.rawHead);
    } else if (!r.clientGone) {
        status = 500;
        SendSimple(host, s, version, http::status::internal_server_error,
                   rc == HSE_STATUS_ERROR ? "The extension failed on this request." : "The extension sent no answer.",
                   false);
    }
    LogRequest(host, peer, method, target, status, body.received() > 0 ? body.received() : r.ahead.size());
    if (!keep && !r.clientGone)
        LingeringClose(s, host.stopFd);
    return keep;
}

bool HandleRequest(HostContext& host, const Peer& peer, TimedStream& s, beast::flat_buffer& buf, Parser& p)
{
    auto& req = p.get();
    std::string target(req.target());
    std::string method(req.method_string());
    std::string path, query, decoded;
    if (!SplitTarget(target, path, query) || !PercentDecodePath(path, decoded)) {
        SendSimple(host, s, req.version(), http::status::bad_request, "Bad request target.", false);
        LogRequest(host, peer, method, target, 400, 0);
        return false;
    }
    for (const LoadedExtension& ext : host.extensions) {
        std::string pathInfo;
        if (MatchMount(decoded, ext.url, pathInfo))
            return ServeExtension(host, peer, s, buf, p, ext, pathInfo, query, target);
    }
    bool keep = ServeStatic(host, peer, s, p, decoded, target);
    if (!keep && HasBody(p))
        LingeringClose(s, host.stopFd);
    return keep;
}

}  // namespace

void HostContext::Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    std::cerr << line << '\n';
    std::cerr.flush();
}

void ServeConnection(HostContext& host, int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Peer peer = PeerOf(fd);
    long long timeoutMs = static_cast<long long>(host.opts.requestTimeoutMs);
    TimedStream s(fd, timeoutMs);
    beast::flat_buffer buf(kInputBufferLimit);
    // The parser reads no more than the free capacity (at least 512 bytes)
    // at a time: room for a large read up front keeps a body from arriving
    // in 512-byte system calls.
    buf.reserve(kInputBufferLimit);

    for (bool first = true;; first = false) {
        if (!first && host.stopping.load())
            break;
        // Waiting for a request, also the first one, is idle: a stop ends it.
        if (buf.size() == 0 && s.WaitIdle(timeoutMs, host.stopFd) <= 0)
            break;
        Parser p;
        p.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        p.body_limit(host.opts.maxBody);
        unsigned long long before = s.bytesRead();
        size_t buffered = buf.size();
        s.SetDeadline(TimedStream::Clock::now() + std::chrono::milliseconds(timeoutMs));
        error_code ec;
        http::read_header(s, buf, p, ec);
        s.ClearDeadline();
        // A transfer coding other than a final chunked leaves the body's
        // length unknown: whatever length were guessed, the rest of the body
        // could be read as another request.
        if (!ec && !p.chunked() && p.get().count(http::field::transfer_encoding) > 0)
            ec = http::error::bad_transfer_encoding;
        if (ec) {
            bool nothingSent = s.bytesRead() == before && buffered == 0;
            if (ec == http::error::end_of_stream || ec == boost::asio::error::eof || (nothingSent &&
                ec == boost::asio::error::timed_out) || ec == http::error::partial_message) {
                break;  // the client left, or never spoke
            }
            http::status st = http::status::bad_request;
            const char* text = "Malformed request.";
            if (ec == http::error::body_limit) {
                st = http::status::payload_too_large;
                text = "The request body is too large.";
            } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                st = http::status::request_header_fields_too_large;
                text = "The request header is too large.";
            } else if (ec == boost::asio::error::timed_out) {
                st = http::status::request_timeout;
                text = "The request did not arrive in time.";
            } else if (ec.category() == boost::system::system_category()) {
                break;  // reset by the peer and the like: nobody to answer
            }
            SendSimple(host, s, 11, st, text, false);
            host.Log(peer.remoteAddr + " (request not read: " + ec.message() + ") " +
                     std::to_string(static_cast<int>(st)));
            LingeringClose(s, host.stopFd);
            break;
        }
        if (!HandleRequest(host, peer, s, buf, p))
            break;
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
}
