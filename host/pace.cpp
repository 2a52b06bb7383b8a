#include "pace.h"

#include <algorithm>

namespace {

using std::chrono::milliseconds;

// The credit, in milliseconds past the grace time, of the bytes settled and
// of those moved since, within the bucket's cap.
uint64_t EarnedMs(const TransferPace& pace, uint64_t graceMs, uint64_t rate, uint64_t creditMs) {
    // Capped at about two years, so that neither bytes * 1000 nor the time
    // point can overflow: a transfer that moved that much has earned its time.
    constexpr uint64_t kMaxEarnedMs = 1ULL << 36;
    uint64_t fresh = pace.bytes - std::min(pace.settledBytes, pace.bytes);
    uint64_t freshMs = fresh >= (1ULL << 44) ? kMaxEarnedMs : std::min(fresh * 1000 / rate, kMaxEarnedMs);
    uint64_t earned = std::min(pace.earnedMs + freshMs, kMaxEarnedMs);
    // The bucket's cap: no more than creditMs past the last progress.
    auto sinceGrace = std::chrono::duration_cast<milliseconds>(pace.lastProgress - pace.start).count() -
                      static_cast<long long>(graceMs);
    long long cap = sinceGrace + static_cast<long long>(std::min(creditMs, kMaxEarnedMs));
    if (cap <= 0) return 0;
    return std::min(earned, static_cast<uint64_t>(cap));
}

}  // namespace

HostClock::time_point PaceDeadline(const TransferPace& pace, uint64_t silenceMs, uint64_t graceMs, uint64_t rate,
                                   uint64_t creditMs, PaceLimit& limit) {
    HostClock::time_point silent = pace.lastProgress + milliseconds(silenceMs);
    limit = PaceLimit::Silence;
    if (rate == 0) return silent;
    HostClock::time_point slow =
        pace.start + milliseconds(graceMs) + milliseconds(EarnedMs(pace, graceMs, rate, creditMs));
    if (slow < silent) {
        limit = PaceLimit::Rate;
        return slow;
    }
    return silent;
}

void SettlePace(TransferPace& pace, uint64_t graceMs, uint64_t rate, uint64_t creditMs) {
    if (rate == 0) return;
    pace.earnedMs = EarnedMs(pace, graceMs, rate, creditMs);
    pace.settledBytes = pace.bytes;
}
