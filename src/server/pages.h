// The about and dump pages.
#pragma once

#include "isapi.h"

void SendAboutPage(EXTENSION_CONTROL_BLOCK* ecb);
void SendDumpPage(EXTENSION_CONTROL_BLOCK* ecb);
