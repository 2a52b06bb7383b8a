// A C runtime FILE over a descriptor the caller opened, for both systems.
#pragma once

#include <cstdio>

// The FILE of mode ("w+", "w+b", ...) over the open descriptor fd, which
// it then owns. On failure fd is closed and NULL returned, with the last
// error set.
FILE* DescriptorFile(int fd, const char* mode);
