// The GNU byte searches memmem and memrchr, which the Windows C runtime
// lacks.
#include <cstring>

#include "text.h"

// The first occurrence of needle in haystack, or NULL; an empty needle is
// found at the start.
extern "C" void* memmem(const void* haystack, size_t haystackLen, const void* needle, size_t needleLen) {
    const unsigned char* h = static_cast<const unsigned char*>(haystack);
    const unsigned char* n = static_cast<const unsigned char*>(needle);
    if (needleLen == 0) return const_cast<unsigned char*>(h);
    if (needleLen > haystackLen) return nullptr;
    const unsigned char* last = h + (haystackLen - needleLen);
    for (const unsigned char* p = h; p <= last;) {
        p = static_cast<const unsigned char*>(memchr(p, n[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) return nullptr;
        if (memcmp(p, n, needleLen) == 0) return const_cast<unsigned char*>(p);
        ++p;
    }
    return nullptr;
}

// The last byte c among the n bytes at s, or NULL.
extern "C" void* memrchr(const void* s, int c, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(s);
    const unsigned char value = static_cast<unsigned char>(c);
    while (n > 0) {
        if (p[--n] == value) return const_cast<unsigned char*>(p + n);
    }
    return nullptr;
}
