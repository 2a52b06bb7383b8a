// Text helpers of the host: request targets, percent coding, header-safe
// redirect locations.
#pragma once

#include <string>
#include <string_view>

// The value of one hexadecimal digit, or -1 for any other byte.
int HexValue(char c);

// ASCII-only case-insensitive comparison, as URL paths of the mount use.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A mount URL is an absolute path without query, fragment, control bytes,
// empty or dot segments, and without a trailing slash ("/" itself is not
// allowed: the docroot needs some room).
bool IsValidMountUrl(std::string_view url);

// Splits a request target into its path and its query (without "?"). An
// absolute-form target ("http://host/path") loses its scheme and authority.
// Returns false for a target that is neither ("*", "", "foo").
bool SplitTarget(std::string_view target, std::string& path, std::string& query);

// Decodes %XX escapes of a path. Returns false for a malformed escape or when
// the decoded path would hold a NUL or another control byte, since such a
// path names no file and must not reach the extension's texts.
bool PercentDecodePath(std::string_view in, std::string& out);

// When path is mountUrl or lies below it ("/scripts/brimly.dll/about"),
// returns true and sets pathInfo to the rest ("/about", or empty). Letter
// case of the mount part is ignored, as on the servers this interface
// comes from.
bool MatchMount(std::string_view path, std::string_view mountUrl, std::string& pathInfo);

// A URL made safe for a Location header: control bytes (CR and LF among
// them), space, DEL and bytes above 127 become %XX; nothing else changes.
std::string EncodeLocation(std::string_view url);

// A text made printable for the host's own log lines.
std::string EscapeForLog(std::string_view text);

// What a request's Transfer-Encoding (every field's value, joined by ", ")
// asks of the host.
enum class TransferCoding {
    None,         // no coding: the body has a Content-Length or is empty
    Chunked,      // chunked alone: the host decodes it
    Unsupported,  // chunked last, another coding before it (gzip, chunked): 501
    Invalid,      // chunked missing, not last, or twice: the body's end is unknown, 400
};
TransferCoding ClassifyTransferEncoding(std::string_view value);

// True when a line of the header text begins with a space or a tab: the
// obsolete line folding, which continues the line before. The parser would
// join the two lines, a proxy in front may not, so such a header is
// refused. lineStart carries over from the text given before (false before
// the request line), so the header may be given in pieces.
bool HasFoldedLine(std::string_view text, bool& lineStart);
