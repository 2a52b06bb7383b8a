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
    // The rate's credit as last settled (SettlePace): the time past the
    // grace time the bytes up to settledBytes have earned.
    uint64_t settledBytes = 0;
    uint64_t earnedMs = 0;
};

// Which limit a deadline comes from.
enum class PaceLimit { Silence, Rate };

// What bytes sent ahead of the rate earn at most: the silence a transfer may
// keep past the grace time once its credit is spent to the last byte, however
// much it sent before.
constexpr uint64_t kRateCreditMs = 5000;

// The time at which the transfer has become too slow: silenceMs after its
// last progress, or, with a rate (bytes a second, 0 for none), once it has
// moved fewer than rate bytes for every second past graceMs since its start.
// A client that sends quickly early has that time to its credit later, as
// in a token bucket, but the bucket holds at most creditMs: no deadline of
// the rate lies more than creditMs past the progress that earned it. limit
// tells which of the two comes first.
HostClock::time_point PaceDeadline(const TransferPace& pace, uint64_t silenceMs, uint64_t graceMs, uint64_t rate,
                                   uint64_t creditMs, PaceLimit& limit);

// Turns the bytes moved since the last call into credit as of the last
// progress, so that the bucket's cap holds at every step: bytes sent early
// then a trickle earn no more than creditMs past the trickle's progress.
void SettlePace(TransferPace& pace, uint64_t graceMs, uint64_t rate, uint64_t creditMs);
