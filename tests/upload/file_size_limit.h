// For the POSIX upload tests: the walk of a spooled form under a file-size
// limit, so that the copy into the target file falls short.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "upload/multipart.h"

// Reads the multipart form of spool while no file may grow past 4096
// bytes; the process's own limit is back in place afterwards.
inline PartResult ReadMultipartFormUnderSizeLimit(FILE* spool) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved, low;
    getrlimit(RLIMIT_FSIZE, &saved);
    low = saved;
    low.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &low);
    PartResult result = ReadMultipartForm(nullptr, spool);
    setrlimit(RLIMIT_FSIZE, &saved);
    return result;
}
