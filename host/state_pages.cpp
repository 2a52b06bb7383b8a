// The host's own state pages: /healthz for load balancers, /metrics for an
// operator.
#include "connection_class.h"

#include <mutex>

// The host's own state for load balancers: answered at once, whatever the
// extensions are doing.
void Connection::ServeHealth()
{
    if (!AcceptOnlyGetOrHead())
        return;
    HostGauges g = Gauges();
    // Still 200: the host answers. busy tells an operator that a queue or
    // the connections are at their cap, and new work is being refused.
    bool busy = static_cast<uint64_t>(g.open) >= host_.opts.maxConnections;
    for (const auto& w : host_.workers)
        busy = busy || w->admitted() >= host_.opts.maxQueue;
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(HostClock::now() - host_.started).count();
    std::string json = std::string("{\"status\":\"") + (busy ? "busy" : "ok") +
                       "\",\"queued\":" + std::to_string(g.queued) +
                       ",\"receiving\":" + std::to_string(std::max(g.receiving, 0L)) +
                       ",\"connections\":" + std::to_string(std::max(g.open, 0L)) +
                       ",\"uptime_s\":" + std::to_string(uptime) + "}\n";
    SendHostState("application/json", json);
}

// The host's counters in the Prometheus text format.
void Connection::ServeMetrics()
{
    if (!AcceptOnlyGetOrHead())
        return;
    SendHostState("text/plain; version=0.0.4; charset=utf-8",
                  host_.metrics.Render(Gauges()));
}

HostGauges Connection::Gauges() const
{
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

uint64_t Connection::QueuedRequests() const
{
    uint64_t queued = 0;
    for (const auto& w : host_.workers)
        queued += w->queued();
    return queued;
}

void Connection::SendHostState(const char* type, const std::string& text)
{
    phase_ = Phase::Host;
    request_->bodyBytesSent = request_->head ? 0 : text.size();
    LogRequest(200);
    AnswerBytes a = HostAnswer(host_.serverSoftware, request_->version, 200, type, text, request_->clientKeep && !request_->hasBody, request_->head,
                               host_.stopping.load(), "Cache-Control: no-store\r\n");
    Send(std::move(a.head), [this, keep = a.keep] { AfterAnswer(keep); });
}
