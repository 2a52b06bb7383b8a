// Removing what stores that never ended (a crash) left in a directory.
#pragma once

// Removes from the directory of filePath (the Windows path of a file in
// it) the temporary files of stores that never ended and that no store
// holds now (RemoveStaleStoreFiles): at the first call for a directory
// after a start, and then at the first one after each further minute, so
// that a large directory is read once a minute at most and what a crash
// of another process or host left goes within a minute of uploads. No
// result: a directory that cannot be read is left for the store to fail
// on.
void RemoveStoreLeftovers(const char* filePath);

// For tests: forgets which directories were swept, as a new start does.
void ForgetStoreLeftoversForTesting(void);
