// The request head's rules: the pure check over a head's facts, and the
// same verdicts through the parser whatever pieces the head arrives in.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <string>

#include "answer_head.h"
#include "request_head.h"

namespace {

struct Expected {
    HeadState state;
    int status;          // the refusal's, or forExtension's when Complete
    const char* reason;  // its start
    bool whole;
    bool continueFirst;
};

void ExpectVerdict(const HeadVerdict& v, const Expected& e, const std::string& what) {
    EXPECT_EQ(v.state, e.state) << what;
    // Complete is checked through forExtension because an accepted head can still carry a status
    // there, such as 417 for an unknown Expect. NeedMore is checked through refusal like Refused,
    // and must hold status 0.
    const HeadRefusal& r = v.state == HeadState::Complete ? v.forExtension : v.refusal;
    EXPECT_EQ(r.status, e.status) << what;
    // Only as many characters as the row gives are compared, so an empty expected reason matches
    // anything: the 417 rows pin the status but not the wording.
    EXPECT_EQ(r.reason.substr(0, std::string(e.reason).size()), e.reason) << what << ": " << r.reason;
    if (e.status != 0) {
        EXPECT_FALSE(r.text.empty()) << what;
    }
    EXPECT_EQ(v.whole, e.whole) << what;
    EXPECT_EQ(v.continueFirst, e.continueFirst) << what;
}

// The smallest complete head, with no fields but its Hosts, so fields equals hosts. Versions are
// 10 and 11; each row then changes just the facts its rule depends on.
HeadFacts Whole(unsigned version, size_t hosts) {
    HeadFacts f;
    f.parse = HeadParse::Done;
    f.bytes = 40;
    f.fields = hosts;
    f.version = version;
    f.hosts = hosts;
    return f;
}

TEST(RequestHeadRules, Table) {
    struct Row {
        const char* name;
        HeadFacts facts;
        Expected expected;
    };
    HeadFacts folded = Whole(11, 1);
    folded.folded = true;
    folded.bytes = 40000;  // folding is told before the size
    // Both broken limits give 431, so only the start of the reason shows which rule answered
    // first.
    HeadFacts big = Whole(11, 1);
    big.bytes = kHeaderLimit + 1;
    big.fields = kFieldLimit + 1;  // the size is told before the fields
    HeadFacts atLimit = Whole(11, 1);
    atLimit.bytes = kHeaderLimit;
    atLimit.fields = kFieldLimit;
    HeadFacts many = Whole(11, 1);
    many.fields = kFieldLimit + 1;
    HeadFacts arriving;
    arriving.bytes = 100;
    // The same 100 bytes, but with no room for more: waiting could not help, so NeedMore must
    // become 431.
    HeadFacts full = arriving;
    full.bufferFull = true;
    HeadFacts bodyLimit = arriving;
    bodyLimit.parse = HeadParse::BodyLimit;
    HeadFacts headerLimit = arriving;
    headerLimit.parse = HeadParse::HeaderLimit;
    HeadFacts malformed = arriving;
    malformed.parse = HeadParse::Malformed;
    malformed.parseError = "bad field";
    // codings is the header's text and chunked is what the parser made of it. They are set apart
    // so that a row can let them contradict each other, which must give 400 although the text
    // alone is fine.
    auto coded = [](unsigned version, const char* codings, bool chunked) {
        HeadFacts f = Whole(version, 1);
        f.transferEncodings = 1;
        f.codings = codings;
        f.chunked = chunked;
        f.hasBody = chunked;
        return f;
    };
    // In these rows continueFirst needs version 1.1, an Expect value and a body together. Without
    // the body, or in 1.0, it is off while the head stays complete.
    auto expecting = [](unsigned version, const char* expect, bool body) {
        HeadFacts f = Whole(version, 1);
        f.expect = expect;
        f.hasBody = body;
        return f;
    };
    // whole is true just for the refusals that rest on a fully read head, those about Host and
    // Transfer-Encoding. Folding, size, field count and parser failures expect false, even where
    // parse is Done.
    const Row rows[] = {
        {"plain 1.1", Whole(11, 1), {HeadState::Complete, 0, "", false, false}},
        {"1.0 without Host", Whole(10, 0), {HeadState::Complete, 0, "", false, false}},
        {"1.1 without Host", Whole(11, 0), {HeadState::Refused, 400, "no Host field", true, false}},
        {"two Hosts", Whole(10, 2), {HeadState::Refused, 400, "more than one Host field", true, false}},
        {"folded", folded, {HeadState::Refused, 400, "folded header line", false, false}},
        {"too big", big, {HeadState::Refused, 431, "header above 32768 bytes", false, false}},
        {"at the limits", atLimit, {HeadState::Complete, 0, "", false, false}},
        {"too many fields", many, {HeadState::Refused, 431, "header of more than 100 fields", false, false}},
        {"arriving", arriving, {HeadState::NeedMore, 0, "", false, false}},
        {"buffer full", full, {HeadState::Refused, 431, "header above 32768 bytes", false, false}},
        {"body limit", bodyLimit, {HeadState::Refused, 413, "Content-Length above --max-body", false, false}},
        {"parser's limit", headerLimit, {HeadState::Refused, 431, "header above 32768 bytes", false, false}},
        {"malformed", malformed, {HeadState::Refused, 400, "request not read: bad field", false, false}},
        {"chunked", coded(11, "chunked", true), {HeadState::Complete, 0, "", false, false}},
        {"chunked in 1.0",
         coded(10, "chunked", true),
         {HeadState::Refused, 400, "Transfer-Encoding in an HTTP/1.0 request", true, false}},
        {"gzip, chunked",
         coded(11, "gzip, chunked", true),
         {HeadState::Refused, 501, "Transfer-Encoding: gzip, chunked", true, false}},
        {"gzip", coded(11, "gzip", false), {HeadState::Refused, 400, "Transfer-Encoding: gzip", true, false}},
        {"chunked, parser disagrees",
         coded(11, "chunked", false),
         {HeadState::Refused, 400, "Transfer-Encoding: chunked", true, false}},
        {"100-continue with a body", expecting(11, "100-Continue", true), {HeadState::Complete, 0, "", false, true}},
        {"100-continue without a body",
         expecting(11, "100-continue", false),
         {HeadState::Complete, 0, "", false, false}},
        {"100-continue in 1.0", expecting(10, "100-continue", true), {HeadState::Complete, 0, "", false, false}},
        {"another expectation", expecting(11, "fly", true), {HeadState::Complete, 417, "", false, true}},
    };
    for (const Row& r : rows) ExpectVerdict(CheckRequestHead(r.facts), r.expected, r.name);
}

// The verdict on a head that arrives as pieces cut at the given offsets, each
// piece parsed as it arrives, as the connection does.
HeadVerdict ParsePieces(const std::string& head, size_t cut) {
    // Parser, buffer and progress are new for each cut, so no earlier split can affect this one,
    // but they are kept from the first piece to the second.
    HeadParser parser;
    // 1000 is the body limit: in the table below a Content-Length of 1000 completes and 1001 gets
    // 413.
    PrepareHeadParser(parser, 1000);
    // The buffer's maximum lies 65536 bytes above the header limit, so a head one byte too long
    // still fits and prepare does not throw; the refusal has to come from ParseHeadStep.
    boost::beast::flat_buffer in(kHeaderLimit + 64 * 1024);
    HeadProgress progress;
    HeadVerdict v;
    // A cut at 0 or at the end makes one piece empty. An empty first piece must give NeedMore, or
    // the loop would stop before any byte was parsed.
    for (std::string piece : {head.substr(0, cut), head.substr(cut)}) {
        in.commit(boost::asio::buffer_copy(in.prepare(piece.size()), boost::asio::buffer(piece)));
        v = ParseHeadStep(parser, in, progress);
        if (v.state != HeadState::NeedMore) break;
    }
    return v;
}

TEST(RequestHeadRules, SameVerdictSplitAtEveryOffset) {
    std::string manyFields = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (size_t i = 0; i < kFieldLimit; ++i) manyFields += "X: a\r\n";
    // manyFields has Host and 100 X fields, one too many. Six characters are one whole X line with
    // its CRLF, so 100 fields remain here.
    std::string hundred = manyFields.substr(0, manyFields.size() - 6) + "\r\n";
    const struct {
        std::string head;
        Expected expected;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", {HeadState::Complete, 0, "", false, false}},
        {"GET / HTTP/1.0\r\n\r\n", {HeadState::Complete, 0, "", false, false}},
        {"GET / HTTP/1.1\r\n\r\n", {HeadState::Refused, 400, "no Host field", true, false}},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         {HeadState::Refused, 400, "more than one Host field", true, false}},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
         {HeadState::Refused, 400, "folded header line", false, false}},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n",
         {HeadState::Refused, 413, "Content-Length above --max-body", false, false}},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n", {HeadState::Complete, 0, "", false, false}},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         {HeadState::Complete, 0, "", false, false}},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         {HeadState::Refused, 501, "Transfer-Encoding: gzip, chunked", true, false}},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         {HeadState::Refused, 400, "Transfer-Encoding in an HTTP/1.0 request", true, false}},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         {HeadState::Complete, 0, "", false, true}},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: later\r\nContent-Length: 5\r\n\r\n",
         {HeadState::Complete, 417, "", false, true}},
        {"GET / HTTP/1.1\r\nHost h\r\n\r\n", {HeadState::Refused, 400, "request not read: ", false, false}},
        {hundred, {HeadState::Complete, 0, "", false, false}},
        {manyFields + "\r\n", {HeadState::Refused, 431, "header of more than 100 fields", false, false}},
    };
    for (const auto& r : rows) {
        // The end offset is included: the 18 characters of the bare HTTP/1.0 request give 19
        // splits, the last with everything in the first piece.
        for (size_t cut = 0; cut <= r.head.size(); ++cut)
            ExpectVerdict(ParsePieces(r.head, cut), r.expected, r.head + " cut at " + std::to_string(cut));
    }
}

