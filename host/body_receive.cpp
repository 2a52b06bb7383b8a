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
    sock_.async_read_some(asio::buffer(dst, want), Guard([this, then = std::move(then)](const error_code& ec, size_t n) {
        if (n > 0) {
            readPace_.lastProgress = HostClock::now();
            remaining_ -= n;
            bodyBytes_ += n;
            // Bytes came as the timer cut the read: the deadline is taken
            // again from this progress.
            if (ec == asio::error::timed_out)
                ArmTimer();
            then(BodyResult{BodyEvent::Data, n});
            return;
        }
        if (ec == asio::error::timed_out)
            then(BodyResult{BodyEvent::TimedOut});
        else if (ec == asio::error::eof)
            then(BodyResult{BodyEvent::ClientClosed});
        else
            then(BodyResult{BodyEvent::Failed, 0, ec ? ec.value() : EIO});
    }));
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
        if (rec == asio::error::timed_out)
            then(BodyResult{BodyEvent::TimedOut});
        else if (rec == asio::error::eof)
            then(BodyResult{BodyEvent::ClientClosed});
        else if (rec)
            then(BodyResult{BodyEvent::Failed, 0, rec.value()});
        else
            ParseBody(dst, capacity, then);
    });
}

void Connection::StartBody()
{
    phase_ = Phase::Body;
    BeginTransfer(readPace_);
    if (host_.opts.bufferBodies) {
        ++host_.receiving;
        countedReceiving_ = true;
        store_ = std::make_unique<BodyStore>(host_.bodyDir, chunked_ ? UINT64_MAX : remaining_);
        if (chunked_)
            chunk_.resize(kBodyReadBytes);
        ReceiveStep();
        return;
    }
    aheadWant_ = static_cast<size_t>(host_.opts.readAhead);
    if (!chunked_)
        aheadWant_ = static_cast<size_t>(std::min<uint64_t>(aheadWant_, remaining_));
    req_->ahead.resize(aheadWant_);
    aheadGot_ = 0;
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
                sock_.async_wait(tcp::socket::wait_read, Guard([this](const error_code& wec) {
                    if (wec == asio::error::timed_out)
                        BodyFailed(BodyResult{BodyEvent::TimedOut});
                    else if (wec)
                        BodyFailed(BodyResult{BodyEvent::Failed, 0, wec.value()});
                    else
                        ReceiveLength();
                }));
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
    streamReading_ = true;
    BeginTransfer(readPace_);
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
            host_.Log(peer_.remoteAddr + " (body " + CutReason() + ", the extension's read fails)");
            stream_->Fail(ETIMEDOUT);
            break;
        case BodyEvent::Failed:
            stream_->Fail(r.err ? r.err : EIO);
            break;
        }
    });
}
