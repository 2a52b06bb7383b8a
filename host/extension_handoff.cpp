// A request for an extension: its place in the mount's queue, the job the
// worker runs, and the answer the worker writes, sent as it comes.
#include "connection_class.h"

#include <boost/asio/post.hpp>
#include <cstring>

// Hands the request to the extension of its mount, once its place in the
// queue is taken and (with buffering) its whole body has arrived.
void Connection::ServeExtension(size_t mount, const std::string& pathInfo, const std::string& query,
                                const HeadVerdict& verdict) {
    auto& req = request_->parser->get();
    if (verdict.forExtension.status) {
        Answer(verdict.forExtension.status, verdict.forExtension.text, false, verdict.forExtension.reason);
        return;
    }
    request_->job = std::make_unique<ExtensionJob>();
    request_->job->mount = mount;
    const LoadedExtension& ext = host_.extensions[mount];
    request_->worker = host_.workers[mount].get();
    // One client's bodies take at most their share of the queue's places.
    if (request_->hasBody && !host_.clients.TakeBody(request_->client, host_.opts.maxBodiesPerClient)) {
        Answer(429, "Too many uploads from your address at once; try again later.", false,
               "refused: " + std::to_string(host_.opts.maxBodiesPerClient) + " bodies arriving from " +
                   request_->client + " (--max-bodies-per-client)");
        return;
    }
    if (request_->hasBody) request_->countedBody = request_->client;
    if (!request_->worker->Admit()) {
        request_->StopReceiving();
        Answer(503, "The server is busy; try again later.", false,
               "queue of " + ext.url + " full: --max-queue " + std::to_string(host_.opts.maxQueue));
        return;
    }
    request_->stage = ExtensionStage::Admitted;
    ExtensionRequest& r = *request_->job->call;
    r.scriptName = ext.url;
    r.pathInfo = pathInfo;
    r.pathTranslated = host_.docrootReal + pathInfo;
    r.query = query;
    r.method = request_->method;
    r.contentType = std::string(req[http::field::content_type]);
    auto length = request_->parser->content_length();
    r.contentLength = length ? std::to_string(*length) : std::string(request_->chunked ? "" : "0");
    r.protocol = "HTTP/" + std::to_string(request_->version / 10) + "." + std::to_string(request_->version % 10);
    std::string hostHeader(req[http::field::host]);
    if (!hostHeader.empty() && hostHeader[0] == '[') r.serverName = hostHeader.substr(0, hostHeader.find(']') + 1);
    else r.serverName = hostHeader.substr(0, hostHeader.find(':'));
    if (r.serverName.empty()) r.serverName = peer_.localAddr;
    r.serverPort = peer_.localPort;
    r.remoteAddr = request_->client;
    r.serverSoftware = host_.serverSoftware;
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.totalBytes = request_->chunked ? 0xFFFFFFFFu : static_cast<DWORD>(length.value_or(0));

    // Expect: 100-continue is answered once, now that the body is wanted.
    if (verdict.continueFirst) {
        phase_ = Phase::Body;
        Send("HTTP/1.1 100 Continue\r\n\r\n", [this] {
            // The interim answer's lines are no part of the final answer's.
            request_->sentHead = HeadFilter();
            StartBody();
        });
        return;
    }
    StartBody();
}

