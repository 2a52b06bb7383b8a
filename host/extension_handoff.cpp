// A request for an extension: its place in the mount's queue, the job the
// worker runs, and the answer the worker writes, sent as it comes.
#include "connection_class.h"

#include <boost/asio/post.hpp>
#include <cstring>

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
