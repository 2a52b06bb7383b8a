// The upload branch of a request and its outcome.
#pragma once

#include "isapi.h"
#include "records.h"

// Starts the upload, spools the body, walks it and reports the outcome.
void ProcessUpload(EXTENSION_CONTROL_BLOCK* ecb);

// Reports the walk's result. PART_END: logs "200", runs the virus scan and
// the advise mail (each logs its line unless it is off), then redirects to
// Ok. Any other result: redirects to its status's URL, then logs it.
void ReportUploadOutcome(EXTENSION_CONTROL_BLOCK* ecb, PartResult result);
