// Tests of the platform layer's contract run on both builds from one
// source; where the platforms answer differently, a row gives both answers
// and ON_PLATFORM picks the column of the build under test.
#pragma once

#include <string>

#ifdef _WIN32
#define ON_PLATFORM(posix, win32) (win32)
#else
#define ON_PLATFORM(posix, win32) (posix)
#endif

// A path written with '/' as this platform's mapping writes it: with
// backslashes on Windows.
inline std::string NativePath(std::string path) {
#ifdef _WIN32
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}
