// The proxies whose word on the client's address the host takes: the peer
// of a connection, when it lies in one of the configured networks, may name
// the client in X-Forwarded-For, as nginx's real_ip module takes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Network {
    int family = 0;          // AF_INET or AF_INET6
    uint8_t bytes[16] = {};  // the address, network order
    unsigned bits = 0;       // prefix length
};

// Parses "CIDR[,CIDR...]" (an address alone is the one host) and appends the
// networks. False with a one-line message for a malformed entry.
bool ParseNetworks(std::string_view text, std::vector<Network>& out, std::string& error);

// True when the numeric address lies in one of the networks. An IPv4 address
// mapped into IPv6 (::ffff:a.b.c.d) counts as the IPv4 address.
bool InNetworks(const std::vector<Network>& networks, std::string_view address);

// The client's address for a request from peer with the X-Forwarded-For
// values forwardedFor (all its fields joined by commas, "" for none): peer
// itself unless it is trusted; otherwise, walking the list from its right
// end, the first address that is not trusted, or the left-most one when all
// are. A list with an entry that is not an address names no client: peer
// stays.
std::string ClientAddress(const std::vector<Network>& trusted, const std::string& peer, std::string_view forwardedFor);
