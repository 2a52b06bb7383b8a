#include "upload/file_part.h"

#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"
#include "records.h"
#include "settings/counter.h"
#include "text.h"
#include "upload/file_verdict.h"
#include "upload/first_store.h"
#include "upload/leftovers.h"

// The file name behind its last backslash, then behind its last slash.
static const char* StripDirectories(const char* fileName) {
    const char* name = fileName;
    const char* backslash = strrchr(name, '\\');
    if (backslash != nullptr) name = backslash + 1;
    const char* slash = strrchr(name, '/');
    if (slash != nullptr) name = slash + 1;
    return name;
}

// Forms TargetPath from TargetDir, the optional prefix and counter, and the
// file name. Returns 1, or 0 when the full path does not fit its 127
// characters (the cut text stays for the log and the redirect only).
static int FormTargetPath(const char* name, int32_t counter) {
    if (TextEqualsNoCase(gSettings.PrefixFiles, "no")) {
        return TextFormat(gUpload.TargetPath, sizeof gUpload.TargetPath, "%s\\%s", gSettings.TargetDir, name);
    }
    return TextFormat(gUpload.TargetPath, sizeof gUpload.TargetPath, "%s\\%s%d-%s", gSettings.TargetDir,
                      gSettings.Prefix, static_cast<int>(counter), name);
}

// The period and the characters of a short name's extension: Windows
// gives a name with a longer extension a short name whose extension is
// the first three.
#define SHORT_EXTENSION_LEN 4

// 1 when the extlen bytes of ext occur anywhere in list, ignoring the case
// of ASCII letters.
static int ListHoldsNoCase(const char* list, const char* ext, size_t extLen) {
    size_t listLen = strlen(list);
    for (size_t at = 0; at + extLen <= listLen; ++at) {
        size_t i = 0;
        while (i < extLen && TextFoldAscii(list[at + i]) == TextFoldAscii(ext[i])) ++i;
        if (i == extLen) return 1;
    }
    return 0;
}

// 1 when RejectExt refuses the extension of fileName as it stands, or with
// withShortForm also as the extension of its short name.
static int RejectsExtension(const char* fileName, int withShortForm) {
    const char* list = gSettings.RejectExt;
    if (TextEqualsNoCase(list, "none")) return 0;
    const char* ext = strrchr(fileName, '.');
    if (ext == nullptr) return 0;
    size_t extLen = strlen(ext);
    return ListHoldsNoCase(list, ext, extLen) ||
           (withShortForm && extLen > SHORT_EXTENSION_LEN && ListHoldsNoCase(list, ext, SHORT_EXTENSION_LEN));
}

// A longer extension is also tested as its short name's, so that
// evilextension.aspx, which Windows also names EVIL~D5I.ASP, meets the
// filter for .asp on every platform alike.
int IsExtensionRejected(const char* fileName) { return RejectsExtension(fileName, 1); }

// 0 when the short name the system gave the stored file at TargetPath
// passes the filter, or it has none; PART_REJECTED when its extension is
// refused (a name whose short form has characters replaced, x.a+p as
// X~1.A_P), PART_CREATE when it cannot be read, so that no file stays
// whose short name was never tested.
static int CheckStoredShortName(void) {
    char shortName[sizeof gUpload.TargetPath];  // the short name, or the long one where there is none
    int got = GetShortFileName(gUpload.TargetPath, shortName, sizeof shortName);
    if (got < 0) return PART_CREATE;
    return got > 0 && IsExtensionRejected(shortName) ? PART_REJECTED : 0;
}

// The length of the file behind the reader, or -1.
static int64_t SpoolLength(LineReader* spool) {
    if (FileSeek(spool->file, 0, SEEK_END) != 0) return -1;
    return FileTell(spool->file);
}

// Skips the part's headers, finds its closing boundary line and copies the
// data before it into target, which is empty. Returns 0 with *stored set,
// or PART_WRITE, PART_POSITION, PART_NO_BOUNDARY. The target holds only the
// part's data on 0, and everything after the headers on PART_POSITION and
// PART_NO_BOUNDARY, as a copy of the whole rest followed by a cut would
// leave it.
static int StoreFilePart(LineReader* spool, FILE* target, int64_t* stored) {
    const char* pattern = gUpload.BoundaryPattern;
    const char* boundary = strlen(pattern) >= 2 ? pattern + 2 : "";
    size_t boundaryLen = strlen(boundary);
    TextView line;

    while (ReadLine(spool, LINE_MAX_BYTES, &line)) {
        if (IsBlankLine(line)) break;
    }
    int64_t dataStart = LineReaderTell(spool);

    // The first line that begins with the boundary, found in the reader's
    // buffer without giving each line out; the reader then stands behind
    // that line, as ReadLine would leave it.
    int64_t boundaryAt = 0;
    int found = FindLineStartingWith(spool, LINE_MAX_BYTES, boundary, boundaryLen, &boundaryAt);
    if (found) ReadLine(spool, LINE_MAX_BYTES, &line);

    int64_t copyLen;
    if (found && boundaryAt - dataStart >= 2) {
        copyLen = boundaryAt - 2 - dataStart;
    } else {
        int64_t end = SpoolLength(spool);
        if (end < 0) return PART_POSITION;
        copyLen = end - dataStart;
    }
    // Data the reader still holds (a part of a small body) is written from
    // its buffer; the rest is copied from the spool file, by the kernel
    // where it can.
    const char* held = nullptr;
    if (LineReaderBuffered(spool, dataStart, static_cast<size_t>(copyLen), &held)) {
        if (!FileWrite(target, held, static_cast<size_t>(copyLen))) return PART_WRITE;
    } else if (FileCopyRange(spool->file, dataStart, target, copyLen) != copyLen) {
        return PART_WRITE;
    }
    if (!found) return PART_NO_BOUNDARY;
    if (boundaryAt - dataStart < 2) return PART_POSITION;

    LineReaderSeek(spool, dataStart + copyLen);
    *stored = copyLen;
    return 0;
}

