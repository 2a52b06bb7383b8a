// The about and dump pages.
#pragma once

#include "isapi.h"

// Sends the about page: the product line, the interface version and the
// server's SERVER_SOFTWARE and SERVER_PROTOCOL ("[Unavailable]" when the
// server has none), each value HTML-escaped; sets dwHttpStatusCode to 200.
void SendAboutPage(EXTENSION_CONTROL_BLOCK* ecb);

// Sends the dump page: WindowsDir, InitFilePath and whether that file opens
// for reading, the settings in force (TargetDir as the request's
// subdirectory extended it), the client's and server's software and, when
// the system tells it, its version; each value HTML-escaped. Sets
// dwHttpStatusCode to 200. Reads gSettings; the caller has loaded them.
void SendDumpPage(EXTENSION_CONTROL_BLOCK* ecb);
