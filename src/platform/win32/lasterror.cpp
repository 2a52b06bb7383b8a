// The last error of a failed server callback; the system's own calls set
// the last error themselves.
#include "platform/lasterror.h"

// The server sets the thread's last error when a callback fails.
DWORD GetServerCallError(void) { return GetLastError(); }
