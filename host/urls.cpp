/*
 * String helpers for URLs and request headers: they check and match mount URLs, split and decode a
 * request target, write bytes as %XX and read header text. A target has to be split before its
 * path is decoded, because a decoded %3F would look like the start of the query to SplitTarget.
 * Letter case is folded for ASCII only, whatever the locale. The functions keep no state of their
 * own; HasFoldedLine leaves its state with the caller.
 */
#include "urls.h"

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void AppendHex(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
}

}  // namespace

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// "/app/v2" passes; "/", "/app/", "/a//b" and "/a/../b" do not. A percent sign is refused as well,
// so a mount URL is literal text, as MatchMount compares it.
bool IsValidMountUrl(std::string_view url) {
    if (url.size() < 2 || url[0] != '/' || url.back() == '/') return false;
    size_t segStart = 1;
    // i runs one past the last character so that the final segment, which no slash follows, is
    // checked too.
    for (size_t i = 1; i <= url.size(); ++i) {
        if (i < url.size()) {
            unsigned char c = static_cast<unsigned char>(url[i]);
            if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '%' || c == '\\') return false;
            if (c != '/') continue;
        }
        std::string_view seg = url.substr(segStart, i - segStart);
        if (seg.empty() || seg == "." || seg == "..") return false;
        segStart = i + 1;
    }
    return true;
}

bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
    std::string_view t = target;
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) t = t.substr(0, hash);
    if (t.size() >= 7 && (EqualsIgnoreCase(t.substr(0, 7), "http://") ||
                          (t.size() >= 8 && EqualsIgnoreCase(t.substr(0, 8), "https://")))) {
        size_t afterScheme = t.find("//") + 2;
        size_t slash = t.find_first_of("/?", afterScheme);
        if (slash == std::string_view::npos) t = "/";
        else if (t[slash] == '?') {
            std::string rebuilt = "/";
            rebuilt.append(t.substr(slash));
            return SplitTarget(rebuilt, path, query);
        } else t = t.substr(slash);
    }
    // Targets such as "*" end here, with path and query left untouched.
    if (t.empty() || t[0] != '/') return false;
    size_t q = t.find('?');
    path.assign(t.substr(0, q));
    query.assign(q != std::string_view::npos ? t.substr(q + 1) : std::string_view());
    return true;
}

bool PercentDecodePath(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return false;
            int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so %00 and %0A are refused just like the raw bytes. On failure
        // out keeps the part decoded so far.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
        out += c;
    }
    return true;
}

// For the mount "/app", "/App/x" gives the pathInfo "/x" and "/app" itself gives an empty one,
// while "/apple" does not match because the next character must be a slash.
bool MatchMount(std::string_view path, std::string_view mountUrl, std::string& pathInfo) {
    if (path.size() < mountUrl.size() || !EqualsIgnoreCase(path.substr(0, mountUrl.size()), mountUrl)) return false;
    if (path.size() > mountUrl.size() && path[mountUrl.size()] != '/') return false;
    pathInfo.assign(path.substr(mountUrl.size()));
    return true;
}

// Percent signs pass unchanged, so a URL that is already encoded is not encoded twice: "/a b%20c"
// becomes "/a%20b%20c". CR and LF are encoded and cannot end the header line.
std::string EncodeLocation(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) AppendHex(out, u);
        else out += c;
    }
    return out;
}

std::string EscapeForLog(std::string_view text) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '\\') AppendHex(out, u);
        else out += c;
    }
    return out;
}

TransferCoding ClassifyTransferEncoding(std::string_view value) {
    int codings = 0, chunked = 0;
    bool lastIsChunked = false;
    size_t pos = 0;
    // The <= lets an empty value run once; pos then lies past the end and the loop stops.
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(pos, comma - pos);
        pos = comma + 1;
        // Parameters (";q=1") belong to their coding; spaces around it do not count.
        item = item.substr(0, item.find(';'));
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) continue;  // empty list elements are allowed and mean nothing
        ++codings;
        lastIsChunked = EqualsIgnoreCase(item, "chunked");
        if (lastIsChunked) ++chunked;
    }
    if (codings == 0) return TransferCoding::None;
    // chunked must come last and only once: "gzip, chunked" is Unsupported, "chunked, gzip" and
    // "chunked, chunked" are Invalid.
    if (!lastIsChunked || chunked > 1) return TransferCoding::Invalid;
    return codings == 1 ? TransferCoding::Chunked : TransferCoding::Unsupported;
}

// lineStart carries over between calls, so a line feed ending one piece and a space starting the
// next are still seen as a fold.
bool HasFoldedLine(std::string_view text, bool& lineStart) {
    for (char c : text) {
        if (lineStart && (c == ' ' || c == '\t')) return true;
        lineStart = c == '\n';
    }
    return false;
}