TEST(RequestHeadRules, SizeLimitWhateverThePieces) {
    // A field that takes the head just past the limit, and one that keeps
    // it at the limit: the cut comes at the same byte, split anywhere.
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    for (size_t over : {0, 1}) {
        // start is 28 characters and the two closing CRLFs are 4, so 32736 letters make exactly
        // 32768 bytes, and over adds the one that breaks the limit.
        std::string head = start + std::string(kHeaderLimit - start.size() - 4 + over, 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), kHeaderLimit + over);
        Expected e = over ? Expected{HeadState::Refused, 431, "header above 32768 bytes", false, false}
                          : Expected{HeadState::Complete, 0, "", false, false};
        // Steps of 61 keep this to 538 parses a head instead of more than 32000.
        for (size_t cut = 0; cut <= head.size(); cut += 61)
            ExpectVerdict(ParsePieces(head, cut), e, "cut at " + std::to_string(cut));
        // The steps end at 32757, so this cut is made separately. For the longer head the first
        // piece is then exactly 32768 bytes and still unfinished.
        ExpectVerdict(ParsePieces(head, head.size() - 1), e, "cut before the last byte");
    }
}

// Heads are compared byte for byte, so the order of the fields counts too. In these rows the
// connection is kept when the answer asks for it and the host is not stopping. Connection is
// written only where that differs from the version's default: nothing for a kept 1.1, keep-alive
// for a kept 1.0, close when it ends.
TEST(AnswerHead, FieldsAndTheKeepAliveRule) {
    struct Row {
        const char* name;
        AnswerHead answer;
        bool stopping;
        bool keep;
        const char* head;
    };
    AnswerHead plain;
    plain.status = 404;
    plain.keep = true;
    plain.server = "s/1";
    plain.contentType = "text/plain";
    plain.contentLength = 10;
    AnswerHead old = plain;
    old.version = 10;
    AnswerHead busy = plain;
    busy.status = 503;
    busy.keep = false;
    busy.fields = "Allow: GET\r\n";
    // Neither length nor type is set. The head must still say Content-Length: 0, since on a kept
    // connection the client has no other sign that the answer is over.
    AnswerHead redirect;
    redirect.status = 302;
    redirect.keep = true;
    redirect.server = "s/1";
    redirect.location = "/ok?a=1";
    AnswerHead tooMany = redirect;
    tooMany.status = 429;
    tooMany.location = {};
    const Row rows[] = {
        {"kept", plain, false, true,
         "HTTP/1.1 404 Not Found\r\nServer: s/1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"},
        {"stopping", plain, true, false,
         "HTTP/1.1 404 Not Found\r\nServer: s/1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
         "Connection: close\r\n\r\n"},
        {"kept for 1.0", old, false, true,
         "HTTP/1.1 404 Not Found\r\nServer: s/1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {"busy", busy, false, false,
         "HTTP/1.1 503 Service Unavailable\r\nServer: s/1\r\nContent-Type: text/plain\r\nAllow: GET\r\n"
         "Retry-After: 5\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"},
        {"redirect", redirect, false, true,
         "HTTP/1.1 302 Found\r\nLocation: /ok?a=1\r\nServer: s/1\r\nContent-Length: 0\r\n\r\n"},
        {"429", tooMany, false, true,
         "HTTP/1.1 429 Too Many Requests\r\nServer: s/1\r\nRetry-After: 5\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Row& r : rows) {
        AnswerBytes a = WriteAnswerHead(r.answer, r.stopping);
        EXPECT_EQ(a.head, r.head) << r.name;
        EXPECT_EQ(a.keep, r.keep) << r.name;
    }
}

}  // namespace
