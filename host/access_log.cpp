/*
 * Turns request records into text lines and appends them to one shared descriptor. The text is
 * built before the mutex is taken, so threads wait for each other only during the write itself.
 * The same mutex guards the path and the descriptor, so a reopen cannot close a descriptor that a
 * write is using.
 */
#include "access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A field the client chose, safe between double quotes and on one line.
std::string Escaped(const std::string& text) {
    if (text.empty()) return "-";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The backslash is escaped too, so that a literal \x22 sent by a client cannot be read as
        // an escaped quote. A tab becomes \x09.
        if (c == '"' || c == '\\' || c < 0x20 || c > 0x7E) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "[22/Dec/2026:07:16:04 +0000]" for t in local time.
std::string TimeField(const struct timespec& t) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    time_t seconds = t.tv_sec;
    localtime_r(&seconds, &local);
    // Minutes east of UTC; the remainder keeps the hours to two digits. The sign is taken off
    // before the split: -12600 seconds gives -210, printed as -0330.
    int offset = static_cast<int>(local.tm_gmtoff / 60) % (24 * 60);
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[80];  // "[31/Dec/2026:23:59:59 +0000]" is 28; room for every int field at its widest
    snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d]", local.tm_mday, kMonths[local.tm_mon],
             local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
    return text;
}

}  // namespace

std::string FormatAccessLine(const AccessRecord& r) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", r.seconds < 0 ? 0.0 : r.seconds);
    return (r.remote.empty() ? std::string("-") : r.remote) + " - - " + TimeField(r.start) + " \"" +
           Escaped(r.requestLine) + "\" " + std::to_string(r.status) + " " + std::to_string(r.bytesSent) + " \"" +
           Escaped(r.referer) + "\" \"" + Escaped(r.userAgent) + "\" " + seconds + " " +
           std::to_string(r.bytesReceived);
}

bool AccessLog::Open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(m_);
    if (path == "-") {
        path_ = path;
        fd_ = 2;
        return true;
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the access log " + path + ": " + strerror(errno);
        return false;
    }
    // The old file is closed only once the new one is open, so a failed open leaves logging as it
    // was.
    if (fd_ > 2) close(fd_);
    path_ = path;
    fd_ = fd;
    return true;
}

bool AccessLog::Reopen(std::string& error) {
    std::string path;
    {
        // The lock ends with this block because Open takes the same non-recursive mutex; holding
        // it across that call would deadlock.
        std::lock_guard<std::mutex> lock(m_);
        path = path_;
    }
    return path == "-" || Open(path, error);
}

void AccessLog::Write(const AccessRecord& r) {
    std::string line = FormatAccessLine(r) + "\n";
    std::lock_guard<std::mutex> lock(m_);
    // One write per line, on a descriptor opened for appending: lines from
    // several threads never mix.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        // The rest of the line is dropped, and the caller is not told.
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

AccessLog::~AccessLog() {
    if (fd_ > 2) close(fd_);
}
