#include "pace.h"

#include <algorithm>

HostClock::time_point PaceDeadline(const TransferPace& pace, uint64_t silenceMs, uint64_t graceMs, uint64_t rate,
                                   PaceLimit& limit)
{
    using std::chrono::milliseconds;
    HostClock::time_point silent = pace.lastProgress + milliseconds(silenceMs);
    limit = PaceLimit::Silence;
    if (rate == 0)
        return silent;
    // Capped at about two years, so that neither bytes * 1000 nor the time
    // point can overflow: a transfer that moved that much has earned its time.
    constexpr uint64_t kMaxEarnedMs = 1ULL << 36;
    uint64_t earnedMs = pace.bytes >= (1ULL << 44) ? kMaxEarnedMs : std::min(pace.bytes * 1000 / rate, kMaxEarnedMs);
    HostClock::time_point slow = pace.start + milliseconds(graceMs) + milliseconds(earnedMs);
    if (slow < silent) {
        limit = PaceLimit::Rate;
        return slow;
    }
    return silent;
}
