/*
 * Builds the head of an answer as text in one pass and returns it with the decision whether the
 * connection stays, so that both always agree.
 */
#include "answer_head.h"

#include <boost/beast/http/status.hpp>

AnswerBytes WriteAnswerHead(const AnswerHead& a, bool stopping) {
    AnswerBytes out;
    out.keep = a.keep && !stopping;
    std::string& h = out.head;
    h = "HTTP/1.1 " + std::to_string(a.status) + " ";
    h.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(a.status)));
    h += "\r\n";
    if (!a.location.empty()) {
        h += "Location: ";
        h += a.location;
        h += "\r\n";
    }
    h += "Server: ";
    h += a.server;
    h += "\r\n";
    if (!a.contentType.empty()) {
        h += "Content-Type: ";
        h += a.contentType;
        h += "\r\n";
    }
    h += a.fields;
    if (a.status == 429 || a.status == 503) h += "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n";
    h += "Content-Length: " + std::to_string(a.contentLength) + "\r\n";
    // HTTP/1.1 keeps a connection by default, so a kept one needs no field; a client of HTTP/1.0
    // (version 10) expects a close unless keep-alive is stated.
    if (!out.keep) h += "Connection: close\r\n";
    else if (a.version < 11) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return out;
}
