// The POSIX environment calls the tests use, for the Windows test programs
// (given to every test source by the Win32 build). Each sets the C
// runtime's copy of the environment and the system's, so getenv and
// GetEnvironmentVariableA agree.
#pragma once

#include <cstdlib>

int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
