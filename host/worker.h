// The thread that runs one mount's extension, fed by a bounded queue of
// requests whose bodies the I/O threads have received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// How long a mount's worker that finds its queue empty keeps looking for the
// next request before it sleeps. A client that sends its next request as
// soon as it has the answer gets it in turn within about this time, which
// then starts without the worker's wake-up (some 40 us here); waiting longer
// only burns the core.
constexpr std::chrono::microseconds kWorkerIdleSpin{200};

class ExtensionWorker {
  public:
    // maxAdmitted: requests admitted and not yet started, at most. spin:
    // how long the thread looks for the next job before it sleeps.
    explicit ExtensionWorker(uint64_t maxAdmitted, std::chrono::microseconds spin = std::chrono::microseconds(0));
    ~ExtensionWorker();
    ExtensionWorker(const ExtensionWorker&) = delete;
    ExtensionWorker& operator=(const ExtensionWorker&) = delete;

    void Start();

    // Takes a place for one more request, before its body is read. False
    // when every place is taken (or the worker stops): the request must be
    // refused.
    bool Admit();
    // Gives back the place of an admitted request that will never be pushed.
    void Release();
    // Queues an admitted request; job runs on the worker thread in turn.
    void Push(std::function<void()> job);

    uint64_t queued() const;    // pushed, not yet started
    uint64_t admitted() const;  // admitted, not yet started (the places --max-queue counts)
    bool idle() const;          // nothing admitted, queued or running

    // No more admissions; the thread ends once the queue is empty, or at
    // once (after the job it runs) with abandon, dropping what waits.
    void Stop(bool abandon);
    // Waits for the thread to end. False when it is still in a job (an
    // extension that does not return) and the caller should not wait: the
    // thread is then let go (detached), to end whenever the job returns.
    bool Join(bool wait);

  private:
    void Run();
    // Waits, at most spin_ and without the lock, until a Push, Release or
    // Stop has happened since seen.
    void LookBeforeSleeping(uint64_t seen) const;

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    uint64_t max_;
    std::chrono::microseconds spin_;
    // Counts every Push, Release and Stop (changed under m_), so that the
    // thread can look for work without the lock.
    std::atomic<uint64_t> changes_{0};
    bool sleeping_ = false;  // the thread waits on cv_: a Push must wake it
    uint64_t admitted_ = 0;  // admitted, not yet started (jobs_ included)
    bool running_ = false;
    bool stopping_ = false;
    bool abandon_ = false;
    bool ended_ = false;
    std::thread thread_;
};
