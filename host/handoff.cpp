/*
 * Carries bytes between a worker thread that may block and an I/O thread that must not, with one
 * class for each direction. The worker appends its answer to a string under a mutex, the wake
 * callback calls the I/O side, and Take() empties the string and releases a worker held at the
 * high-water mark. For a request body, Read() asks for more and sleeps until Deliver(), End(),
 * Fail() or Cancel() wakes it.
 */
#include "handoff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "answer_head.h"

// The count is kept between calls, so an empty line split over two writes is still found. In "A:
// b\r\n\r\nxyz" the second line end is at index 7, so 8 bytes are kept and later calls return 0.
size_t HeadFilter::Keep(const char* data, size_t n) {
    if (done_) return 0;
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c == '\n') {
            if (++newlines_ == 2) {
                done_ = true;
                return i + 1;
            }
        } else if (c != '\r') {
            newlines_ = 0;
        }
    }
    return n;
}

AnswerChannel::AnswerChannel(AnswerSetup setup, std::function<void()> wake, bool bodyDone,
                             const std::atomic<bool>& stopping)
    : setup_(std::move(setup)), wake_(std::move(wake)), bodyDone_(bodyDone), stopping_(stopping) {}

bool AnswerChannel::Append(const char* data, size_t n, int& err) {
    std::unique_lock<std::mutex> lock(m_);
    if (failed_) {
        err = EPIPE;
        return false;
    }
    if (setup_.head) n = headFilter_.Keep(data, n);
    pending_.append(data, n);
    // The I/O side sends what there is at once: a redirect reaches the
    // client while the extension still finishes its request.
    if (!woken_ && !pending_.empty()) {
        // One wake covers all bytes until Take() resets the flag. The lock is held here, so a
        // callback that ran Take() inline would deadlock.
        woken_ = true;
        wake_();
    }
    if (pending_.size() >= kAnswerHighWater) {
        // The bytes are already queued, so one write may pass the mark.
        cv_.wait(lock, [&] { return failed_ || pending_.size() < kAnswerHighWater; });
        if (failed_) {
            err = EPIPE;
            return false;
        }
    }
    return true;
}

bool AnswerChannel::Write(const char* data, size_t n, int& err) { return Append(data, n, err); }

bool AnswerChannel::Redirect(const std::string& location, int& err) {
    // The connection stays open only when the whole body has been read:
    // otherwise its rest would be taken for the next request.
    AnswerHead answer;
    answer.status = 302;
    answer.version = setup_.version;
    answer.keep = setup_.clientKeep && bodyDone_.load();
    answer.server = setup_.serverSoftware;
    answer.location = location;
    AnswerBytes a = WriteAnswerHead(answer, stopping_.load());
    {
        // Set before the bytes are queued, so an I/O side that takes them finds keep() up to date.
        std::lock_guard<std::mutex> lock(m_);
        keep_ = a.keep;
    }
    return Append(a.head.data(), a.head.size(), err);
}

std::string AnswerChannel::Take() {
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_);
        out.swap(pending_);
        woken_ = false;
    }
    cv_.notify_all();
    return out;
}

void AnswerChannel::Fail() {
    {
        std::lock_guard<std::mutex> lock(m_);
        failed_ = true;
        pending_.clear();
    }
    cv_.notify_all();
}

bool AnswerChannel::keep() const {
    std::lock_guard<std::mutex> lock(m_);
    return keep_;
}

StreamChannel::StreamChannel(std::function<void()> wantMore) : wantMore_(std::move(wantMore)) {}

long long StreamChannel::Read(char* dst, size_t capacity, int& err) {
    if (capacity == 0) return 0;
    std::unique_lock<std::mutex> lock(m_);
    // Unread bytes are handed out first, even after the end or a failure; asked_ prevents a second
    // request before the first is met.
    while (pos_ == data_.size() && !ended_ && err_ == 0) {
        if (!asked_) {
            asked_ = true;
            wantMore_();
        }
        cv_.wait(lock);
    }
    if (pos_ < data_.size()) {
        size_t n = std::min(capacity, data_.size() - pos_);
        memcpy(dst, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<long long>(n);
    }
    if (err_ != 0) {
        err = err_;
        return -1;
    }
    return 0;
}

void StreamChannel::Deliver(const char* data, size_t n) {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Starts afresh only when all was read; otherwise the new bytes follow the unread ones.
        if (pos_ == data_.size()) {
            data_.clear();
            pos_ = 0;
        }
        data_.insert(data_.end(), data, data + n);
        asked_ = false;
    }
    cv_.notify_all();
}

void StreamChannel::End() {
    {
        std::lock_guard<std::mutex> lock(m_);
        ended_ = true;
        asked_ = false;
    }
    cv_.notify_all();
}

void StreamChannel::Fail(int err) {
    {
        std::lock_guard<std::mutex> lock(m_);
        // The first failure wins: Cancel() after Fail(EPIPE) leaves EPIPE.
        if (err_ == 0) err_ = err;
        asked_ = false;
    }
    cv_.notify_all();
}

void StreamChannel::Cancel() { Fail(ECONNABORTED); }
