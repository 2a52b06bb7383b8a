// The line-driven walk over the spooled multipart body.
#pragma once

#include <cstdio>

#include "isapi.h"
#include "records.h"

// Walks the spool file from its start. Returns PART_END at the end of the
// body, PART_NO_FIRST_LINE for an empty body, PART_NO_MEMORY without working
// memory, PART_TOO_MANY for a file part past MaxFiles, or the failure code
// of the file part that ended the walk (ExtractFilePart). Sets
// BoundaryPattern and FormFields. The
// request ecb receives the log lines of each stored file's verdict (NULL:
// none are written).
PartResult ReadMultipartForm(EXTENSION_CONTROL_BLOCK* ecb, FILE* spool);
