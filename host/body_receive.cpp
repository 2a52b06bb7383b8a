// A request body for the extension as it arrives: kept whole in the body
// store (request buffering on), or read ahead and then handed over piece
// by piece at the extension's pace (off).
#include "connection_class.h"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

// Gives the next body bytes into dst: Data with a count, End once the body
// is complete. A Content-Length body is read straight from the socket
// (after what the input buffer already holds); a chunked one goes through
// the parser.
void Connection::ReadBody(char* dst, size_t capacity, std::function<void(BodyResult)> then) {
    if (request_->chunked) {
        ParseBody(dst, capacity, std::move(then));
        return;
    }
    if (request_->remaining == 0) {
        then(BodyResult{BodyEvent::End});
        return;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, request_->remaining));
    if (in_->size() > 0) {
        size_t n = std::min(want, in_->size());
        memcpy(dst, in_->data().data(), n);
        in_->consume(n);
        request_->remaining -= n;
        request_->bodyBytes += n;
        then(BodyResult{BodyEvent::Data, n});
        return;
    }
    sock_.async_read_some(asio::buffer(dst, want),
                          Guard([this, then = std::move(then)](const error_code& ec, size_t n) {
                              if (n > 0) {
                                  readPace_.lastProgress = HostClock::now();
                                  request_->remaining -= n;
                                  request_->bodyBytes += n;
                                  // Bytes came as the timer cut the read: the deadline is taken
                                  // again from this progress.
                                  if (ec == asio::error::timed_out) ArmTimer();
                                  then(BodyResult{BodyEvent::Data, n});
                                  return;
                              }
                              if (ec == asio::error::timed_out) then(BodyResult{BodyEvent::TimedOut});
                              else if (ec == asio::error::eof) then(BodyResult{BodyEvent::ClientClosed});
                              else then(BodyResult{BodyEvent::Failed, 0, ec ? ec.value() : EIO});
                          }));
}

void Connection::ParseBody(char* dst, size_t capacity, std::function<void(BodyResult)> then) {
    if (request_->parser->is_done()) {
        then(BodyResult{BodyEvent::End});
        return;
    }
    error_code ec = http::error::need_more;
    size_t n = 0;
    if (in_->size() > 0) {
        request_->parser->get().body().data = dst;
        request_->parser->get().body().size = capacity;
        ec = {};
        size_t used = request_->parser->put(in_->data(), ec);
        in_->consume(used);
        n = capacity - request_->parser->get().body().size;
        request_->parser->get().body().data = nullptr;
        if (ec == http::error::need_buffer) ec = {};
    }
    request_->bodyBytes += n;
    if (ec && ec != http::error::need_more) {
        then(BodyResult{ec == http::error::body_limit ? BodyEvent::TooLarge : BodyEvent::Malformed});
        return;
    }
    // The trailer arrives whole with the body's end, and its fields join the
    // header's: together they keep the header's limits, or a request waiting
    // in the queue would hold a trailer many times the header's size.
    if (request_->parser->is_done()) {
        size_t fields = 0, fieldBytes = 0;
        CountFields(request_->parser->get(), fields, fieldBytes);
        if (fields > kFieldLimit || fieldBytes > kHeaderLimit) {
            then(BodyResult{BodyEvent::TrailerTooLarge});
            return;
        }
    }
    if (n > 0) {
        then(BodyResult{BodyEvent::Data, n});
        return;
    }
    if (request_->parser->is_done()) {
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
        if (rec == asio::error::timed_out) then(BodyResult{BodyEvent::TimedOut});
        else if (rec == asio::error::eof) then(BodyResult{BodyEvent::ClientClosed});
        else if (rec) then(BodyResult{BodyEvent::Failed, 0, rec.value()});
        else ParseBody(dst, capacity, then);
    });
}

