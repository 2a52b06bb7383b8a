// The line-driven walk over the spooled multipart body.
#pragma once

#include <cstdio>

#include "records.h"

PartResult ReadMultipartForm(FILE* spool);
