#include "pace.h"

HostClock::time_point PaceDeadline(const TransferPace& pace, uint64_t silenceMs, uint64_t graceMs, uint64_t rate,
                                   PaceLimit& limit)
{
    using std::chrono::milliseconds;
    HostClock::time_point silent = pace.lastProgress + milliseconds(silenceMs);
    limit = PaceLimit::Silence;
    if (rate == 0)
        return silent;
    // bytes * 1000 stays far below 2^64: bodies are below 2^32 bytes, and an
    // answer that moved more has long earned its time.
    uint64_t earnedMs = pace.bytes >= (1ULL << 44) ? (1ULL << 44) : pace.bytes * 1000 / rate;
    HostClock::time_point slow = pace.start + milliseconds(graceMs) + milliseconds(earnedMs);
    if (slow < silent) {
        limit = PaceLimit::Rate;
        return slow;
    }
    return silent;
}
