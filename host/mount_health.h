// What each mount's recent uploads say of the server: a mount is failing
// while its last few uploads all failed for a reason of the server's own
// (its disk, its memory, its settings, its scanner), never for one of the
// visitor's file. /healthz reads it; the worker writes it after each
// upload, from the status the extension reports in lpszLogData.
#pragma once

#include <mutex>
#include <string>

// Whose fault an upload's status is.
enum class UploadFault {
    None,     // stored, or refused for the visitor's file or form: the server works
    Server,   // the server's disk, memory, settings or scanner
    Unknown,  // tells nothing of the server (no body, a body cut short)
};

// The status as the extension reports it ("200", "900", "1320").
UploadFault FaultOfUploadStatus(const std::string& status);

class MountHealth {
  public:
    // The uploads in a row that must all fail for the server's reason
    // before the mount is failing; the next upload that does not ends it.
    static constexpr unsigned kWindow = 3;

    struct View {
        bool failing = false;
        unsigned serverFailures = 0;  // in a row, up to now
        std::string lastStatus;       // the last upload's status, "" before the first
    };

    void Report(const std::string& status);
    View Look() const;

  private:
    mutable std::mutex mutex_;
    View view_;
};
