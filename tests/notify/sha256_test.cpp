// The SHA-256 against the FIPS 180-4 examples and digests of messages whose
// lengths sit at the padding's edges, fed whole and in every split.
#include "notify/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Digest(const std::string& message) {
    Sha256 sha;
    char hex[SHA256_HEX_SIZE];
    Sha256Begin(&sha);
    Sha256Add(&sha, message.data(), message.size());
    Sha256EndHex(&sha, hex);
    return hex;
}

struct Vector {
    std::string message;
    const char* digest;
};

// The FIPS 180-4 examples (one block, two blocks, the 896-bit message),
// the empty message, and lengths around the 55/56 and 64-byte edges of the
// padding (digests from Python's hashlib).
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
};

TEST(Sha256, GivesTheKnownDigests) {
    for (const Vector& row : kVectors) EXPECT_EQ(Digest(row.message), row.digest) << row.message.size();
}

TEST(Sha256, OneMillionAsInPiecesOfEverySize) {
    // The FIPS 180-4 long example, added in pieces of 1 to 200 bytes by turns.
    const std::string million(1000000, 'a');
    Sha256 sha;
    char hex[SHA256_HEX_SIZE];
    Sha256Begin(&sha);
    size_t at = 0;
    for (size_t piece = 1; at < million.size(); piece = piece % 200 + 1) {
        size_t take = piece < million.size() - at ? piece : million.size() - at;
        Sha256Add(&sha, million.data() + at, take);
        at += take;
    }
    Sha256EndHex(&sha, hex);
    EXPECT_STREQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, SplitAtEveryOffsetGivesTheSameDigest) {
    for (const Vector& row : kVectors) {
        for (size_t split = 0; split <= row.message.size(); ++split) {
            Sha256 sha;
            char hex[SHA256_HEX_SIZE];
            Sha256Begin(&sha);
            Sha256Add(&sha, row.message.data(), split);
            Sha256Add(&sha, row.message.data() + split, row.message.size() - split);
            Sha256EndHex(&sha, hex);
            EXPECT_STREQ(hex, row.digest) << row.message.size() << " split at " << split;
        }
    }
}

}  // namespace
