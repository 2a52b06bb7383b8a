// The host's access log: one line per request in the combined log format
// that nginx and Apache write, followed by the request's time and the body
// bytes received:
//
//   127.0.0.1 - - [22/Dec/2026:07:16:04 +0000] "POST /scripts/brimly.dll HTTP/1.1" 302 0 "-" "curl/7.88" 0.012 5120
//
// The log is standard error or a file opened for appending; SIGHUP reopens
// the file, so that it can be rotated by moving it away.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

struct AccessRecord {
    std::string remote;       // the client's address (behind a trusted proxy: the one it names)
    std::string requestLine;  // "METHOD TARGET HTTP/x.y", or "" when no request line was read
    int status = 0;
    uint64_t bytesSent = 0;  // the answer's body bytes
    std::string referer;     // "" when absent
    std::string userAgent;
    struct timespec start = {};  // when the request began (its first byte), real time
    double seconds = 0;          // from its first byte to the end of the answer
    uint64_t bytesReceived = 0;  // request body bytes read
};

// The line for r without its line end: fields that the client chose are
// escaped (quotes, backslashes, control bytes and bytes above 126 as \xHH),
// empty ones written "-". The time is local time with its UTC offset.
std::string FormatAccessLine(const AccessRecord& r);

class AccessLog {
  public:
    // "-" is standard error; any other path is opened for appending, created
    // when missing. False with a one-line message when it cannot be opened.
    bool Open(const std::string& path, std::string& error);
    // Opens the file anew (after it was moved away), keeping the old one
    // when the new cannot be opened. False with a message then.
    bool Reopen(std::string& error);
    // Writes one line whole.
    void Write(const AccessRecord& r);
    ~AccessLog();

  private:
    std::mutex m_;
    std::string path_ = "-";
    int fd_ = 2;
};
