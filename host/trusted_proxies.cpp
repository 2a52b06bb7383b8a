/*
 * Reads a list of networks from text and uses it to choose between a connection's own address and
 * one named in a forwarded list. ParseNetworks fills the list, which InNetworks and ClientAddress
 * only read. Configured and incoming addresses both pass through ParseAddress, which gives them
 * one binary form, so Matches can compare the family and then the leading bits. Nothing is kept
 * between calls.
 */
#include "trusted_proxies.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The numeric address as family and bytes; a mapped IPv4 address becomes
// IPv4. False when text is not an address.
bool ParseAddress(std::string_view text, int& family, uint8_t bytes[16]) {
    char buf[INET6_ADDRSTRLEN + 1];  // the longest textual address and its terminating zero
    if (text.empty() || text.size() >= sizeof buf) return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    memset(bytes, 0, 16);
    if (inet_pton(AF_INET, buf, bytes) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, buf, bytes) != 1) return false;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(bytes, kMapped, sizeof kMapped) == 0) {
        // The IPv4 part sits in the last four bytes. Moving it to the front and zeroing the rest
        // gives the same bytes as the plain IPv4 spelling, so one configured network matches both.
        memmove(bytes, bytes + 12, 4);
        memset(bytes + 4, 0, 12);
        family = AF_INET;
        return true;
    }
    family = AF_INET6;
    return true;
}

bool Matches(const Network& n, int family, const uint8_t bytes[16]) {
    if (n.family != family) return false;
    unsigned whole = n.bits / 8, rest = n.bits % 8;
    if (memcmp(n.bytes, bytes, whole) != 0) return false;
    // Besides saving work, this keeps a 128-bit prefix from reading bytes[16], past the end.
    if (rest == 0) return true;
    // A prefix of 12 has one whole byte and 4 bits left, so the mask is 0xF0: second bytes 16 and
    // 31 match each other, 32 does not.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (n.bytes[whole] & mask) == (bytes[whole] & mask);
}

}  // namespace

bool ParseNetworks(std::string_view text, std::vector<Network>& out, std::string& error) {
    // Collected apart, so a malformed entry leaves out as it was, even when good entries came
    // before it.
    std::vector<Network> parsed;
    while (true) {
        size_t comma = text.find(',');
        std::string_view entry = Trim(text.substr(0, comma));
        Network n;
        size_t slash = entry.find('/');
        std::string_view address = entry.substr(0, slash);
        bool ok = ParseAddress(address, n.family, n.bytes) && address.find("::ffff:") == std::string_view::npos;
        unsigned limit = n.family == AF_INET ? 32 : 128;
        n.bits = limit;
        if (ok && slash != std::string_view::npos) {
            std::string_view bits = entry.substr(slash + 1);
            unsigned v = 0;
            ok = !bits.empty() && bits.size() <= 3;
            for (char c : bits) {
                ok = ok && c >= '0' && c <= '9';
                v = v * 10 + static_cast<unsigned>(c - '0');
            }
            ok = ok && v <= limit;
            n.bits = v;
        }
        if (!ok) {
            error =
                "--trust-proxy wants CIDR[,CIDR...] such as 127.0.0.1,10.0.0.0/8,::1, not '" + std::string(entry) + "'";
            return false;
        }
        parsed.push_back(n);
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    out.insert(out.end(), parsed.begin(), parsed.end());
    return true;
}

bool InNetworks(const std::vector<Network>& networks, std::string_view address) {
    int family = 0;
    uint8_t bytes[16];
    if (!ParseAddress(address, family, bytes)) return false;
    for (const Network& n : networks)
        if (Matches(n, family, bytes)) return true;
    return false;
}

std::string ClientAddress(const std::vector<Network>& trusted, const std::string& peer, std::string_view forwardedFor) {
    if (trusted.empty() || Trim(forwardedFor).empty() || !InNetworks(trusted, peer)) return peer;
    std::string_view list = forwardedFor;
    std::string_view client;
    // With the list "a, b, p" and only p in the networks, p is passed over, b is returned and a is
    // not even parsed.
    while (true) {
        size_t comma = list.rfind(',');
        std::string_view entry = Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
        int family = 0;
        uint8_t bytes[16];
        if (!ParseAddress(entry, family, bytes)) return peer;
        client = entry;
        if (!InNetworks(trusted, entry) || comma == std::string_view::npos) break;
        list = list.substr(0, comma);
    }
    return std::string(client);
}
