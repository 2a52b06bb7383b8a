// Spooling of the request body to the spool file.
#pragma once

#include <cstdio>

#include "isapi.h"

// Writes the whole body to SpoolPath and gives the file open for reading at
// offset 0, or NULL when the request has already been answered (a 9xx
// redirect or error page 651). A file of the body that the server offers
// becomes the spool file without a copy where it can. The end of the
// request deletes the spool file (CloseRequestFiles).
FILE* SpoolRequestBody(EXTENSION_CONTROL_BLOCK* ecb);

// End of a request: deletes and closes the spool file if this request
// holds it. Returns 1 when it did, 0 when the request held none.
int CloseRequestFiles(void);
