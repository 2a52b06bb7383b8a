// The file of an upload's first stored file part, made before the body's.
#pragma once

#include <cstddef>
#include <cstdio>

// Makes, in the request's target directory (TargetDir with its
// subdirectory), the file that the first file part stored there will be
// written into, where the file system offers files without any name
// (FileCreateNameless; elsewhere, as on Windows, nothing is made), and
// holds it until TakeStoreFile hands it over or DropFirstStore drops it.
// Called once the spool file is held and before the body's file is made.
// No result: when it cannot be made (or the directory's path leaves no
// room for a name), the part makes its own and meets any failure there.
void PrepareFirstStore(void);

// The file that FilePublish will name path, as FileCreateUnnamed gives it
// (its temporary name into temporary, temporarySize bytes): the one that
// PrepareFirstStore made, when path lies in its directory (its temporary
// name empty), else a new one. NULL on failure, with the last error set.
FILE* TakeStoreFile(const char* path, char* temporary, size_t temporarySize);

// Discards the file that PrepareFirstStore made when no file part took
// it; nothing of it stays. Called at the end of every request.
void DropFirstStore(void);
