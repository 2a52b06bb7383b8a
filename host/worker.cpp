#include "worker.h"

ExtensionWorker::ExtensionWorker(uint64_t maxAdmitted) : max_(maxAdmitted) {}

ExtensionWorker::~ExtensionWorker() {
    Stop(true);
    Join(false);
}

void ExtensionWorker::Start() {
    thread_ = std::thread([this] { Run(); });
}

bool ExtensionWorker::Admit() {
    std::lock_guard<std::mutex> lock(m_);
    if (stopping_ || admitted_ >= max_) return false;
    ++admitted_;
    return true;
}

void ExtensionWorker::Release() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (admitted_ > 0) --admitted_;
    }
    cv_.notify_all();
}

void ExtensionWorker::Push(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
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

void ExtensionWorker::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return !jobs_.empty() || abandon_ || (stopping_ && admitted_ == 0); });
            if (jobs_.empty() || abandon_) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            --admitted_;
            running_ = true;
        }
        job();
        job = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_);
            running_ = false;
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    ended_ = true;
}
