// The outcome tests' fixture: an upload run with its redirect watched, to
// see what the log held when the redirect was asked for.
#pragma once

#include <string>

#include "upload/upload_fixture.h"

namespace {

// Whether the log held a line when the redirect was asked for.
std::string gLogHostPath;
std::string gLogAtRedirect;
bool gLogExistedAtRedirect = false;
BOOL(WINAPI* gRealSupport)(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) = nullptr;

BOOL WINAPI RecordingSupport(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD type) {
    gLogAtRedirect = ReadFileBytes(gLogHostPath);
    gLogExistedAtRedirect = FileExists(gLogHostPath);
    return gRealSupport(conn, request, buffer, size, type);
}

struct OutcomeTest : UploadTest {
    // Runs the upload with the redirect watched.
    FakeResponse WatchedUpload(const FakeRequest& req) {
        gLogHostPath = prefix.Host("drive_c/temp/brimly.log");
        FakeSession session(req);
        gRealSupport = session.ecb()->ServerSupportFunction;
        session.ecb()->ServerSupportFunction = RecordingSupport;
        ProcessUpload(session.ecb());
        CloseRequestFiles();
        DeleteFileA(gSettings.SpoolPath);
        return session.response();
    }
};

}  // namespace
