#include "upload/first_store.h"

#include <cstring>

#include "platform/common/windows_path.h"
#include "platform/files.h"
#include "records.h"
#include "text.h"

// Why the first part's file is made before the body's: ext4 without a
// journal passes over every inode freed within the last minute when it
// gives one out, and when nothing else is free it takes the last of them,
// after looking at each. In a target directory that was just emptied of
// thousands of files, a new file made after the body's then cost 100 to
// 300 microseconds; the body's file and the spool file, deleted at the end
// of every request, free the inodes that the next request's files take at
// once. Made first, the stored file takes one of those, and the body's
// file, which goes at the end of the request, takes the one passed over.

// A name that only places the file in the directory: FileCreateNameless
// takes the directory of its path and names nothing.
#define PLACE_NAME "upload"

#define STORE_DIR_SIZE (sizeof gUpload.TargetPath)  // the directory of a TargetPath and its separator

static FILE* gFirstStore = nullptr;          // made ahead, not yet taken
static char gFirstStoreDir[STORE_DIR_SIZE];  // its directory, with the separator, as TargetPath begins

void PrepareFirstStore(void) {
    char place[sizeof gUpload.TargetPath];
    DropFirstStore();
    if (!TextFormat(gFirstStoreDir, sizeof gFirstStoreDir, "%s\\", gSettings.TargetDir) ||
        !TextFormat(place, sizeof place, "%s%s", gFirstStoreDir, PLACE_NAME)) {
        gFirstStoreDir[0] = '\0';
        return;
    }
    // Only a file without any name: one with a temporary name would be
    // a create and a delete more for every request where it helps nothing.
    gFirstStore = FileCreateNameless(place);
    if (gFirstStore == nullptr) gFirstStoreDir[0] = '\0';
}

FILE* TakeStoreFile(const char* path, char* temporary, size_t temporarySize) {
    const size_t dirLen = strlen(gFirstStoreDir);
    if (gFirstStore != nullptr && path != nullptr && strncmp(path, gFirstStoreDir, dirLen) == 0 &&
        WindowsFileName(path).ptr == path + dirLen && TextCopy(temporary, temporarySize, "")) {
        FILE* file = gFirstStore;
        gFirstStore = nullptr;
        gFirstStoreDir[0] = '\0';
        return file;
    }
    return FileCreateUnnamed(path, temporary, temporarySize);
}

void DropFirstStore(void) {
    if (gFirstStore != nullptr) FileDiscard(gFirstStore, "");
    gFirstStore = nullptr;
    gFirstStoreDir[0] = '\0';
}
