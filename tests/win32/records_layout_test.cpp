// The records the server and the extension share have the layout of the
// 32-bit ISAPI interface, and the system records the layout Windows gives
// them.
#include <cstddef>

#include <gtest/gtest.h>

#include "isapi.h"
#include "platform/sockets.h"
#include "platform/sysinfo.h"

namespace {

// Pairs the offset the compiler gives a member with the one the interface fixes; the name only
// labels a failure.
struct FieldRow {
    const char* name;
    size_t offset;
    size_t expected;
};

// The numbers in the tests below assume four-byte pointers, so a 64-bit build fails here as well,
// which explains the mismatches there.
TEST(RecordsLayout, PointersAndWordsAre32Bit) {
    EXPECT_EQ(sizeof(void*), 4u);
    EXPECT_EQ(sizeof(HCONN), 4u);
    EXPECT_EQ(sizeof(LPSTR), 4u);
    EXPECT_EQ(sizeof(DWORD), 4u);
    EXPECT_EQ(sizeof(BOOL), 4u);
}

// Members lie back to back, so one that changes size shifts all those after it. The log text is
// held in the record itself, not pointed to: 16 + 80 bytes puts lpszMethod at 96.
TEST(RecordsLayout, ExtensionControlBlock) {
    const FieldRow rows[] = {
        {"cbSize", offsetof(EXTENSION_CONTROL_BLOCK, cbSize), 0},
        {"dwVersion", offsetof(EXTENSION_CONTROL_BLOCK, dwVersion), 4},
        {"ConnID", offsetof(EXTENSION_CONTROL_BLOCK, ConnID), 8},
        {"dwHttpStatusCode", offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode), 12},
        {"lpszLogData", offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData), 16},
        {"lpszMethod", offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod), 96},
        {"lpszQueryString", offsetof(EXTENSION_CONTROL_BLOCK, lpszQueryString), 100},
        {"lpszPathInfo", offsetof(EXTENSION_CONTROL_BLOCK, lpszPathInfo), 104},
        {"lpszPathTranslated", offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated), 108},
        {"cbTotalBytes", offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes), 112},
        {"cbAvailable", offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable), 116},
        {"lpbData", offsetof(EXTENSION_CONTROL_BLOCK, lpbData), 120},
        {"lpszContentType", offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType), 124},
        {"GetServerVariable", offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable), 128},
        {"WriteClient", offsetof(EXTENSION_CONTROL_BLOCK, WriteClient), 132},
        {"ReadClient", offsetof(EXTENSION_CONTROL_BLOCK, ReadClient), 136},
        {"ServerSupportFunction", offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction), 140},
    };
    // EXPECT rather than ASSERT, so one run names every displaced member.
    for (const FieldRow& row : rows) EXPECT_EQ(row.offset, row.expected) << row.name;
    // The last pointer ends at 140 + 4; a member added after it would pass the offset checks and
    // show only here.
    EXPECT_EQ(sizeof(EXTENSION_CONTROL_BLOCK), 144u);
}

// The description is also an array in place: 4 + 256 = 260.
TEST(RecordsLayout, VersionInfo) {
    EXPECT_EQ(offsetof(HSE_VERSION_INFO, dwExtensionVersion), 0u);
    EXPECT_EQ(offsetof(HSE_VERSION_INFO, lpszExtensionDesc), 4u);
    EXPECT_EQ(sizeof(HSE_VERSION_INFO), 260u);
}

TEST(RecordsLayout, SystemRecords) {
    // The dump page hands GetVersionExA a record whose size field says 148.
    EXPECT_EQ(sizeof(OSVERSIONINFOA), 148u);
    // Windows Sockets 1.1 fills a 400-byte WSADATA on 32-bit Windows.
    EXPECT_EQ(sizeof(WSADATA), 400u);
    // Windows defines SOCKET as an unsigned integer of pointer width, not as an int.
    EXPECT_EQ(sizeof(SOCKET), 4u);
}

}  // namespace
