// The rules a request head must keep before the host acts on it: its size
// limits, the transfer codings, the Host field and Expect. One pure
// function decides them from the facts of a parsed head; one parse step
// feeds a head's bytes through the parser and asks it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

using HeadParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

constexpr size_t kHeaderLimit = 32 * 1024;  // request line and header fields together
// Fields of the header and a chunked body's trailer together. Each one the
// parser keeps costs a record of its own, several times the four bytes of
// an empty field, so the byte limit alone would let a small header hold
// far more memory than its size.
constexpr size_t kFieldLimit = 100;

// What the parser made of the head so far.
enum class HeadParse {
    NeedMore,     // not complete yet
    Done,         // the head is complete
    BodyLimit,    // its Content-Length is above --max-body
    HeaderLimit,  // the parser's own header limit
    Malformed,    // any other parse error
};

struct HeadFacts {
    HeadParse parse = HeadParse::NeedMore;
    std::string parseError;   // Malformed: the parser's message
    size_t bytes = 0;         // head bytes taken, and (until it is complete) those waiting
    size_t fields = 0;        // fields taken
    bool folded = false;      // a line of it began with a space or tab
    bool bufferFull = false;  // the input buffer is full and the head is not complete
    // Once complete:
    unsigned version = 11;
    size_t transferEncodings = 0;  // Transfer-Encoding fields
    std::string codings;           // their values, joined by ", "
    bool chunked = false;          // the parser reads the body as chunked
    size_t hosts = 0;              // Host fields
    std::string expect;            // the Expect field's value
    bool hasBody = false;          // chunked, or a Content-Length above 0
};

// A refusal: the status, the answer's text and the reason for the host's log.
struct HeadRefusal {
    int status = 0;  // 0: none
    std::string text;
    std::string reason;
};

enum class HeadState { NeedMore, Complete, Refused };

struct HeadVerdict {
    HeadState state = HeadState::NeedMore;
    HeadRefusal refusal;  // Refused
    // Refused once the head was read whole: it is answered as its request
    // (its version, HEAD without a body); else while it still arrived.
    bool whole = false;
    // Complete: a request its mount's extension would take is answered so
    // instead (an Expect other than 100-continue) ...
    HeadRefusal forExtension;
    // ... or gets 100 Continue before its body is read.
    bool continueFirst = false;
};

HeadVerdict CheckRequestHead(const HeadFacts& facts);

// Where a head's parse has got to, across the pieces it arrives in.
struct HeadProgress {
    size_t bytes = 0;        // bytes the parser has taken
    bool lineStart = false;  // they end with a line end
};

// Sets the parser's limits for a new request.
void PrepareHeadParser(HeadParser& parser, uint64_t maxBody);

// Feeds what in holds to the parser, takes out what it used, and gives the
// verdict on the head so far.
HeadVerdict ParseHeadStep(HeadParser& parser, boost::beast::flat_buffer& in, HeadProgress& progress);

// The fields a parser holds and their bytes as sent ("name: value" and the line end).
void CountFields(const boost::beast::http::fields& fields, size_t& count, size_t& bytes);
