#include "upload/upload_id.h"

#include <cstring>

#include "platform/clock.h"
#include "records.h"
#include "text.h"

UploadState gUpload;

// Raised by one per identifier, never persisted. Unsigned so that the
// count wraps instead of overflowing; only its value modulo 16 is used.
static uint32_t gUploadSequence = 0;

#define TIME_PART_CYCLE 0x4000000u  // 2^26: the time part of an identifier repeats after this many seconds
#define REMEMBERED_SECONDS 4096u    // seconds of identifiers remembered, back from the newest (68 minutes)

// The identifiers handed out in the REMEMBERED_SECONDS time parts up to
// gNewestTimePart: bit n of gHandedOut[t % REMEMBERED_SECONDS] is set when
// the identifier of time part t with low four bits n was handed out. The
// count divides the cycle, so a slot keeps its place across the wrap.
static uint16_t gHandedOut[REMEMBERED_SECONDS];
static uint32_t gNewestTimePart = 0;
static int gAnyHandedOut = 0;
// The calendar seconds the last identifier was made at, to tell a clock
// that leapt forward from one set back: both leave the time part far
// behind the newest one, modulo the cycle.
static int64_t gLastClock = 0;

// Time parts known to be handed out whole: every slot after gFullFrom and
// before gFullTo has all sixteen bits set, as the last search that passed
// them found. Uploads faster than sixteen a second borrow from the seconds
// to come, and each search would otherwise walk again every second that
// the earlier ones filled. Slots are only ever filled while remembered, so
// the run stays true until its first second falls out of memory.
static int gHasFullRun = 0;
static uint32_t gFullFrom = 0;
static uint32_t gFullTo = 0;

void BeginUpload(void) {
    memset(&gUpload, 0, sizeof gUpload);
    TextFormat(gUpload.UploadId, sizeof gUpload.UploadId, "%d", static_cast<int>(NextUploadId()));
}

// The slot of time part t in gHandedOut.
static uint16_t* HandedOutSlot(uint32_t t) { return &gHandedOut[t % REMEMBERED_SECONDS]; }

// 1 when time part t lies after the newest one remembered (within half a cycle).
static int IsAfterNewest(uint32_t t) {
    uint32_t ahead = (t - gNewestTimePart) % TIME_PART_CYCLE;
    return ahead != 0 && ahead < TIME_PART_CYCLE / 2;
}

// Makes t the newest time part, forgetting the ones that fall out behind.
static void AdvanceNewest(uint32_t t) {
    uint32_t steps = (t - gNewestTimePart) % TIME_PART_CYCLE;
    if (steps >= REMEMBERED_SECONDS) {
        memset(gHandedOut, 0, sizeof gHandedOut);
    } else {
        for (uint32_t i = 1; i <= steps; ++i) *HandedOutSlot(gNewestTimePart + i) = 0;
    }
    gNewestTimePart = t % TIME_PART_CYCLE;
    if ((gNewestTimePart - gFullFrom) % TIME_PART_CYCLE >= REMEMBERED_SECONDS) gHasFullRun = 0;
}

// 1 when time part t lies after gFullFrom and before gFullTo.
static int IsInFullRun(uint32_t t) {
    uint32_t into = (t - gFullFrom) % TIME_PART_CYCLE;
    return gHasFullRun && into != 0 && into < (gFullTo - gFullFrom) % TIME_PART_CYCLE;
}

// The identifier of the calendar second and the sequence is kept unless it
// was handed out already (more than 16 uploads in one second, or a clock
// set back); then the upload takes the next identifier after it that was
// not, borrowing from the seconds to come when its own second is full. A
// time part older than the remembered seconds counts as handed out, so a
// clock set back that far never repeats an identifier either: the next
// free one is then the first free one remembered. A clock that leapt
// forward by more than half the cycle (set right after uploads at a clock
// that read 1970) also leaves the time part behind the newest one, and
// outside the remembered seconds, which nothing handed out lately holds:
// that is a new start from the clock's time part.
int32_t NextUploadId(void) {
    int64_t clock = GetCalendarSeconds();
    uint64_t seconds = static_cast<uint64_t>(clock);
    uint32_t t = static_cast<uint32_t>(seconds % TIME_PART_CYCLE);
    uint32_t low = gUploadSequence++ % 16u;
    int leapt = gAnyHandedOut && clock > gLastClock &&
                static_cast<uint64_t>(clock) - static_cast<uint64_t>(gLastClock) > TIME_PART_CYCLE / 2;
    gLastClock = clock;

    int behind = gAnyHandedOut && !IsAfterNewest(t) && (gNewestTimePart - t) % TIME_PART_CYCLE >= REMEMBERED_SECONDS;
    if (!gAnyHandedOut || (behind && leapt)) {
        memset(gHandedOut, 0, sizeof gHandedOut);
        gNewestTimePart = t;
        gAnyHandedOut = 1;
        gHasFullRun = 0;
    } else if (IsAfterNewest(t)) {
        AdvanceNewest(t);
    } else if (behind) {
        t = (gNewestTimePart - (REMEMBERED_SECONDS - 1)) % TIME_PART_CYCLE;
        low = 0;
    }
    // At most REMEMBERED_SECONDS full seconds stand between t and a free
    // one; those of the known run are passed in one step.
    const uint32_t start = t;
    while (*HandedOutSlot(t) & (1u << low)) {
        if (low < 15) {
            ++low;
            continue;
        }
        low = 0;
        t = (t + 1) % TIME_PART_CYCLE;
        if (IsInFullRun(t)) t = gFullTo;
        if (IsAfterNewest(t)) AdvanceNewest(t);
    }
    if (t != start) {
        // Every second after start and before t is full now.
        gFullFrom = start;
        gFullTo = t;
        gHasFullRun = 1;
    }
    *HandedOutSlot(t) = static_cast<uint16_t>(*HandedOutSlot(t) | (1u << low));
    return static_cast<int32_t>((t | TIME_PART_CYCLE) * 16u + low);
}

void ResetUploadIdsForTesting(void) {
    gUploadSequence = 0;
    gAnyHandedOut = 0;
    gHasFullRun = 0;
}
