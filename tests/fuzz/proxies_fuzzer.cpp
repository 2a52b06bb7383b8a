// Feeds arbitrary --trust-proxy lists, peers and X-Forwarded-For values to
// the host's trusted-proxy code (host/trusted_proxies.h) and aborts when a
// promise breaks: a refused list adds nothing and says why, an accepted one
// adds one network per entry within its family's prefix length; a network
// holds its own address and every address that differs only past the
// prefix, and none that differs in its last prefix bit; an IPv4 address
// mapped into IPv6 is the IPv4 address; the client taken from the header is
// the peer, or an address of the header when the peer is trusted, the
// right-most one that is not trusted or else the left-most one.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "trusted_proxies.h"

namespace {

void Fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The address of family as text; "" when it cannot be written.
std::string AddressText(int family, const uint8_t bytes[16]) {
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(family, bytes, buf, sizeof buf) ? std::string(buf) : std::string();
}

void CheckNetwork(const Network& n) {
    unsigned limit = n.family == AF_INET ? 32 : 128;
    if ((n.family != AF_INET && n.family != AF_INET6) || n.bits > limit)
        Fail("a network of no family or with a prefix longer than its address");
    std::vector<Network> one{n};
    std::string own = AddressText(n.family, n.bytes);
    if (!InNetworks(one, own)) Fail("a network does not hold its own address");
    // The address's last bit lies past the prefix unless the prefix is whole.
    uint8_t other[16];
    for (int i = 0; i < 16; ++i) other[i] = n.bytes[i];
    other[limit / 8 - 1] ^= 1;
    if (InNetworks(one, AddressText(n.family, other)) != (n.bits < limit))
        Fail("an address that differs in its last bit is held, or not, against the prefix length");
    if (n.bits > 0) {
        for (int i = 0; i < 16; ++i) other[i] = n.bytes[i];
        unsigned bit = n.bits - 1;
        other[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        if (InNetworks(one, AddressText(n.family, other)))
            Fail("an address that differs in the prefix's last bit is held");
    }
    if (n.family == AF_INET && InNetworks(one, "::ffff:" + own) != true)
        Fail("an IPv4 address mapped into IPv6 is not the IPv4 address");
}

// True when entry is one of the comma-separated entries of list, trimmed.
bool IsEntry(std::string_view list, std::string_view entry, bool& leftMost) {
    size_t index = 0;
    while (true) {
        size_t comma = list.find(',');
        if (Trim(list.substr(0, comma)) == entry) {
            leftMost = index == 0;
            return true;
        }
        if (comma == std::string_view::npos) return false;
        list = list.substr(comma + 1);
        ++index;
    }
}

}  // namespace

// Input: the --trust-proxy list, a newline, the peer, a newline, the
// X-Forwarded-For value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\n');
    std::string_view list = input.substr(0, first);
    std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    size_t second = rest.find('\n');
    std::string peer(rest.substr(0, second));
    std::string_view forwarded = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    std::vector<Network> trusted(1);  // one network before: a refused list must leave it alone
    std::string error;
    if (!ParseNetworks(list, trusted, error)) {
        if (trusted.size() != 1 || error.empty()) Fail("a refused list changed the networks or gave no reason");
        trusted.clear();
    } else {
        size_t entries = 1;
        for (char c : list) entries += c == ',';
        if (trusted.size() != 1 + entries) Fail("an accepted list did not add one network per entry");
        trusted.erase(trusted.begin());
        for (const Network& n : trusted) CheckNetwork(n);
    }

    std::string client = ClientAddress(trusted, peer, forwarded);
    if (client == peer) return 0;
    bool leftMost = false;
    if (!InNetworks(trusted, peer)) Fail("the header named the client of a peer that is not trusted");
    if (!IsEntry(forwarded, client, leftMost)) Fail("the client is neither the peer nor an entry of the header");
    std::vector<Network> everything;
    if (!ParseNetworks("0.0.0.0/0,::/0", everything, error) || !InNetworks(everything, client))
        Fail("the client taken from the header is not an address");
    if (InNetworks(trusted, client) && !leftMost)
        Fail("a trusted address was taken while an entry left of it was not looked at");
    return 0;
}
