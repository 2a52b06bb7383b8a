// The one bounded-text helper of the extension.
//
// A text lives in a char array whose size in bytes is its capacity plus one
// for the terminating zero. Every function here takes the destination with
// that size, never writes past it, always leaves the text zero-terminated,
// and returns 1 when the whole result fit or 0 when it was cut at capacity.
// Callers that must refuse an over-long result (rather than cut it) test the
// return value; callers that cut simply ignore it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
// GNU byte searches that the Windows C runtime lacks; the Win32 platform
// layer supplies them with the same contracts.
extern "C" void* memmem(const void* haystack, size_t haystackLen, const void* needle, size_t needleLen);
extern "C" void* memrchr(const void* s, int c, size_t n);
#endif

// A view into someone else's bytes: never owns, never zero-terminated.
struct TextView {
    const char* ptr;
    size_t len;
};

// Pointer and length of a string literal, without counting by hand.
#define TEXT_LIT(s) (s), (sizeof(s) - 1)

// Copies n bytes of src (which need not be terminated) into dst.
inline int TextCopyBytes(char* dst, size_t size, const char* src, size_t n) {
    if (size == 0) return n == 0;
    size_t room = size - 1;
    size_t take = n < room ? n : room;
    if (take > 0) memmove(dst, src, take);
    dst[take] = '\0';
    return take == n;
}

// Appends n bytes of src to the text already in dst.
inline int TextAppendBytes(char* dst, size_t size, const char* src, size_t n) {
    if (size == 0) return n == 0;
    size_t used = strnlen(dst, size - 1);
    return TextCopyBytes(dst + used, size - used, src, n);
}

inline int TextCopy(char* dst, size_t size, const char* src) {
    return TextCopyBytes(dst, size, src ? src : "", src ? strlen(src) : 0);
}

inline int TextAppend(char* dst, size_t size, const char* src) {
    return TextAppendBytes(dst, size, src ? src : "", src ? strlen(src) : 0);
}

__attribute__((format(printf, 3, 0))) inline int TextAppendFormatV(char* dst, size_t size, const char* fmt, va_list ap) {
    if (size == 0) return 0;
    size_t used = strnlen(dst, size - 1);
    int n = vsnprintf(dst + used, size - used, fmt, ap);
    return n >= 0 && static_cast<size_t>(n) < size - used;
}

// printf-style formatting into dst, cut at capacity.
__attribute__((format(printf, 3, 4))) inline int TextFormat(char* dst, size_t size, const char* fmt, ...) {
    if (size == 0) return 0;
    dst[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    int ok = TextAppendFormatV(dst, size, fmt, ap);
    va_end(ap);
    return ok;
}

__attribute__((format(printf, 3, 4))) inline int TextAppendFormat(char* dst, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int ok = TextAppendFormatV(dst, size, fmt, ap);
    va_end(ap);
    return ok;
}

// Array forms: the size comes from the array itself.
template <size_t N> inline int TextCopy(char (&dst)[N], const char* src) { return TextCopy(dst, N, src); }
template <size_t N> inline int TextAppend(char (&dst)[N], const char* src) { return TextAppend(dst, N, src); }
template <size_t N> inline int TextCopyBytes(char (&dst)[N], const char* src, size_t n) {
    return TextCopyBytes(dst, N, src, n);
}
template <size_t N> inline int TextAppendBytes(char (&dst)[N], const char* src, size_t n) {
    return TextAppendBytes(dst, N, src, n);
}

// The byte c with an ASCII capital letter made small; every other byte as it is.
inline unsigned char TextFoldAscii(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

// Compares two texts ignoring the case of the ASCII letters only.
inline int TextEqualsNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = TextFoldAscii(*a), cb = TextFoldAscii(*b);
        if (ca != cb) return 0;
        if (ca == 0) return 1;
    }
}

// 1 when text begins with prefix, ignoring the case of the ASCII letters.
inline int TextStartsNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        if (TextFoldAscii(*text) != TextFoldAscii(*prefix)) return 0;
    }
    return 1;
}

// 1 when the view equals text, ignoring the case of the ASCII letters.
inline int TextViewEqualsNoCase(TextView view, const char* text) {
    size_t n = strlen(text);
    if (view.len != n) return 0;
    for (size_t i = 0; i < n; i++) {
        if (TextFoldAscii(view.ptr[i]) != TextFoldAscii(text[i])) return 0;
    }
    return 1;
}

// Splits the first name=value pair off a query text (pairs joined by "&"):
// the name is what stands before the pair's first "=", the value what
// follows it (empty, at the pair's end, when there is no "="). Either may
// be empty. Returns the text after the "&" that ends the pair, or NULL when
// it was the last one.
inline const char* TextSplitQueryPair(const char* pair, TextView* name, TextView* value) {
    const char* end = strchr(pair, '&');
    size_t pairLen = end ? static_cast<size_t>(end - pair) : strlen(pair);
    const char* equals = static_cast<const char*>(memchr(pair, '=', pairLen));
    *name = TextView{pair, equals ? static_cast<size_t>(equals - pair) : pairLen};
    *value = TextView{equals ? equals + 1 : pair + pairLen, equals ? pairLen - name->len - 1 : 0};
    return end ? end + 1 : nullptr;
}
