// Storing file parts where the test needs what only POSIX systems offer:
// a symbolic link at the target, a file-size limit that cuts the copy.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "upload/file_part.h"
#include "upload/file_size_limit.h"
#include "upload/upload_fixture.h"

namespace {

struct FilePartPosixTest : UploadTest {};

TEST_F(FilePartPosixTest, LinkAtTargetIsNeverFollowed) {
    std::string outside = prefix.Host("outside.txt");
    ASSERT_EQ(symlink(outside.c_str(), Target("l.txt").c_str()), 0);
    EXPECT_EQ(Walk(MakeRequest(FileBody("l.txt", "data"))), PART_CREATE);
    EXPECT_FALSE(FileExists(outside));
}

TEST_F(FilePartPosixTest, ShortCopyIsAWriteErrorAndStoresNothing) {
    std::string data(64 * 1024, 'w');
    FakeSession session(MakeRequest(FileBody("big.bin", data)));
    BeginUpload();
    FILE* spool = SpoolRequestBody(session.ecb());
    ASSERT_NE(spool, nullptr);
    PartResult result = ReadMultipartFormUnderSizeLimit(spool);
    EXPECT_EQ(result, PART_WRITE);
    EXPECT_FALSE(FileExists(Target("big.bin")));
}

}  // namespace
