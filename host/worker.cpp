/*
 * Runs queued jobs one at a time on a single thread. A request first takes a place with Admit,
 * then gives it up through either Push, once its job is ready, or Release. Run takes jobs in order
 * and frees each place as its job starts. One mutex guards the queue, counts and flags; changes_
 * can also be read without it.
 */
#include "worker.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

ExtensionWorker::ExtensionWorker(uint64_t maxAdmitted, std::chrono::microseconds spin)
    : max_(maxAdmitted), spin_(spin) {}

ExtensionWorker::~ExtensionWorker() {
    Stop(true);
    Join(false);
}

void ExtensionWorker::Start() {
    thread_ = std::thread([this] { Run(); });
}

bool ExtensionWorker::Admit() {
    std::lock_guard<std::mutex> lock(m_);
    // A running job holds no place: with max_ 2, one job running, one queued and one request still
    // receiving its body, the next is refused.
    if (stopping_ || admitted_ >= max_) return false;
    ++admitted_;
    return true;
}

void ExtensionWorker::Release() {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Stop(true) has already zeroed the count, so a late Release must not wrap it below zero.
        if (admitted_ > 0) --admitted_;
        ++changes_;
    }
    cv_.notify_all();
}

void ExtensionWorker::Push(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        jobs_.push_back(std::move(job));
        ++changes_;
        // A thread that is running a job, or looking for the next, takes
        // this one without being woken.
        wake = sleeping_;
    }
    if (wake) cv_.notify_one();
}

uint64_t ExtensionWorker::queued() const {
    std::lock_guard<std::mutex> lock(m_);
    return jobs_.size();
}

uint64_t ExtensionWorker::admitted() const {
    std::lock_guard<std::mutex> lock(m_);
    return admitted_;
}

bool ExtensionWorker::idle() const {
    std::lock_guard<std::mutex> lock(m_);
    return admitted_ == 0 && !running_;
}

void ExtensionWorker::Stop(bool abandon) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
        if (abandon) {
            abandon_ = true;
            dropped.swap(jobs_);
            admitted_ = 0;
        }
        ++changes_;
    }
    cv_.notify_all();
    // The dropped jobs let go of their connections here, outside the lock.
}

bool ExtensionWorker::Join(bool wait) {
    if (!thread_.joinable()) return true;
    if (!wait) {
        std::lock_guard<std::mutex> lock(m_);
        if (!ended_) {
            thread_.detach();
            return false;
        }
    }
    thread_.join();
    return true;
}

void ExtensionWorker::LookBeforeSleeping(uint64_t seen) const {
    if (spin_.count() <= 0) return;
    auto until = std::chrono::steady_clock::now() + spin_;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (changes_.load(std::memory_order_acquire) != seen) return;
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

void ExtensionWorker::Run() {
    // After Stop(false), an admitted request not yet pushed keeps the thread alive until its Push
    // or Release.
    auto ready = [&] { return !jobs_.empty() || abandon_ || (stopping_ && admitted_ == 0); };
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        if (!ready()) {
            // Nothing queued: the next request may be a moment away.
            uint64_t seen = changes_.load(std::memory_order_relaxed);
            lock.unlock();
            LookBeforeSleeping(seen);
            lock.lock();
            if (!ready()) {
                // Set under the lock that wait gives up, so a Push either sees it or has its job
                // found by ready.
                sleeping_ = true;
                cv_.wait(lock, ready);
                sleeping_ = false;
            }
        }
        if (jobs_.empty() || abandon_) break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        --admitted_;
        running_ = true;
        lock.unlock();
        job();
        // Destroys the job's captures unlocked and before running_ clears, so idle() stays false
        // until they are gone.
        job = nullptr;
        lock.lock();
        running_ = false;
    }
    ended_ = true;
}
