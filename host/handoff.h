// What passes between a connection's I/O thread and the worker that runs
// the extension: the answer the extension writes, and, when bodies are
// streamed, the body it reads. The worker's calls block; the I/O side never
// does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "extension.h"

// Pending answer bytes past which the worker waits for the client to take
// some: a small page or a redirect never waits, a large answer goes out at
// the client's pace without piling up in memory. Whatever is written is
// sent as soon as the I/O thread gets to it.
constexpr size_t kAnswerHighWater = 64 * 1024;

// Passes the header of a raw answer and drops what follows its empty line,
// for a HEAD request.
class HeadFilter {
  public:
    // How many of the n bytes, from the start, belong to the header.
    size_t Keep(const char* data, size_t n);

  private:
    int newlines_ = 0;  // line ends in a row, a CR between them not counted
    bool done_ = false;
};

struct AnswerSetup {
    std::string serverSoftware;
    unsigned version = 11;    // the request's HTTP version, 11 for 1.1
    bool clientKeep = false;  // the client would keep the connection
    bool head = false;        // HEAD: the header goes out, a body does not
};

class AnswerChannel : public ResponseSink {
  public:
    // wake: asks the I/O side to take what is pending (it posts, never
    // runs inline). bodyDone: the whole body has been read, so the
    // connection can carry another request. stopping: the host is stopping.
    AnswerChannel(AnswerSetup setup, std::function<void()> wake, bool bodyDone, const std::atomic<bool>& stopping);

    // Worker side.
    bool Write(const char* data, size_t n, int& err) override;
    bool Redirect(const std::string& location, int& err) override;

    // I/O side: the bytes to send now; the worker may go on writing.
    std::string Take();
    // The client cannot be reached: the worker's writes fail from now on.
    void Fail();
    // The whole body has been read by now.
    void SetBodyDone() { bodyDone_ = true; }
    // After a redirect, whether the connection may carry another request.
    bool keep() const;

  private:
    bool Append(const char* data, size_t n, int& err);

    AnswerSetup setup_;
    std::function<void()> wake_;
    std::atomic<bool> bodyDone_;
    const std::atomic<bool>& stopping_;
    HeadFilter headFilter_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string pending_;
    bool woken_ = false;
    bool failed_ = false;
    bool keep_ = false;
};

// A body that the extension reads while the client sends it.
class StreamChannel : public BodySource {
  public:
    // wantMore: asks the I/O side to read more of the body and deliver it
    // (it posts, never runs inline).
    explicit StreamChannel(std::function<void()> wantMore);

    // Worker side: blocks until bytes, the end or a failure arrive.
    long long Read(char* dst, size_t capacity, int& err) override;

    // I/O side.
    void Deliver(const char* data, size_t n);
    void End();          // no more bytes: reads give 0
    void Fail(int err);  // reads fail with err
    void Cancel();       // the host gives up on the client: reads fail with ECONNABORTED

  private:
    std::function<void()> wantMore_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<char> data_;
    size_t pos_ = 0;
    bool asked_ = false;
    bool ended_ = false;
    int err_ = 0;
};
