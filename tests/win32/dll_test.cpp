// brimly.dll through the system's loader, as IIS takes it: the two entry
// points found under their plain names and called with the WINAPI
// convention, answering as the extension linked into this program does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "isapi.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"

namespace {

// Each test loads the DLL anew and looks up its two entry points, then calls them through plain
// function pointers. Requests reach it through a fake server session, and the answers are compared
// with those of the copy linked into this program or with the files left under the test's prefix.
class DllTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Found beside this program, where the build puts both.
        dll = LoadLibraryA("brimly.dll");
        ASSERT_NE(dll, nullptr) << "LoadLibraryA: error " << GetLastError();
        // The step through void* keeps compilers from warning about a cast between unlike function
        // types.
        getVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(
            reinterpret_cast<void*>(GetProcAddress(dll, "GetExtensionVersion")));
        proc =
            reinterpret_cast<PFN_HTTPEXTENSIONPROC>(reinterpret_cast<void*>(GetProcAddress(dll, "HttpExtensionProc")));
        // A fatal failure here skips the test body, so no test calls a null pointer.
        ASSERT_NE(getVersion, nullptr);
        ASSERT_NE(proc, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, so dll may still be null. The library is unloaded
        // before the prefix member is destroyed.
        if (dll != nullptr) FreeLibrary(dll);
    }

    // Runs req through the DLL's HttpExtensionProc.
    FakeResponse RunThroughDll(const FakeRequest& req) {
        FakeSession session(req);
        DWORD r = proc(session.ecb());
        FakeResponse resp = session.response();
        // The session sees only the callbacks, so the entry point's own return value is added to
        // the copy here.
        resp.returned = r;
        return resp;
    }

    HMODULE dll = nullptr;
    PFN_GETEXTENSIONVERSION getVersion = nullptr;
    PFN_HTTPEXTENSIONPROC proc = nullptr;
    TestPrefix prefix;
};

TEST_F(DllTest, ExportsNoDecoratedNames) {
    // On 32-bit x86, WINAPI functions are decorated with the byte count of their arguments, 4 for
    // the one pointer each takes.
    EXPECT_EQ(GetProcAddress(dll, "_GetExtensionVersion@4"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "GetExtensionVersion@4"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "_HttpExtensionProc@4"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "HttpExtensionProc@4"), nullptr);
}

TEST_F(DllTest, VersionAsTheLinkedExtensionReportsIt) {
    HSE_VERSION_INFO fromDll, linked;
    // Different fill bytes keep a field that neither copy writes from comparing equal by chance.
    memset(&fromDll, 'Z', sizeof fromDll);
    memset(&linked, 'Y', sizeof linked);
    EXPECT_EQ(getVersion(&fromDll), TRUE);
    EXPECT_EQ(GetExtensionVersion(&linked), TRUE);
    EXPECT_EQ(fromDll.dwExtensionVersion, linked.dwExtensionVersion);
    // The major version is in the high word.
    EXPECT_EQ(fromDll.dwExtensionVersion >> 16, static_cast<DWORD>(HSE_VERSION_MAJOR));
    EXPECT_STREQ(fromDll.lpszExtensionDesc, linked.lpszExtensionDesc);
}

TEST_F(DllTest, PagesAsTheLinkedExtensionWritesThem) {
    // Written after SetUp loaded the DLL but before its first request.
    prefix.WriteIni("[Brimly]\nEnableDump=1\n");
    const char* paths[] = {"/about", "/dump", "/DUMP"};
    for (const char* path : paths) {
        FakeRequest req;
        req.pathInfo = path;
        FakeResponse fromDll = RunThroughDll(req);
        FakeResponse linked = RunRequest(req);
        EXPECT_EQ(fromDll.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS)) << path;
        EXPECT_EQ(fromDll.httpStatus, 200u) << path;
        EXPECT_FALSE(fromDll.written.empty()) << path;
        EXPECT_EQ(fromDll.written, linked.written) << path;
    }
}

TEST_F(DllTest, UploadStoresTheFileAndRedirects) {
    FakeRequest req;
    req.pathInfo = "/upload";
    req.body =
        "--AaB03x\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\docs\\report.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "line one\r\nline two\r\n"
        "--AaB03x--\r\n";
    FakeResponse r = RunThroughDll(req);
    EXPECT_EQ(r.returned, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    EXPECT_TRUE(r.redirected);
    // The line break before the closing boundary belongs to the delimiter, so 18 bytes are stored,
    // under the name without its client path.
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/report.txt")), "line one\r\nline two");
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/Dump.brm")));
}

}  // namespace
