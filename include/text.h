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

// A text being built in a caller's buffer of size bytes, which it never
// grows or writes past: text[len] is always its terminating zero (unless
// size is 0, when nothing is ever written), and len never exceeds size - 1.
// Each append puts in what fits and returns 1 when all of it did; any that
// did not sets cut, which stays set, so a caller that builds a text from
// many pieces tests cut once at the end. A later piece that fits still goes
// in behind a cut one (a log line's end does, after a field cut short); a
// caller whose text must stay the start of its whole text appends nothing
// once cut is set.
struct TextAccum {
    char* text;
    size_t size;  // bytes of text, the terminating zero included
    size_t len;   // characters in it now
    int cut;      // 1 once any piece did not fit whole
};

// Starts an empty text in buffer. A buffer of 0 bytes, which cannot hold
// even the empty text, starts cut.
inline void TextAccumStart(TextAccum* acc, char* buffer, size_t size) {
    *acc = TextAccum{buffer, size, 0, size == 0};
    if (size > 0) buffer[0] = '\0';
}

// Goes on with the text already in buffer, which must be terminated within
// size; a buffer of 0 bytes starts cut.
inline void TextAccumContinue(TextAccum* acc, char* buffer, size_t size) {
    *acc = TextAccum{buffer, size, size > 0 ? strnlen(buffer, size - 1) : 0, size == 0};
}

// Room left for characters.
inline size_t TextAccumRoom(const TextAccum* acc) { return acc->size > 0 ? acc->size - 1 - acc->len : 0; }

// Appends the first n bytes of src, or as many as fit.
inline int TextAccumAppend(TextAccum* acc, const char* src, size_t n) {
    if (acc->size == 0) {
        if (n > 0) acc->cut = 1;
        return n == 0;
    }
    int fit = TextCopyBytes(acc->text + acc->len, acc->size - acc->len, src, n);
    acc->len += fit ? n : TextAccumRoom(acc);
    if (!fit) acc->cut = 1;
    return fit;
}

// Appends a terminated text; NULL appends nothing.
inline int TextAccumAppendText(TextAccum* acc, const char* src) {
    return src ? TextAccumAppend(acc, src, strlen(src)) : 1;
}

// Appends the n bytes of a unit (an escape, an entity) whole, or nothing
// of it when it does not fit.
inline int TextAccumAppendUnit(TextAccum* acc, const char* unit, size_t n) {
    if (n > TextAccumRoom(acc)) {
        acc->cut = 1;
        return 0;
    }
    return TextAccumAppend(acc, unit, n);
}

// A byte map: writes the unit that stands for byte c into unit (room for
// TEXT_UNIT_MAX bytes) and returns its length, 1 to TEXT_UNIT_MAX.
#define TEXT_UNIT_MAX 8
typedef size_t (*TextByteMap)(unsigned char c, char* unit);

// Appends the units that map gives for the n bytes of src, each whole,
// stopping before the first that does not fit. Returns the number of bytes
// of src whose units went in: n when all did.
inline size_t TextAccumAppendMapped(TextAccum* acc, const char* src, size_t n, TextByteMap map) {
    char unit[TEXT_UNIT_MAX];
    for (size_t i = 0; i < n; ++i) {
        if (!TextAccumAppendUnit(acc, unit, map(static_cast<unsigned char>(src[i]), unit))) return i;
    }
    return n;
}

// Drops the text back to its first len characters (len at most acc->len);
// cut stays as it is.
inline void TextAccumTruncate(TextAccum* acc, size_t len) {
    if (len >= acc->len) return;
    acc->len = len;
    acc->text[len] = '\0';
}

// Replaces the removeLen characters at offset at (within the text) by the
// insertLen bytes of insert (which must not lie in the text), cutting what
// would go past the capacity: first the end of the text, then the end of
// insert.
inline int TextAccumSplice(TextAccum* acc, size_t at, size_t removeLen, const char* insert, size_t insertLen) {
    if (acc->size == 0) {
        if (insertLen > 0) acc->cut = 1;
        return insertLen == 0;
    }
    size_t tailAt = at + removeLen;
    size_t tailLen = acc->len - tailAt;
    size_t room = acc->size - 1 - at;
    size_t keepInsert = insertLen < room ? insertLen : room;
    size_t keepTail = tailLen < room - keepInsert ? tailLen : room - keepInsert;
    memmove(acc->text + at + keepInsert, acc->text + tailAt, keepTail);
    memcpy(acc->text + at, insert, keepInsert);
    acc->len = at + keepInsert + keepTail;
    acc->text[acc->len] = '\0';
    int fit = keepInsert == insertLen && keepTail == tailLen;
    if (!fit) acc->cut = 1;
    return fit;
}

// printf-style formatting appended, as much as fits.
__attribute__((format(printf, 2, 0))) inline int TextAccumFormatV(TextAccum* acc, const char* fmt, va_list ap) {
    if (acc->size == 0) {
        acc->cut = 1;
        return 0;
    }
    size_t room = acc->size - acc->len;
    int n = vsnprintf(acc->text + acc->len, room, fmt, ap);
    if (n < 0) acc->text[acc->len] = '\0';
    int fit = n >= 0 && static_cast<size_t>(n) < room;
    acc->len += fit ? static_cast<size_t>(n) : (n < 0 ? 0 : room - 1);
    if (!fit) acc->cut = 1;
    return fit;
}

__attribute__((format(printf, 2, 3))) inline int TextAccumFormat(TextAccum* acc, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int fit = TextAccumFormatV(acc, fmt, ap);
    va_end(ap);
    return fit;
}

// Appends n bytes of src to the text already in dst.
inline int TextAppendBytes(char* dst, size_t size, const char* src, size_t n) {
    TextAccum acc;
    TextAccumContinue(&acc, dst, size);
    return TextAccumAppend(&acc, src, n);
}

inline int TextCopy(char* dst, size_t size, const char* src) {
    return TextCopyBytes(dst, size, src ? src : "", src ? strlen(src) : 0);
}

inline int TextAppend(char* dst, size_t size, const char* src) {
    return TextAppendBytes(dst, size, src ? src : "", src ? strlen(src) : 0);
}

__attribute__((format(printf, 3, 0))) inline int TextAppendFormatV(char* dst, size_t size, const char* fmt,
                                                                   va_list ap) {
    TextAccum acc;
    TextAccumContinue(&acc, dst, size);
    return TextAccumFormatV(&acc, fmt, ap);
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
