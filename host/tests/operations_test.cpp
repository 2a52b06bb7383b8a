// What the host tells operators: the access log's line, the client behind
// a trusted proxy, and the metrics' text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "access_log.h"
#include "metrics.h"
#include "trusted_proxies.h"

namespace {

// Pins the whole access line for a known record, then the escaping of client text and the local
// time zone. Fields left unset show their fallback: an empty referer prints as "-".
TEST(AccessLine, CombinedFormatWithTimeAndBytesReceived) {
    // The line's timestamp is in local time, so the zone is fixed first; tzset makes the C library
    // take up the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    AccessRecord r;
    r.remote = "203.0.113.7";
    r.requestLine = "POST /scripts/brimly.dll?a=1 HTTP/1.1";
    r.status = 302;
    r.bytesSent = 0;
    r.userAgent = "curl/7.88.1";
    r.start.tv_sec = 1797922800;  // 2026-12-22 07:00:00 UTC
    // Seconds are printed to three decimals, so 0.0125 comes out as 0.013.
    r.seconds = 0.0125;
    r.bytesReceived = 5120;
    EXPECT_EQ(FormatAccessLine(r),
              "203.0.113.7 - - [22/Dec/2026:07:00:00 +0000] \"POST /scripts/brimly.dll?a=1 "
              "HTTP/1.1\" 302 0 \"-\" \"curl/7.88.1\" 0.013 5120");

    // What the client chose cannot end a field or the line.
    AccessRecord odd;
    // A raw quote would close the quoted field and a raw CR or LF would split the record, so these
    // bytes, the backslash, DEL and non-ASCII bytes must come out as \xHH: the two bytes C3 A9
    // become \xC3\xA9.
    odd.requestLine = "GET /\"x\\y\r\n\x7f\xc3\xa9 HTTP/1.0";
    odd.referer = "a\" b";
    odd.status = 400;
    odd.start.tv_sec = 1797922800;
    EXPECT_EQ(FormatAccessLine(odd),
              "- - - [22/Dec/2026:07:00:00 +0000] \"GET /\\x22x\\x5Cy\\x0D\\x0A\\x7F\\xC3\\xA9 "
              "HTTP/1.0\" 400 0 \"a\\x22 b\" \"-\" 0.000 0");

    // In POSIX notation EST5 is five hours west of UTC with no summer time, so 07:00 UTC must read
    // 02:00 -0500 for the same record.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_NE(FormatAccessLine(r).find("[22/Dec/2026:02:00:00 -0500]"), std::string::npos);
    // TZ belongs to the whole process; dropping it keeps EST5 from reaching tests that run later.
    unsetenv("TZ");
    tzset();
}

TEST(TrustedProxies, ClientAddressTable) {
    std::vector<Network> trusted;
    std::string error;
    // A bare address stands for a single host, and spaces after commas are optional. The rows
    // depend on this list, hence ASSERT.
    ASSERT_TRUE(ParseNetworks("127.0.0.1, 10.0.0.0/8,::1,2001:db8::/32", trusted, error)) << error;
    const struct {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    } rows[] = {
        {"203.0.113.9", "198.51.100.1", "203.0.113.9"},          // an untrusted peer is never taken at its word
        {"127.0.0.1", "", "127.0.0.1"},                          // a trusted peer that names nobody
        {"127.0.0.1", "198.51.100.1", "198.51.100.1"},           // the proxy names the client
        {"127.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},  // what the client claimed stays to the left
        {"127.0.0.1", "6.6.6.6, 198.51.100.1, 10.2.3.4", "198.51.100.1"},  // through two trusted proxies
        {"127.0.0.1", "10.9.9.9, 10.2.3.4", "10.9.9.9"},                   // all trusted: the left-most
        {"::1", "2001:db8::5, 2001:db9::1", "2001:db9::1"},
        {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"},  // a mapped IPv4 peer
        {"127.0.0.1", "198.51.100.1, nonsense", "127.0.0.1"},  // a list with no address in it names nobody
        {"127.0.0.1", "198.51.100.1,,10.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "198.51.100.1", "127.0.0.2"},  // /32 means that one address
        {"10.255.255.255", " 198.51.100.1 ", "198.51.100.1"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ClientAddress(trusted, row.peer, row.forwardedFor), row.client)
            << row.peer << " " << row.forwardedFor;
    // With no trusted networks, even a loopback peer's header is ignored.
    EXPECT_EQ(ClientAddress({}, "127.0.0.1", "198.51.100.1"), "127.0.0.1");

    for (const char* bad :
         {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "localhost", "1.2.3.4/x", "1.2.3.4,"}) {
        std::vector<Network> out;
        EXPECT_FALSE(ParseNetworks(bad, out, error)) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
    std::vector<Network> partial;
    ASSERT_TRUE(ParseNetworks("192.168.1.0/24", partial, error));
    // The last address inside the /24, then the first one past it.
    EXPECT_TRUE(InNetworks(partial, "192.168.1.255"));
    EXPECT_FALSE(InNetworks(partial, "192.168.2.0"));
    // A zero-length IPv4 prefix matches every IPv4 address but no IPv6 one.
    ASSERT_TRUE(ParseNetworks("0.0.0.0/0", partial, error));
    EXPECT_TRUE(InNetworks(partial, "8.8.8.8"));
    EXPECT_FALSE(InNetworks(partial, "::1"));
}

TEST(Metrics, CountsAndHistogramsInTheTextFormat) {
    HostMetrics m;
    m.CountRequest(302, 1000);
    m.CountRequest(302, 24);
    m.CountRequest(404, 0);
    m.CountRequest(503, 0);
    m.CountUpload("200");
    m.CountUpload("200");
    m.CountUpload("975");
    // Buckets are cumulative: 0.003 first counts at le=0.005, 0.2 joins it at le=0.25, and 100
    // exceeds the 60 bound, so it shows only in +Inf, the count and the sum, 100.203.
    m.extensionRun.Observe(0.003);
    m.extensionRun.Observe(0.2);
    m.extensionRun.Observe(100);
    // Gauges are handed to Render as current values, whereas the counters build up inside
    // HostMetrics.
    HostGauges gauges;
    gauges.queued = 2;
    gauges.receiving = 1;
    gauges.open = 7;
    gauges.heads = 3;
    gauges.headBytes = 24576;
    std::string text = m.Render(gauges);
    // The newline ending each expected string stops a value from matching a longer one, such as 2
    // against 24. Classes and histograms with no events must still appear, as zero.
    for (const char* line : {"brimly_requests_total{class=\"3xx\"} 2\n",
                             "brimly_requests_total{class=\"4xx\"} 1\n",
                             "brimly_requests_total{class=\"5xx\"} 1\n",
                             "brimly_requests_total{class=\"2xx\"} 0\n",
                             "brimly_uploads_total{status=\"200\"} 2\n",
                             "brimly_uploads_total{status=\"975\"} 1\n",
                             "brimly_body_bytes_received_total 1024\n",
                             "brimly_requests_queued 2\n",
                             "brimly_requests_receiving 1\n",
                             "brimly_connections_open 7\n",
                             "brimly_connections_in_header 3\n",
                             "brimly_header_buffer_bytes 24576\n",
                             "brimly_extension_run_seconds_bucket{le=\"0.001\"} 0\n",
                             "brimly_extension_run_seconds_bucket{le=\"0.005\"} 1\n",
                             "brimly_extension_run_seconds_bucket{le=\"0.25\"} 2\n",
                             "brimly_extension_run_seconds_bucket{le=\"60\"} 2\n",
                             "brimly_extension_run_seconds_bucket{le=\"+Inf\"} 3\n",
                             "brimly_extension_run_seconds_sum 100.203\n",
                             "brimly_extension_run_seconds_count 3\n",
                             "brimly_extension_wait_seconds_count 0\n",
                             "# TYPE brimly_extension_run_seconds histogram\n",
                             "# TYPE brimly_requests_queued gauge\n",
                             "# TYPE brimly_uploads_total counter\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Every line is a comment or a sample: name, optional labels, a value.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The text must end in a newline. Stopping here also matters for the loop: npos + 1 wraps
        // to 0 and would restart the scan forever.
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        // rfind with position 0 is a prefix test, so a blank line fails too.
        EXPECT_TRUE(line.rfind("# HELP brimly_", 0) == 0 || line.rfind("# TYPE brimly_", 0) == 0 ||
                    (line.rfind("brimly_", 0) == 0 && line.find(' ') != std::string::npos))
            << line;
        start = end + 1;
    }
}

}  // namespace
