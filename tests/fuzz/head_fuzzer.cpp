// Feeds arbitrary bytes as a request head through the host's parse step
// and head rules (host/request_head.h) and aborts when a promise breaks:
// the verdict on a head is the same whether it comes whole, in two pieces
// or a byte at a time; a refusal has one of the host's refusal statuses, a
// text and a reason; only a complete head may get 100 Continue or an
// answer for its extension (417).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "request_head.h"

namespace {

// As a connection's input buffer: a whole header and one body read.
constexpr size_t kBufferLimit = kHeaderLimit + 64 * 1024;
constexpr uint64_t kMaxBody = 1 << 20;  // a Content-Length above it is refused with 413

void Fail(const char* what, size_t size) {
    fprintf(stderr, "%s (head of %zu bytes)\n", what, size);
    abort();
}

// The verdict on bytes given in pieces of at most step bytes after the
// first piece of cut bytes, as the host's reads would give them.
HeadVerdict Feed(std::string_view bytes, size_t cut, size_t step) {
    HeadParser parser;
    PrepareHeadParser(parser, kMaxBody);
    boost::beast::flat_buffer in(kBufferLimit);
    HeadProgress progress;
    HeadVerdict v;
    size_t at = 0;
    for (bool first = true;; first = false) {
        size_t take = first ? cut : step;
        take = std::min(take, bytes.size() - at);
        take = std::min(take, in.max_size() - in.size());
        if (take > 0) {
            auto room = in.prepare(take);
            memcpy(room.data(), bytes.data() + at, take);
            in.commit(take);
            at += take;
        }
        v = ParseHeadStep(parser, in, progress);
        if (v.state != HeadState::NeedMore || (!first && take == 0)) return v;
    }
}

void Print(const char* name, const HeadVerdict& v) {
    fprintf(stderr, "%s: state %d, status %d (%s), whole %d, continue %d, for the extension %d\n", name,
            static_cast<int>(v.state), v.refusal.status, v.refusal.reason.c_str(), v.whole, v.continueFirst,
            v.forExtension.status);
}

// Aborts when the verdict on the head fed another way differs from the one
// on the whole head.
void ExpectSame(const HeadVerdict& whole, const HeadVerdict& other, const char* how, size_t size) {
    if (other.state == whole.state && other.refusal.status == whole.refusal.status && other.whole == whole.whole &&
        other.continueFirst == whole.continueFirst && other.forExtension.status == whole.forExtension.status)
        return;
    Print("whole", whole);
    Print(how, other);
    fprintf(stderr, "the verdict differs when the head comes %s\n", how);
    Fail("a verdict depends on how the head was cut", size);
}

void CheckVerdict(const HeadVerdict& v, size_t size) {
    if (v.state == HeadState::Refused) {
        int s = v.refusal.status;
        if ((s != 400 && s != 413 && s != 431 && s != 501) || v.refusal.text.empty() || v.refusal.reason.empty())
            Fail("a refusal without a status of the host's refusals, a text or a reason", size);
    } else if (v.refusal.status != 0) {
        Fail("a head that is not refused carries a refusal", size);
    }
    if (v.forExtension.status != 0 && (v.state != HeadState::Complete || v.forExtension.status != 417))
        Fail("an answer for the extension on a head that is not complete, or not 417", size);
    if (v.continueFirst && v.state != HeadState::Complete) Fail("100 Continue for a head that is not complete", size);
}

}  // namespace

// Input: a cut byte, then the head.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Ended by an empty line, so that every way of feeding it reaches a
    // verdict: a head cut short is refused sooner or later depending on
    // where its pieces end, which is no fault.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text += "\r\n\r\n";
    std::string_view head = text;
    size_t cut = data[0] % (head.size() + 1);
    HeadVerdict whole = Feed(head, head.size(), head.size());
    CheckVerdict(whole, head.size());
    ExpectSame(whole, Feed(head, cut, head.size()), "in two pieces", head.size());
    // A byte at a time costs a parse step per byte: only for shorter heads.
    if (head.size() <= 2048) ExpectSame(whole, Feed(head, 1, 1), "a byte at a time", head.size());
    return 0;
}