// Capacity of the path of a store's temporary file: the directory of
// TargetPath and a temporary name.
#define STORE_PATH_SIZE (sizeof gUpload.TargetPath + STORE_FILE_NAME_SIZE)

// 1 when TargetPath names a file that the extension writes itself, as
// this system compares names: an upload must never become the activity
// log (whose lines would then be appended to the client's bytes), the
// spool file, the initialization file or the temporary file of a store
// (any name of their pattern, so that a sweep of leftovers never takes a
// visitor's file).
static int IsReservedTarget(void) {
    return IsSameFilePath(gUpload.TargetPath, gSettings.LogFile) ||
           IsSameFilePath(gUpload.TargetPath, gSettings.SpoolPath) ||
           IsSameFilePath(gUpload.TargetPath, gSettings.InitFilePath) || IsStoreFileName(gUpload.TargetPath);
}

// Names, filters and creates the target file, then stores the part's data.
// The data goes to a file that gets the target's name only once it is
// complete, so that a crash leaves the whole file or none; the file is
// closed on the one way out.
int ExtractFilePartFrom(EXTENSION_CONTROL_BLOCK* ecb, LineReader* spool, const char* fileName) {
    char temporary[STORE_PATH_SIZE];
    const char* name = StripDirectories(fileName);
    TextCopy(gUpload.RemoteFileName, name);
    int32_t counter = NextFileCounter();
    int fits = FormTargetPath(name, counter);

    if (RejectsExtension(name, 0)) return PART_REJECTED;
    // A name that is empty once its directories are stripped (an empty
    // file input, "/") names no file: refused before anything is written.
    if (!fits || name[0] == '\0') return PART_CREATE;
    // A name that Windows would alter (a trailing space or period) or open
    // as a device is refused on every platform, and before the existence
    // test, which on Windows would find the device or the altered name.
    if (!CheckCreateName(gUpload.TargetPath)) return PART_CREATE;
    // The short name's extension once the name is one Windows keeps as it
    // stands: a name it would alter stays refused as such.
    if (IsExtensionRejected(name)) return PART_REJECTED;
    if (IsReservedTarget()) return PART_EXISTS;
    if (FileOpensForReading(gUpload.TargetPath)) return PART_EXISTS;
    RemoveStoreLeftovers(gUpload.TargetPath);
    FILE* target = TakeStoreFile(gUpload.TargetPath, temporary, sizeof temporary);
    if (target == nullptr) return PART_CREATE;

    int64_t stored = 0;
    int result = StoreFilePart(spool, target, &stored);
    if (result == 0 && !FileFlush(target)) result = PART_WRITE;
    // The digest and the scanner's verdict, while the file has no name: an
    // infected file is never visible under its name, not even for a moment.
    if (result == 0) result = JudgeStoredFile(target, stored);
    if (result != 0) {
        FileDiscard(target, temporary);
        return result;
    }
    // Never over a file or link that appeared since the test.
    if (!FilePublish(target, gUpload.TargetPath, temporary)) return PART_CREATE;
    // The short name exists only once the file does; one that the filter
    // refuses takes the file away again at once.
    result = CheckStoredShortName();
    if (result != 0) {
        DeleteFileA(gUpload.TargetPath);
        return result;
    }
    TextFormat(gUpload.LocalFileSize, sizeof gUpload.LocalFileSize, "%lld", static_cast<long long>(stored));
    LogPublishedVerdict(ecb);
    return 0;
}

int ExtractFilePart(EXTENSION_CONTROL_BLOCK* ecb, FILE* spool, const char* fileName) {
    LineReader reader;
    int64_t at = FileTell(spool);
    if (at < 0) return PART_POSITION;
    if (!LineReaderOpen(&reader, spool, at)) return PART_POSITION;
    int result = ExtractFilePartFrom(ecb, &reader, fileName);
    FileSeek(spool, LineReaderTell(&reader), SEEK_SET);
    LineReaderClose(&reader);
    return result;
}
