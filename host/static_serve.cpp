// Files of the docroot: sent from the page cache, or, for a .shtml page,
// read whole and filled in from the query.
#include "connection_class.h"

#include <sys/sendfile.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "server_includes.h"
#include "static_files.h"

// Static files: GET and HEAD, with a length so the connection can stay.
void Connection::ServeStatic(const std::string& decodedPath, const std::string& query) {
    if (!AcceptOnlyGetOrHead()) return;
    bool keep = request_->clientKeep && !request_->hasBody;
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
    answer.version = request_->version;
    answer.keep = keep;
    answer.server = host_.serverSoftware;
    answer.contentType = type;
    answer.fields = "X-Content-Type-Options: nosniff\r\n";
    answer.contentLength = size;
    AnswerBytes a = WriteAnswerHead(answer, host_.stopping.load());
    std::string headText = std::move(a.head);
    keep = a.keep;
    if (request_->head) {
        close(fd);
        LogRequest(200);
        Send(std::move(headText), [this, keep] { AfterAnswer(keep); });
        return;
    }
    request_->fileFd = fd;
    request_->fileLeft = size;
    request_->fileOffset = 0;
    request_->fileKeep = keep;
    Send(std::move(headText), [this] { StartFile(); });
}

// A .shtml page: read whole, its directives filled in from the query.
void Connection::ServeRenderedPage(int fd, unsigned long long size, const std::string& type, const std::string& query,
                                   bool keep) {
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
        Answer(500, "The page cannot be shown.", false,
               "page not read, or larger than " + std::to_string(kRenderedPageLimit) + " bytes");
        return;
    }
    phase_ = Phase::Host;
    std::string body = RenderServerIncludes(page, query);
    request_->bodyBytesSent = request_->head ? 0 : body.size();
    LogRequest(200);
    AnswerBytes a = HostAnswer(host_.serverSoftware, request_->version, 200, type, body, keep, request_->head,
                               host_.stopping.load(), "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
    Send(std::move(a.head), [this, keep = a.keep] { AfterAnswer(keep); });
}

// A static file's body goes from the page cache to the socket: a client
// that reads slowly or not at all holds no copy of it in the host.
void Connection::StartFile() {
    BeginWriting();
    SendFileStep();
}

void Connection::SendFileStep() {
    for (int round = 0; round < kReadsPerTurn; ++round) {
        if (request_->fileLeft == 0) {
            FileSent();
            return;
        }
        off_t offset = static_cast<off_t>(request_->fileOffset);
        size_t want = static_cast<size_t>(std::min<uint64_t>(request_->fileLeft, kFileChunkBytes));
        // sendfile() cannot be given MSG_NOSIGNAL (the socket writes through
        // asio are sent with it): EPIPE comes back as an error only because
        // the host ignores SIGPIPE.
        ssize_t n = sendfile(sock_.native_handle(), request_->fileFd, &offset, want);
        if (n > 0) {
            request_->fileLeft -= static_cast<uint64_t>(n);
            request_->fileOffset += static_cast<uint64_t>(n);
            request_->bodyBytesSent += static_cast<uint64_t>(n);
            writePace_.bytes += static_cast<uint64_t>(n);
            writePace_.lastProgress = HostClock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            sock_.async_wait(tcp::socket::wait_write, Guard([this](const error_code& ec) {
                                 if (ec == asio::error::timed_out)
                                     host_.Log(peer_.remoteAddr + " (answer not taken: " + CutReason() + ")");
                                 if (ec) Close();
                                 else SendFileStep();
                             }));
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
        if (n == 0) LogRequest(500, "file shorter than its size");
        else if (errno != EPIPE && errno != ECONNRESET) LogRequest(500, strerror(errno));
        Close();
        return;
    }
    // A fast client yields the thread to the others now and then.
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
        if (!self->closed_) self->SendFileStep();
    });
}

void Connection::SendFileCopy() {
    if (request_->fileLeft == 0) {
        FileSent();
        return;
    }
    std::string piece(static_cast<size_t>(std::min<uint64_t>(request_->fileLeft, kFileChunkBytes)), '\0');
    ssize_t n = pread(request_->fileFd, piece.data(), piece.size(), static_cast<off_t>(request_->fileOffset));
    if (n <= 0) {
        LogRequest(500, n < 0 ? std::string(strerror(errno)) : "file shorter than its size");
        Close();
        return;
    }
    piece.resize(static_cast<size_t>(n));
    request_->fileLeft -= static_cast<uint64_t>(n);
    request_->fileOffset += static_cast<uint64_t>(n);
    Send(std::move(piece), [this] { SendFileCopy(); });
}

void Connection::FileSent() {
    writing_ = false;
    ArmTimer();
    close(request_->fileFd);
    request_->fileFd = -1;
    LogRequest(200);
    AfterAnswer(request_->fileKeep);
}
