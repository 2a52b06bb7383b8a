// The pure rules behind the host's limits: when a transfer is too slow.
#pragma once

#include <chrono>
#include <cstdint>

using HostClock = std::chrono::steady_clock;

// A transfer in one direction (a request body, an answer) as far as it has
// gone.
struct TransferPace {
    HostClock::time_point start;         // when the transfer began
    HostClock::time_point lastProgress;  // when the last bytes moved
    uint64_t bytes = 0;                  // bytes moved so far
};

// Which limit a deadline comes from.
enum class PaceLimit { Silence, Rate };

// The time at which the transfer has become too slow: silenceMs after its
// last progress, or, with a rate (bytes a second, 0 for none), once it has
// moved fewer than rate bytes for every second past graceMs since its start.
// A client that sends quickly early has that time to its credit later, as
// in a token bucket. limit tells which of the two comes first.
HostClock::time_point PaceDeadline(const TransferPace& pace, uint64_t silenceMs, uint64_t graceMs, uint64_t rate,
                                   PaceLimit& limit);
