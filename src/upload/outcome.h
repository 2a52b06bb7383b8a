// The upload branch of a request and its outcome.
#pragma once

#include "isapi.h"
#include "records.h"

void ProcessUpload(EXTENSION_CONTROL_BLOCK* ecb);
void ReportUploadOutcome(EXTENSION_CONTROL_BLOCK* ecb, PartResult result);