void Connection::Enqueue() {
    // A streamed body arrives further at the extension's pace, one request
    // at a time: it holds its client's share no longer.
    request_->StopReceiving();
    phase_ = Phase::Extension;
    AnswerSetup setup;
    setup.serverSoftware = host_.serverSoftware;
    setup.version = request_->version;
    setup.clientKeep = request_->clientKeep;
    setup.head = request_->head;
    auto ex = sock_.get_executor();
    std::weak_ptr<Connection> weak = weak_from_this();
    request_->answer = std::make_shared<AnswerChannel>(
        setup,
        [ex, weak] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock()) self->FlushAnswer();
            });
        },
        request_->bodyDone, host_.stopping);
    ExtensionJob& job = *request_->job;
    job.answer = request_->answer;
    job.stream = request_->stream;
    job.call->sink = job.answer.get();
    PrepareControlBlock(*job.call);
    job.queuedAt = HostClock::now();
    request_->stage = ExtensionStage::Running;
    // The job goes to the worker, and comes back with its end. (A
    // std::function must be copyable: the box is, its content moves.)
    auto box = std::make_shared<std::unique_ptr<ExtensionJob>>(std::move(request_->job));
    // The connection stays while its job is out, as while any operation of
    // its own is pending.
    auto self = shared_from_this();
    request_->worker->Push([box, self] {
        std::unique_ptr<ExtensionJob> done = std::move(*box);
        RunJob(self->host_, *done);
        asio::post(self->executor(),
                   [self, done = std::move(done)]() mutable { self->OnExtensionDone(std::move(done)); });
    });
}

// On the worker thread: the extension runs; what the job held of the body
// goes.
void Connection::RunJob(HostContext& host, ExtensionJob& job) {
    HostClock::time_point start = HostClock::now();
    host.metrics.queueWait.Observe(std::chrono::duration<double>(start - job.queuedAt).count());
    job.rc = RunExtension(host.extensions[job.mount], *job.call);
    host.metrics.extensionRun.Observe(std::chrono::duration<double>(HostClock::now() - start).count());
    // The upload's status and its scans, where the extension reports them.
    const char* logData = job.call->ecb.lpszLogData;
    size_t logLength = strnlen(logData, sizeof job.call->ecb.lpszLogData);
    host.metrics.CountExtensionReport(logData, logLength);
    std::string status = ReportedUploadStatus(logData, logLength);
    if (!status.empty()) host.health[job.mount]->Report(status);
    job.call->view = nullptr;
    job.call->bodyFile = -1;
    job.call->body = nullptr;
    if (job.store && job.store->inFile() && host.releaser && host.releaser->Admit()) {
        std::shared_ptr<BodyStore> done(std::move(job.store));
        host.releaser->Push([done]() mutable { done.reset(); });
    }
    job.store.reset();
    job.answer.reset();
    job.stream.reset();
}

void Connection::OnExtensionDone(std::unique_ptr<ExtensionJob> job) {
    if (closed_ || !request_) return;
    request_->job = std::move(job);
    request_->stage = ExtensionStage::Returned;
    FlushAnswer();
}

// Sends what the worker has written so far; once the extension is done and
// all of it is out, the request ends.
void Connection::FlushAnswer() {
    if (closed_ || !request_ || !request_->answer || request_->answerWriting) return;
    std::string more = request_->answerFailed ? std::string() : request_->answer->Take();
    if (more.empty()) {
        if (request_->stage == ExtensionStage::Returned) FinishExtension();
        return;
    }
    request_->answerWriting = true;
    Send(
        std::move(more),
        [this] {
            request_->answerWriting = false;
            FlushAnswer();
        },
        [this] {
            request_->answerWriting = false;
            request_->answerFailed = true;
            request_->answer->Fail();
            FlushAnswer();
        });
}

void Connection::FinishExtension() {
    ExtensionRequest& r = *request_->job->call;
    bool gone = r.clientGone || request_->answerFailed;
    int status = 0;
    bool keep = false;
    if (r.redirected) {
        status = 302;
        keep = request_->answer->keep() && !r.wroteRaw && !gone && !host_.stopping.load();
    } else if (r.wroteRaw) {
        status = StatusOfRawHead(r.rawHead);
    } else if (!gone) {
        if (host_.opts.bufferBodies) request_->MarkBodyDone();
        Answer(500,
               request_->job->rc == HSE_STATUS_ERROR ? "The extension failed on this request."
                                                     : "The extension sent no answer.",
               false);
        return;
    }
    LogRequest(status);
    if (keep) WaitRequest();
    else if (gone) Close();
    else Linger();
}
