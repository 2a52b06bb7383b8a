// Spooling of the request body to the spool file.
#pragma once

#include <cstdio>

#include "isapi.h"

// Holds the spool file at SpoolPath (FileOpenLocked), writes the whole
// body to the file that holds it meanwhile (FileOpenSpoolBody: one without
// a name, on Windows the spool file) and gives that file open for reading
// at offset 0, or NULL when the request has already been answered (a 9xx
// redirect or error page 651). A file of the body that the server offers
// is read where it lies instead, without a copy. The end of the request
// closes them and deletes the spool file (CloseRequestFiles).
FILE* SpoolRequestBody(EXTENSION_CONTROL_BLOCK* ecb);

// End of a request: closes the body's file, and deletes and closes the
// spool file if this request holds it. Returns 1 when it did, 0 when the request held none.
int CloseRequestFiles(void);
