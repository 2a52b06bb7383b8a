// The host's own state pages: /healthz for load balancers, /metrics for an
// operator.
#include "connection_class.h"

#include <mutex>

namespace {

// A JSON string of text (a mount's URL): quote, backslash and control
// bytes escaped.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// The host's own state for load balancers: answered at once, whatever the
// extensions are doing. 503 "failing" while a mount's last uploads all
// failed for the server's own reason: a host whose every upload fails is
// taken out of the rotation. A full queue or the connections at their cap
// are "busy", still 200: the refused requests are told to come back (503
// with Retry-After), and a balancer that took every busy host out at a
// peak would leave none.
void Connection::ServeHealth() {
    if (!AcceptOnlyGetOrHead()) return;
    HostGauges g = Gauges();
    bool busy = static_cast<uint64_t>(g.open) >= host_.opts.maxConnections;
    bool failing = false;
    std::string reason, mounts;
    for (size_t i = 0; i < host_.workers.size(); ++i) {
        const std::string& url = host_.extensions[i].url;
        MountHealth::View h = host_.health[i]->Look();
        bool full = host_.workers[i]->admitted() >= host_.opts.maxQueue;
        busy = busy || full;
        const char* state = h.failing ? "failing" : full ? "busy" : "ok";
        if (h.failing && !failing) {
            failing = true;
            reason = url + ": the last " + std::to_string(h.serverFailures) +
                     " uploads failed for the server (status " + h.lastStatus + ")";
        }
        mounts += std::string(i ? "," : "") + "{\"url\":" + JsonString(url) + ",\"state\":\"" + state +
                  "\",\"last_status\":" + (h.lastStatus.empty() ? std::string("null") : JsonString(h.lastStatus)) +
                  ",\"server_failures\":" + std::to_string(h.serverFailures) + "}";
    }
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(HostClock::now() - host_.started).count();
    std::string json = std::string("{\"status\":\"") +
                       (failing ? "failing"
                        : busy  ? "busy"
                                : "ok") +
                       "\"" + (failing ? ",\"reason\":" + JsonString(reason) : std::string()) +
                       ",\"queued\":" + std::to_string(g.queued) +
                       ",\"receiving\":" + std::to_string(std::max(g.receiving, 0L)) +
                       ",\"connections\":" + std::to_string(std::max(g.open, 0L)) +
                       ",\"uptime_s\":" + std::to_string(uptime) + ",\"mounts\":[" + mounts + "]}\n";
    SendHostState("application/json", json, failing ? 503 : 200);
}

// The host's counters in the Prometheus text format.
void Connection::ServeMetrics() {
    if (!AcceptOnlyGetOrHead()) return;
    SendHostState("text/plain; version=0.0.4; charset=utf-8", host_.metrics.Render(Gauges()));
}

HostGauges Connection::Gauges() const {
    HostGauges g;
    g.queued = QueuedRequests();
    g.receiving = host_.receiving.load();
    g.open = host_.open.load();
    {
        std::lock_guard<std::mutex> lock(host_.idleMutex);
        g.heads = static_cast<long>(host_.heads.size());
    }
    g.headBytes = host_.headBytes.load();
    return g;
}

uint64_t Connection::QueuedRequests() const {
    uint64_t queued = 0;
    for (const auto& w : host_.workers) queued += w->queued();
    return queued;
}

void Connection::SendHostState(const char* type, const std::string& text, int status) {
    phase_ = Phase::Host;
    request_->bodyBytesSent = request_->head ? 0 : text.size();
    LogRequest(status);
    AnswerBytes a = HostAnswer(host_.serverSoftware, request_->version, status, type, text,
                               request_->clientKeep && !request_->hasBody, request_->head, host_.stopping.load(),
                               "Cache-Control: no-store\r\n");
    Send(std::move(a.head), [this, keep = a.keep] { AfterAnswer(keep); });
}
