/*
 * Counts what the host does and writes the totals as Prometheus text. Numbers are added through
 * relaxed atomics, while the map of upload statuses has a mutex. What an extension reports is
 * checked by ReportedUploadStatus() before CountExtensionReport() counts it. Render() reads the
 * values one after the other, so output made during traffic may mix slightly different moments.
 */
#include "metrics.h"

#include <cstdio>
#include <cstring>

namespace {

std::string Number(double v) {
    // Six significant digits without trailing zeros: 0.25 gives "0.25" and 60 gives "60".
    char text[32];
    snprintf(text, sizeof text, "%.6g", v);
    return text;
}

std::string Head(const std::string& name, const std::string& help, const char* type) {
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void Histogram::Observe(double seconds) {
    if (seconds < 0) seconds = 0;
    // Finds the first bound not below the value; an equal value stays in that bucket, as le means
    // at most. 0.003 s passes 0.001 and stops at 0.005, so counts_[1] grows by 1 and the sum by
    // 3000; 75 s passes every bound and lands in the extra last slot.
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumMicros_.fetch_add(static_cast<uint64_t>(seconds * 1e6 + 0.5), std::memory_order_relaxed);
}

std::string Histogram::Render(const std::string& name, const std::string& help) const {
    std::string out = Head(name, help, "histogram");
    // A slot holds its own bucket alone, while the format wants running totals: counts of 2, 3 and
    // 1 print as 2, 5 and 6. _count prints this same total, so it equals the +Inf line even while
    // Observe() runs.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBounds.size(); ++i) {
        cumulative += counts_[i].load(std::memory_order_relaxed);
        out += name + "_bucket{le=\"" + Number(kBounds[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    cumulative += counts_[kBounds.size()].load(std::memory_order_relaxed);
    out += name + "_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
    out += name + "_sum " + Number(static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6) + "\n";
    out += name + "_count " + std::to_string(cumulative) + "\n";
    return out;
}

// 404 / 100 - 1 gives slot 3, shown as 4xx. A status outside 100 to 599 has no slot, yet its body
// bytes still count.
void HostMetrics::CountRequest(int status, uint64_t bytes) {
    if (status >= 100 && status < 600)
        requestsByClass[static_cast<size_t>(status / 100 - 1)].fetch_add(1, std::memory_order_relaxed);
    bodyBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void HostMetrics::CountUpload(const std::string& status) {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    ++uploads_[status];
}

std::string ReportedUploadStatus(const char* logData, size_t len) {
    constexpr size_t kStatusDigits = 5;  // "200", "975", "1320"
    // Runs over all leading digits, not just five, so that "123456" is refused instead of cut to
    // "12345"; "200x" is refused too.
    size_t digits = 0;
    while (digits < len && logData[digits] >= '0' && logData[digits] <= '9') ++digits;
    if (digits == 0 || digits > kStatusDigits || (digits < len && logData[digits] != ' ')) return "";
    return std::string(logData, digits);
}

void HostMetrics::CountExtensionReport(const char* logData, size_t len) {
    std::string status = ReportedUploadStatus(logData, len);
    if (status.empty()) return;
    size_t digits = status.size();
    CountUpload(status);
    // The scan tally: all five numbers, or none of them counted.
    std::string rest(logData + digits, len - digits);
    unsigned long long c = 0, i = 0, n = 0, u = 0, ms = 0;
    // %n stores how far sscanf read and does not add to its result, hence 5 and not 6. Comparing
    // it with the length refuses trailing text: "200 scan c=1 i=0 n=0 u=0 ms=12x" counts the
    // upload but no scan.
    int end = 0;
    if (sscanf(rest.c_str(), " scan c=%llu i=%llu n=%llu u=%llu ms=%llu%n", &c, &i, &n, &u, &ms, &end) != 5 ||
        static_cast<size_t>(end) != rest.size())
        return;
    // The order of the slots must match kOutcomes in Render(), which names them by index.
    scansByOutcome[0].fetch_add(c, std::memory_order_relaxed);
    scansByOutcome[1].fetch_add(i, std::memory_order_relaxed);
    scansByOutcome[2].fetch_add(n, std::memory_order_relaxed);
    scansByOutcome[3].fetch_add(u, std::memory_order_relaxed);
    scanMillis.fetch_add(ms, std::memory_order_relaxed);
}

std::string HostMetrics::Render(const HostGauges& g) const {
    // For the signed gauges: a negative value is shown as 0.
    auto positive = [](long long v) { return std::to_string(v < 0 ? 0 : v); };
    std::string out = Head("brimly_requests_total", "Requests answered, by the class of their HTTP status.", "counter");
    for (size_t i = 0; i < requestsByClass.size(); ++i) {
        out += "brimly_requests_total{class=\"" + std::to_string(i + 1) + "xx\"} " +
               std::to_string(requestsByClass[i].load(std::memory_order_relaxed)) + "\n";
    }
    out += Head("brimly_uploads_total", "Uploads by the status the extension reported (200, 9xx...).", "counter");
    {
        // Held for the whole loop, since an insert by CountUpload() must not change the map while
        // it is read.
        std::lock_guard<std::mutex> lock(uploadsMutex_);
        for (const auto& u : uploads_)
            out += "brimly_uploads_total{status=\"" + u.first + "\"} " + std::to_string(u.second) + "\n";
    }
    out += Head("brimly_scans_total", "Files the extension had a virus scanner judge, by the outcome.", "counter");
    static const char* const kOutcomes[] = {"clean", "infected", "not-scanned", "unavailable"};
    for (size_t k = 0; k < scansByOutcome.size(); ++k) {
        out += std::string("brimly_scans_total{outcome=\"") + kOutcomes[k] + "\"} " +
               std::to_string(scansByOutcome[k].load(std::memory_order_relaxed)) + "\n";
    }
    out += Head("brimly_scan_seconds_total", "Time the extension spent waiting for the virus scanner.", "counter");
    // Kept in milliseconds, shown in seconds: 1500 prints as 1.5.
    out += "brimly_scan_seconds_total " +
           Number(static_cast<double>(scanMillis.load(std::memory_order_relaxed)) / 1e3) + "\n";
    out += Head("brimly_body_bytes_received_total", "Request body bytes received.", "counter");
    out += "brimly_body_bytes_received_total " + std::to_string(bodyBytes.load(std::memory_order_relaxed)) + "\n";
    out += Head("brimly_requests_queued", "Requests whose body is complete, waiting for their extension.", "gauge");
    out += "brimly_requests_queued " + std::to_string(g.queued) + "\n";
    out += Head("brimly_requests_receiving", "Requests for an extension whose body is arriving.", "gauge");
    out += "brimly_requests_receiving " + positive(g.receiving) + "\n";
    out += Head("brimly_connections_open", "Client connections open.", "gauge");
    out += "brimly_connections_open " + positive(g.open) + "\n";
    out += Head("brimly_connections_in_header", "Connections whose request header is arriving.", "gauge");
    out += "brimly_connections_in_header " + positive(g.heads) + "\n";
    out += Head("brimly_header_buffer_bytes", "Buffer bytes the request headers still arriving hold.", "gauge");
    out += "brimly_header_buffer_bytes " + positive(g.headBytes) + "\n";
    out += queueWait.Render("brimly_extension_wait_seconds",
                            "Time from a complete request to the start of its extension.");
    out += extensionRun.Render("brimly_extension_run_seconds", "Time a request spends inside its extension.");
    return out;
}
