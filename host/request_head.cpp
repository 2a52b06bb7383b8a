#include "request_head.h"

#include <string_view>

#include "urls.h"

namespace http = boost::beast::http;

namespace {

HeadVerdict Refuse(int status, const char* text, std::string reason, bool whole) {
    HeadVerdict v;
    v.state = HeadState::Refused;
    v.refusal = HeadRefusal{status, text, std::move(reason)};
    v.whole = whole;
    return v;
}

const char* const kTooLarge = "The request header is too large.";
const char* const kMalformed = "Malformed request.";

}  // namespace

HeadVerdict CheckRequestHead(const HeadFacts& f) {
    if (f.folded) return Refuse(400, kMalformed, "folded header line", false);
    // The parser limits only what it has not taken yet; the fields it has
    // taken count too, so that no header grows past the limit a field at a
    // time.
    if (f.bytes > kHeaderLimit) return Refuse(431, kTooLarge, "header above 32768 bytes", false);
    if (f.fields > kFieldLimit)
        return Refuse(431, kTooLarge, "header of more than " + std::to_string(kFieldLimit) + " fields", false);
    switch (f.parse) {
    case HeadParse::NeedMore:
        if (f.bufferFull) return Refuse(431, kTooLarge, "header above 32768 bytes", false);
        return HeadVerdict{};
    case HeadParse::BodyLimit:
        return Refuse(413, "The request body is too large.", "Content-Length above --max-body", false);
    case HeadParse::HeaderLimit: return Refuse(431, kTooLarge, "header above 32768 bytes", false);
    case HeadParse::Malformed: return Refuse(400, kMalformed, "request not read: " + f.parseError, false);
    case HeadParse::Done: break;
    }

    // A transfer coding other than a final chunked leaves the body's length
    // unknown: whatever length were guessed, the rest of the body could be
    // read as another request. One before a final chunked is one the host
    // cannot decode.
    if (f.transferEncodings > 0) {
        // HTTP/1.0 has no transfer codings: a peer of that version that
        // passed the field on took the chunks for the next request.
        if (f.version < 11) return Refuse(400, kMalformed, "Transfer-Encoding in an HTTP/1.0 request", true);
        TransferCoding tc = ClassifyTransferEncoding(f.codings);
        if (tc == TransferCoding::Unsupported)
            return Refuse(501, "Only the chunked transfer coding is understood.",
                          "Transfer-Encoding: " + EscapeForLog(f.codings), true);
        if (tc != TransferCoding::Chunked || !f.chunked)
            return Refuse(400, kMalformed, "Transfer-Encoding: " + EscapeForLog(f.codings), true);
    }

    // An HTTP/1.1 request names exactly one host, and no request names two:
    // a proxy in front could take the other one.
    if (f.hosts > 1 || (f.hosts == 0 && f.version >= 11))
        return Refuse(400, kMalformed, f.hosts > 1 ? "more than one Host field" : "no Host field", true);

    HeadVerdict v;
    v.state = HeadState::Complete;
    if (!f.expect.empty() && !EqualsIgnoreCase(f.expect, "100-continue"))
        v.forExtension = HeadRefusal{417, "Only 100-continue is understood.", ""};
    // Expect: 100-continue is answered once, when the body is wanted.
    v.continueFirst = !f.expect.empty() && f.version >= 11 && f.hasBody;
    return v;
}

void PrepareHeadParser(HeadParser& parser, uint64_t maxBody) {
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(maxBody);
}

void CountFields(const http::fields& fields, size_t& count, size_t& bytes) {
    count = bytes = 0;
    for (const auto& f : fields) {
        ++count;
        bytes += f.name_string().size() + f.value().size() + 4;
    }
}

HeadVerdict ParseHeadStep(HeadParser& parser, boost::beast::flat_buffer& in, HeadProgress& progress) {
    HeadFacts f;
    boost::system::error_code ec = http::error::need_more;
    if (in.size() > 0) {
        ec = {};
        size_t used = parser.put(in.data(), ec);
        f.folded =
            HasFoldedLine(std::string_view(static_cast<const char*>(in.data().data()), used), progress.lineStart);
        in.consume(used);
        progress.bytes += used;
    }
    bool done = !ec && parser.is_header_done();
    f.bytes = progress.bytes + (parser.is_header_done() ? 0 : in.size());
    size_t fieldBytes = 0;
    CountFields(parser.get(), f.fields, fieldBytes);
    if (done) f.parse = HeadParse::Done;
    else if (!ec || ec == http::error::need_more) f.parse = HeadParse::NeedMore;
    else if (ec == http::error::body_limit) f.parse = HeadParse::BodyLimit;
    else if (ec == http::error::header_limit) f.parse = HeadParse::HeaderLimit;
    else {
        f.parse = HeadParse::Malformed;
        f.parseError = ec.message();
    }
    f.bufferFull = in.size() >= in.max_size();
    if (done) {
        const auto& req = parser.get();
        f.version = req.version();
        for (auto it = req.find(http::field::transfer_encoding);
             it != req.end() && it->name() == http::field::transfer_encoding; ++it) {
            if (!f.codings.empty()) f.codings += ", ";
            f.codings.append(it->value());
            ++f.transferEncodings;
        }
        f.chunked = parser.chunked();
        f.hosts = req.count(http::field::host);
        f.expect = std::string(req[http::field::expect]);
        f.hasBody = f.chunked || parser.content_length().value_or(0) > 0;
    }
    return CheckRequestHead(f);
}
