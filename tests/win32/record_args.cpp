// Stands in for a virus scanner: appends its command line and each argument
// as the C runtime splits it, one per line, to the file named by
// BRIMLY_RECORD_FILE, then a line "end". Written whole and renamed into
// place, so a reader never sees half a record.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wintypes.h"

int main(int argc, char** argv) {
    const char* target = getenv("BRIMLY_RECORD_FILE");
    if (target == nullptr) return 2;
    std::string record = std::string("cmdline:") + GetCommandLineA() + "\n";
    for (int i = 1; i < argc; ++i) record += std::string("arg:") + argv[i] + "\n";
    record += "end\n";
    std::string temporary = std::string(target) + ".part";
    FILE* out = fopen(temporary.c_str(), "wb");
    if (out == nullptr) return 3;
    fwrite(record.data(), 1, record.size(), out);
    fclose(out);
    return MoveFileExA(temporary.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
