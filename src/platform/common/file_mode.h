// The mode texts FileOpen takes, read once for both platforms; each maps
// the parsed mode to its own open flags.
#pragma once

// An fopen-style mode within FileOpen's contract.
struct FileMode {
    char kind;      // 'r', 'w' or 'a'
    int plus;       // 1 for "+": reading and writing
    int exclusive;  // 1 for "x" (only with 'w'): a create that refuses an existing file
    int binary;     // 1 for "b"; "t" or neither means text mode
};

// Parses mode. Returns 1 with *out filled, or 0 for a mode outside the contract.
int ParseFileMode(const char* mode, FileMode* out);
