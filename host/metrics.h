// The host's counters for /metrics, in the Prometheus text format: requests
// by status class, uploads by the extension's status, body bytes received,
// the time requests wait for their extension and spend in it, and the
// gauges of the moment (requests queued and receiving, connections open).
// Every update is a few atomic additions; nothing here takes a lock but
// the table of upload statuses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Seconds, cumulative buckets as Prometheus histograms have them.
class Histogram {
  public:
    static constexpr std::array<double, 14> kBounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,     2.5,  5,     10,   30,  60};
    void Observe(double seconds);
    // The lines of the histogram named name (help and type included).
    std::string Render(const std::string& name, const std::string& help) const;

  private:
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // per bucket, the last one above every bound
    std::atomic<uint64_t> sumMicros_{0};
};

// The host's state of the moment, for the gauges.
struct HostGauges {
    uint64_t queued = 0;      // requests waiting for their extension
    long receiving = 0;       // requests for an extension whose body is arriving
    long open = 0;            // connections open
    long heads = 0;           // connections whose request header is arriving
    long long headBytes = 0;  // the buffer bytes those headers hold
};

// The upload's status at the start of what an extension left in
// lpszLogData (len bytes): at most five digits, alone or before a space;
// "" for anything else.
std::string ReportedUploadStatus(const char* logData, size_t len);

struct HostMetrics {
    std::array<std::atomic<uint64_t>, 5> requestsByClass{};  // 1xx to 5xx
    std::atomic<uint64_t> bodyBytes{0};
    Histogram queueWait;     // from the complete request to the extension's start
    Histogram extensionRun;  // inside HttpExtensionProc

    // An answered request: its status and the body bytes it brought.
    void CountRequest(int status, uint64_t bodyBytes);
    // An upload's status as the extension reported it (a decimal text).
    void CountUpload(const std::string& status);
    // What an extension left in lpszLogData (len bytes): an upload's status
    // (at most five digits), and after it, where the extension asked a
    // virus scanner, " scan c=N i=N n=N u=N ms=N" (files clean, infected,
    // not scanned, scanner unavailable; milliseconds spent asking).
    // Anything else is counted as nothing.
    void CountExtensionReport(const char* logData, size_t len);

    std::array<std::atomic<uint64_t>, 4> scansByOutcome{};  // clean, infected, not scanned, unavailable
    std::atomic<uint64_t> scanMillis{0};

    // The whole exposition, with the gauges given.
    std::string Render(const HostGauges& gauges) const;

  private:
    mutable std::mutex uploadsMutex_;
    std::map<std::string, uint64_t> uploads_;
};
