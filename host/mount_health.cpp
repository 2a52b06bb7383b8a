#include "mount_health.h"

UploadFault FaultOfUploadStatus(const std::string& status) {
    // The spool cannot be created (900: a missing TargetDir, no right to
    // write) or read back (930), no memory for the body (910), a write of
    // the disk failed (970: disk full, a size limit), the scanner cannot be
    // asked (979). None of them depends on the visitor's file: every upload
    // meets them until an operator acts.
    static const char* const kServer[] = {"900", "910", "930", "970", "979"};
    // No body (920) or a body the client cut short (935): the server was
    // not put to the test.
    static const char* const kUnknown[] = {"920", "935"};
    for (const char* s : kServer)
        if (status == s) return UploadFault::Server;
    for (const char* s : kUnknown)
        if (status == s) return UploadFault::Unknown;
    return UploadFault::None;
}

void MountHealth::Report(const std::string& status) {
    UploadFault fault = FaultOfUploadStatus(status);
    std::lock_guard<std::mutex> lock(mutex_);
    view_.lastStatus = status;
    if (fault == UploadFault::Server) ++view_.serverFailures;
    else if (fault == UploadFault::None) view_.serverFailures = 0;
    view_.failing = view_.serverFailures >= kWindow;
}

MountHealth::View MountHealth::Look() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_;
}