void Connection::StartBody() {
    phase_ = Phase::Body;
    BeginTransfer(readPace_);
    if (host_.opts.bufferBodies) {
        ++host_.receiving;
        request_->countedReceiving = true;
        request_->job->store =
            std::make_unique<BodyStore>(host_.bodyDir, request_->chunked ? UINT64_MAX : request_->remaining);
        if (request_->chunked) request_->chunk.resize(kBodyReadBytes);
        ReceiveStep();
        return;
    }
    request_->aheadWant = static_cast<size_t>(host_.opts.readAhead);
    if (!request_->chunked)
        request_->aheadWant = static_cast<size_t>(std::min<uint64_t>(request_->aheadWant, request_->remaining));
    request_->job->call->ahead.resize(request_->aheadWant);
    request_->aheadGot = 0;
    AheadStep();
}

// Keeps n body bytes; false once the body cannot be kept, answered 507 or 500.
bool Connection::KeepBody(const char* data, size_t n) {
    int err = 0;
    if (request_->job->store->Append(data, n, err)) {
        readPace_.bytes += n;
        return true;
    }
    DisarmTimer();
    request_->StopReceiving();
    bool full = err == ENOSPC || err == EDQUOT;
    Answer(full ? 507 : 500,
           full ? "There is no room to receive this request body." : "The request body could not be kept.", false,
           std::string("body not buffered in ") + host_.bodyDir + ": " + strerror(err));
    return false;
}

// A Content-Length body: what the input buffer holds, then, whenever the
// socket is readable, reads into the thread's body buffer, each piece kept
// before the next read.
void Connection::ReceiveLength() {
    for (int round = 0; round < kReadsPerTurn; ++round) {
        if (request_->remaining == 0) {
            BodyReceived();
            return;
        }
        const char* data = io_.body.get();
        size_t n = 0;
        if (in_->size() > 0) {
            n = static_cast<size_t>(std::min<uint64_t>(request_->remaining, in_->size()));
            data = static_cast<const char*>(in_->data().data());
        } else {
            error_code ec;
            size_t want = static_cast<size_t>(std::min<uint64_t>(request_->remaining, IoThread::kBodyBufferBytes));
            n = sock_.read_some(asio::buffer(io_.body.get(), want), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                sock_.async_wait(tcp::socket::wait_read, Guard([this](const error_code& wec) {
                                     if (wec == asio::error::timed_out) BodyFailed(BodyResult{BodyEvent::TimedOut});
                                     else if (wec) BodyFailed(BodyResult{BodyEvent::Failed, 0, wec.value()});
                                     else ReceiveLength();
                                 }));
                return;
            }
            if (ec) {
                BodyFailed(
                    BodyResult{ec == asio::error::eof ? BodyEvent::ClientClosed : BodyEvent::Failed, 0, ec.value()});
                return;
            }
            readPace_.lastProgress = HostClock::now();
        }
        if (!KeepBody(data, n)) return;
        if (data != io_.body.get()) in_->consume(n);
        request_->remaining -= n;
        request_->bodyBytes += n;
    }
    // A fast client yields the thread to the others now and then.
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
        if (!self->closed_) self->ReceiveLength();
    });
}

void Connection::ReceiveStep() {
    if (!request_->chunked) {
        ReceiveLength();
        return;
    }
    ReadBody(request_->chunk.data(), request_->chunk.size(), [this](BodyResult r) {
        if (r.event == BodyEvent::End) {
            BodyReceived();
            return;
        }
        if (r.event != BodyEvent::Data) {
            BodyFailed(r);
            return;
        }
        if (KeepBody(request_->chunk.data(), r.bytes)) ReceiveStep();
    });
}

// The body could not be read whole: answered here, the extension never runs.
void Connection::BodyFailed(const BodyResult& r) {
    DisarmTimer();
    request_->StopReceiving();
    switch (r.event) {
    case BodyEvent::TimedOut:
        Answer(408, "The request body did not arrive in time.", false, "body " + CutReason());
        return;
    case BodyEvent::TooLarge:
        Answer(413, "The request body is too large.", false,
               "chunked body above --max-body " + std::to_string(host_.opts.maxBody));
        return;
    case BodyEvent::Malformed: Answer(400, "The request body is malformed.", false, "bad chunked coding"); return;
    case BodyEvent::TrailerTooLarge:
        Answer(431, "The request header is too large.", false,
               "header and trailer above 32768 bytes or " + std::to_string(kFieldLimit) + " fields");
        return;
    case BodyEvent::ClientClosed:
        LogRequest(499, "client closed before the end of the body");
        Close();
        return;
    default: Close(); return;
    }
}

