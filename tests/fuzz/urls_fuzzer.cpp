// Feeds arbitrary bytes to the host's text helpers (host/urls.h) and aborts
// when one of their promises breaks: a split target is a path from "/" and
// a query that split again the same way; a decoded path has no control byte
// and is as long as its escapes say; every byte escaped and decoded comes
// back; a Location or a log text holds only printable bytes; a mount matches
// only below itself; the coding of a Transfer-Encoding ignores empty list
// elements; a folded line is found whether the header comes whole or in two
// pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "urls.h"

namespace {

void Fail(const char* what, std::string_view input) {
    fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
    abort();
}

bool IsControl(unsigned char u) { return u < 0x20 || u == 0x7F; }

bool AllPrintable(std::string_view s) {
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

// Every byte as %XX: what any path decodes from.
std::string EscapeEvery(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        out += '%';
        out += digits[u >> 4];
        out += digits[u & 15];
    }
    return out;
}

void CheckSplit(std::string_view text) {
    std::string path, query;
    if (!SplitTarget(text, path, query)) return;
    if (path.empty() || path[0] != '/') Fail("split path does not start with /", text);
    if (path.find_first_of("?#") != std::string::npos || query.find('#') != std::string::npos)
        Fail("split path holds ? or #, or the query holds #", text);
    std::string again = path + "?" + query, path2, query2;
    if (!SplitTarget(again, path2, query2) || path2 != path || query2 != query)
        Fail("a split target split again differs", text);
}

void CheckDecode(std::string_view text) {
    std::string out;
    if (PercentDecodePath(text, out)) {
        size_t escapes = 0;
        for (char c : text) escapes += c == '%';
        if (out.size() != text.size() - 2 * escapes)
            Fail("decoded length is not the input less two bytes per escape", text);
        for (char c : out)
            if (IsControl(static_cast<unsigned char>(c))) Fail("decoded path holds a control byte", text);
        if (escapes == 0 && out != text) Fail("a path without escapes changed in decoding", text);
    }
    // Every byte escaped: decodes back to the input unless it holds a
    // control byte, which is refused.
    bool hasControl = false;
    for (char c : text) hasControl = hasControl || IsControl(static_cast<unsigned char>(c));
    std::string back;
    bool ok = PercentDecodePath(EscapeEvery(text), back);
    if (ok == hasControl || (ok && back != text))
        Fail("escaping every byte and decoding does not give the input back", text);
}

void CheckEncoders(std::string_view text) {
    std::string location = EncodeLocation(text);
    for (char c : location) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) Fail("Location holds a control, space or non-ASCII byte", text);
    }
    bool plain = text.find('%') == std::string_view::npos;
    for (char c : text) plain = plain && !IsControl(static_cast<unsigned char>(c));
    std::string back;
    if (plain && (!PercentDecodePath(location, back) || back != text))
        Fail("a Location without % and controls does not decode back", text);

    std::string logged = EscapeForLog(text);
    if (!AllPrintable(logged) || logged.find('\\') != std::string::npos)
        Fail("a log text holds a byte that is not printable", text);
    if (EscapeForLog(logged) != logged) Fail("escaping a log text twice changes it", text);
}

void CheckMount(std::string_view mount, std::string_view path) {
    if (!IsValidMountUrl(mount)) return;
    std::string info;
    if (!MatchMount(path, mount, info)) return;
    if (!EqualsIgnoreCase(path.substr(0, mount.size()), mount) || path.substr(mount.size()) != info)
        Fail("a matched path is not the mount and its path info", path);
    if (!info.empty() && info[0] != '/') Fail("path info after a mount does not start with /", path);
}

void CheckCodings(std::string_view text) {
    TransferCoding c = ClassifyTransferEncoding(text);
    std::string padded = ", " + std::string(text) + " ,,";
    if (ClassifyTransferEncoding(padded) != c) Fail("empty list elements change a Transfer-Encoding's class", text);
}

void CheckFolding(std::string_view text, size_t cut) {
    bool wholeStart = false;
    bool whole = HasFoldedLine(text, wholeStart);
    bool pieceStart = false;
    bool pieces = HasFoldedLine(text.substr(0, cut), pieceStart);
    if (!pieces) pieces = HasFoldedLine(text.substr(cut), pieceStart);
    if (whole != pieces) Fail("a folded line is found whole but not in two pieces, or the other way", text);
}

}  // namespace

// Input: a cut byte, then the text. The cut splits the text into a mount
// and a path, and into the two pieces of a header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    CheckSplit(text);
    CheckDecode(text);
    CheckEncoders(text);
    CheckMount(text.substr(0, cut), text.substr(cut));
    CheckMount(text.substr(0, cut), text);
    CheckCodings(text);
    CheckFolding(text, cut);
    return 0;
}
