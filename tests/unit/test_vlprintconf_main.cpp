// The settings tool's entry, called in process where no exec can give it an empty argv.
#include <gtest/gtest.h>

#include "vlprintconf.h"

namespace {

// Linux hands an empty argument vector to a program as a single empty name, so this
// branch is only reachable in process.
TEST(VlPrintConfMain, EmptyArgumentVectorIsAnInvalidOption) {
    char* argv[] = {nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = VlPrintConfMain(0, argv);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "Error: invalid option !!\n");
    EXPECT_EQ(out, "");
}

}  // namespace
