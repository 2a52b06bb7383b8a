// A socket stream for Beast's synchronous reads and writes in which every
// wait has a time-out and the host's stop signal can end an idle wait.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>

class TimedStream {
  public:
    using Clock = std::chrono::steady_clock;

    // fd: a non-blocking connected socket; idleMs: the longest silence that
    // one read or write may wait.
    TimedStream(int fd, long long idleMs) : fd_(fd), idleMs_(idleMs) {}

    int fd() const { return fd_; }
    unsigned long long bytesRead() const { return bytesRead_; }

    // A deadline for the whole of the following reads (the request header);
    // without one each read waits at most idleMs.
    void SetDeadline(Clock::time_point deadline)
    {
        deadline_ = deadline;
        hasDeadline_ = true;
    }
    void ClearDeadline() { hasDeadline_ = false; }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec)
    {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() > 0)
                return ReadInto(b.data(), b.size(), ec);
        }
        return 0;
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers)
    {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec)
    {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() > 0)
                return WriteFrom(b.data(), b.size(), ec);
        }
        return 0;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers)
    {
        boost::system::error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    // Writes all n bytes; false with ec set when the peer is gone or stays
    // unwilling to take data for longer than the idle time.
    bool WriteAll(const void* data, std::size_t n, boost::system::error_code& ec)
    {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            std::size_t w = WriteFrom(p, n, ec);
            if (ec)
                return false;
            p += w;
            n -= w;
        }
        return true;
    }

    // Waits up to ms for input while no request is in progress. Returns 1
    // when input (or the peer's close) is there, also once stopFd is
    // readable; 0 on time-out or when stopFd becomes readable with no input
    // there; -1 on error.
    int WaitIdle(long long ms, int stopFd)
    {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            int r = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(ms));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            return fds[0].revents != 0 ? 1 : 0;
        }
    }

  private:
    int WaitMs() const
    {
        long long ms = idleMs_;
        if (hasDeadline_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left < ms)
                ms = left < 0 ? 0 : left;
        }
        return static_cast<int>(ms);
    }

    bool Wait(short events, boost::system::error_code& ec)
    {
        pollfd pfd = {fd_, events, 0};
        for (;;) {
            int r = poll(&pfd, 1, WaitMs());
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                ec.assign(errno, boost::system::system_category());
                return false;
            }
            if (r == 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            return true;
        }
    }

    std::size_t ReadInto(void* data, std::size_t size, boost::system::error_code& ec)
    {
        for (;;) {
            ssize_t n = recv(fd_, data, size, 0);
            if (n > 0) {
                bytesRead_ += static_cast<unsigned long long>(n);
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
            if (!Wait(POLLIN, ec))
                return 0;
        }
    }

    std::size_t WriteFrom(const void* data, std::size_t size, boost::system::error_code& ec)
    {
        for (;;) {
            ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
            if (!Wait(POLLOUT, ec))
                return 0;
        }
    }

    int fd_;
    long long idleMs_;
    bool hasDeadline_ = false;
    Clock::time_point deadline_{};
    unsigned long long bytesRead_ = 0;
};
