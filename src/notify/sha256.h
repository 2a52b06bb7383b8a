// SHA-256 of a stored file's bytes, for the digest the log line and the
// redirect carry.
#pragma once

#include <cstddef>
#include <cstdint>

// The hex text of a digest: 64 lowercase hex digits and the terminating zero.
enum { SHA256_HEX_SIZE = 64 + 1 };

// A digest being computed. Zeroed by Sha256Begin; no other set-up.
struct Sha256 {
    uint32_t state[8];
    uint64_t length;          // bytes taken so far
    unsigned char block[64];  // the bytes of the block not yet complete
    size_t held;              // how many of them
};

// Starts an empty message.
void Sha256Begin(Sha256* sha);

// Adds n bytes to the message.
void Sha256Add(Sha256* sha, const void* bytes, size_t n);

// Ends the message and writes its digest as hex into hex (SHA256_HEX_SIZE
// bytes). sha must be begun again before another use.
void Sha256EndHex(Sha256* sha, char* hex);
