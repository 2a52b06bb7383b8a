// The temporary names of stores, alike on both systems.
#include "platform/common/store_name.h"

#include <atomic>
#include <cstring>

#include "platform/common/windows_path.h"
#include "text.h"

namespace {

// Longest host name part of a temporary name.
constexpr size_t kHostPartMax = 32;

// The byte a host name's byte c is written as in a temporary name.
char HostPartByte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') return c;
    return '-';
}

// Counts the temporary names of this process; its value goes into each.
std::atomic<uint64_t> gStoreSequence{0};

// A random part a test has fixed, and for how many more names.
std::atomic<uint64_t> gFixedRandom{0};
std::atomic<int> gFixedCount{0};

}  // namespace

void FormStoreFileName(char* name, const char* host, uint32_t pid, uint64_t random) {
    char hostPart[kHostPartMax + 1];
    size_t n = 0;
    if (host != nullptr) {
        while (n < kHostPartMax && host[n] != '\0') {
            hostPart[n] = HostPartByte(host[n]);
            ++n;
        }
    }
    hostPart[n] = '\0';
    TextFormat(name, STORE_FILE_NAME_SIZE, "Dump.%s.%u.%016llx.part", n > 0 ? hostPart : "host",
               static_cast<unsigned>(pid), static_cast<unsigned long long>(random));
}

int IsStoreFileName(const char* path) {
    if (path == nullptr) return 0;
    // A host path's last component follows its last slash, which a
    // Windows path's reading takes as a separator too.
    TextView name = WindowsFileName(path);
    const char prefix[] = "Dump.";
    const char suffix[] = ".part";
    const size_t prefixLen = sizeof prefix - 1, suffixLen = sizeof suffix - 1;
    if (name.len < sizeof "Dump.part" - 1) return 0;
    return TextViewEqualsNoCase(TextView{name.ptr, prefixLen}, prefix) &&
           TextViewEqualsNoCase(TextView{name.ptr + name.len - suffixLen, suffixLen}, suffix);
}

int IsMadeStoreFileName(const char* name) {
    if (name == nullptr || strncmp(name, "Dump.", 5) != 0) return 0;
    const char* p = name + 5;
    size_t n = 0;
    while (n < kHostPartMax && p[n] != '\0' && p[n] != '.' && HostPartByte(p[n]) == p[n]) ++n;
    if (n == 0 || p[n] != '.') return 0;
    p += n + 1;
    for (n = 0; n < 10 && p[n] >= '0' && p[n] <= '9'; ++n) {
    }
    if (n == 0 || p[n] != '.') return 0;
    p += n + 1;
    for (n = 0; n < 16 && ((p[n] >= '0' && p[n] <= '9') || (p[n] >= 'a' && p[n] <= 'f')); ++n) {
    }
    return n == 16 && strcmp(p + n, ".part") == 0;
}

// splitmix64 over the entropy and this process's sequence: the sequence
// alone keeps the values of one process apart, the entropy those of two.
uint64_t NextStoreRandom(uint64_t entropy) {
    if (gFixedCount.load() > 0 && gFixedCount.fetch_sub(1) > 0) return gFixedRandom.load();
    uint64_t z = entropy + (gStoreSequence.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void FixStoreRandomForTesting(uint64_t random, int count) {
    gFixedRandom.store(random);
    gFixedCount.store(count);
}