void Connection::BodyReceived() {
    DisarmTimer();
    request_->StopReceiving();
    request_->MarkBodyDone();
    std::vector<char>().swap(request_->chunk);
    ExtensionRequest& r = *request_->job->call;
    const char* view = nullptr;
    int err = 0;
    if (!request_->job->store->View(view, err)) {
        Answer(500, "The request body could not be kept.", false, std::string("body not mapped: ") + strerror(err));
        return;
    }
    r.view = view;
    r.viewBytes = static_cast<DWORD>(request_->job->store->size());
    // Only a file that holds exactly what cbTotalBytes can say.
    r.bodyFile = request_->job->store->size() < 0xFFFFFFFFull ? request_->job->store->fd() : -1;
    // A chunked body's length is known now.
    r.totalBytes = static_cast<DWORD>(request_->job->store->size());
    r.contentLength = std::to_string(request_->job->store->size());
    r.bodyEnded = true;
    Enqueue();
}

void Connection::AheadStep() {
    if (request_->aheadGot == request_->aheadWant) {
        AheadDone();
        return;
    }
    ReadBody(request_->job->call->ahead.data() + request_->aheadGot, request_->aheadWant - request_->aheadGot,
             [this](BodyResult r) {
                 if (r.event == BodyEvent::Data) {
                     request_->aheadGot += r.bytes;
                     readPace_.bytes += r.bytes;
                     AheadStep();
                 } else if (r.event == BodyEvent::End) {
                     request_->MarkBodyDone();
                     AheadDone();
                 } else {
                     BodyFailed(r);
                 }
             });
}

void Connection::AheadDone() {
    DisarmTimer();
    request_->job->call->ahead.resize(request_->aheadGot);
    if (BodyComplete()) request_->MarkBodyDone();
    request_->job->call->bodyEnded = request_->bodyDone;
    auto ex = sock_.get_executor();
    std::weak_ptr<Connection> weak = weak_from_this();
    request_->stream = std::make_shared<StreamChannel>([ex, weak] {
        asio::post(ex, [weak] {
            if (auto self = weak.lock()) self->StreamRead();
        });
    });
    request_->job->call->body = request_->stream.get();
    Enqueue();
}

// On the worker's demand: the next piece of a streamed body.
void Connection::StreamRead() {
    if (closed_ || !request_ || !request_->stream || !request_->parser) return;
    if (request_->bodyDone) {
        request_->stream->End();
        return;
    }
    if (request_->chunk.empty()) request_->chunk.resize(kBodyReadBytes);
    streamReading_ = true;
    BeginTransfer(readPace_);
    ReadBody(request_->chunk.data(), request_->chunk.size(), [this](BodyResult r) {
        streamReading_ = false;
        ArmTimer();
        switch (r.event) {
        case BodyEvent::Data:
            if (BodyComplete()) request_->MarkBodyDone();
            request_->stream->Deliver(request_->chunk.data(), r.bytes);
            break;
        case BodyEvent::End:
            request_->MarkBodyDone();
            request_->stream->End();
            break;
        case BodyEvent::ClientClosed:
            // An orderly close before the end. A Content-Length body gives,
            // per the interface, a read of 0 bytes, which the extension
            // tells from the end by the length it knows. A chunked body has
            // no length to tell it by: its read fails, or the cut body
            // would be taken for the whole one.
            if (request_->chunked) request_->stream->Fail(ECONNRESET);
            else request_->stream->End();
            break;
        case BodyEvent::TooLarge: request_->stream->Fail(EFBIG); break;
        case BodyEvent::Malformed: request_->stream->Fail(EPROTO); break;
        case BodyEvent::TrailerTooLarge: request_->stream->Fail(EMSGSIZE); break;
        case BodyEvent::TimedOut:
            host_.Log(peer_.remoteAddr + " (body " + CutReason() + ", the extension's read fails)");
            request_->stream->Fail(ETIMEDOUT);
            break;
        case BodyEvent::Failed: request_->stream->Fail(r.err ? r.err : EIO); break;
        }
    });
}
