// The last error of a failed server callback; the system's own calls set
// the last error themselves.
#include "platform/lasterror.h"

DWORD GetServerCallError(void) { return GetLastError(); }
