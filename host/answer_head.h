// The head of every answer the host writes itself (its own pages, refusals,
// static files, an extension's redirect): status line, fields,
// Content-Length, Connection, and whether the connection stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What a refused client is told to wait, in seconds, with a 429 or 503.
constexpr int kRetryAfterSeconds = 5;

struct AnswerHead {
    int status = 200;
    unsigned version = 11;      // the request's HTTP version, 11 for 1.1
    bool keep = false;          // the request lets the connection carry another one
    std::string_view server;    // Server
    std::string_view location;  // Location, for a redirect: the first field
    std::string_view contentType;
    std::string_view fields;  // more fields, each with its line end
    uint64_t contentLength = 0;
};

struct AnswerBytes {
    std::string head;   // through the empty line
    bool keep = false;  // the connection stays for another request
};

// The connection stays when the request lets it and the host is not
// stopping; the head says so to a client of HTTP/1.0, and says close
// otherwise. A 429 or 503 tells the client when to try again.
AnswerBytes WriteAnswerHead(const AnswerHead& a, bool stopping);
