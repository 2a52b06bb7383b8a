#include "upload/leftovers.h"

#include <cstdint>
#include <cstring>

#include "platform/clock.h"
#include "platform/common/windows_path.h"
#include "platform/files.h"
#include "records.h"
#include "text.h"

// Directories swept lately: as many as a few target subdirectories in
// turn need; when full the oldest is forgotten, which costs one more sweep
// of it, never a missed leftover.
#define SWEPT_DIRECTORIES 16
#define SWEPT_DIRECTORY_SIZE (sizeof gUpload.TargetPath)  // the directory of a TargetPath, or of SpoolPath
#define SWEEP_INTERVAL_SECONDS 60                         // a directory is read again after this long

struct SweptDirectory {
    char path[SWEPT_DIRECTORY_SIZE];  // empty: a free slot
    int64_t at;                       // calendar seconds of its sweep
};

static SweptDirectory gSwept[SWEPT_DIRECTORIES];
static int gSweptNext = 0;  // the slot the next directory takes

// Runs under the request lock, as every upload does: the table needs no
// lock of its own.
void RemoveStoreLeftovers(const char* filePath) {
    char directory[SWEPT_DIRECTORY_SIZE];
    if (filePath == nullptr) return;
    size_t dirLen = static_cast<size_t>(WindowsFileName(filePath).ptr - filePath);
    // The directory as the file calls take it: without its last separator,
    // unless that is all there is (a root).
    if (dirLen > 1 && IsPathSeparator(filePath[dirLen - 1]) && filePath[dirLen - 2] != ':') --dirLen;
    if (dirLen == 0 || !TextCopyBytes(directory, sizeof directory, filePath, dirLen)) return;
    const int64_t now = GetCalendarSeconds();
    SweptDirectory* slot = nullptr;
    for (SweptDirectory& swept : gSwept) {
        if (strcmp(swept.path, directory) == 0) slot = &swept;
    }
    // A clock set back counts as a minute gone.
    if (slot != nullptr && now >= slot->at && now - slot->at < SWEEP_INTERVAL_SECONDS) return;
    if (slot == nullptr) {
        slot = &gSwept[gSweptNext];
        gSweptNext = (gSweptNext + 1) % SWEPT_DIRECTORIES;
        TextCopy(slot->path, sizeof slot->path, directory);
    }
    slot->at = now;
    RemoveStaleStoreFiles(directory);
}

void ForgetStoreLeftoversForTesting(void) {
    memset(gSwept, 0, sizeof gSwept);
    gSweptNext = 0;
}
