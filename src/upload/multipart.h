// The line-driven walk over the spooled multipart body.
#pragma once

#include <cstdio>

#include "isapi.h"
#include "records.h"

// Walks the spool file from its start. Returns 0 at the end of the body, 1
// for an empty body, 2 without working memory, or the failure code of the
// file part that ended the walk. Sets BoundaryPattern and FormFields. The
// request ecb receives the log lines of each stored file's verdict (NULL:
// none are written).
PartResult ReadMultipartForm(EXTENSION_CONTROL_BLOCK* ecb, FILE* spool);
