// Error messages of VlError and the two debug entry points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <ostream>
#include <string>

#include "casename.h"
#include "debugtool.h"
#include "process.h"
#include "vlerror.h"

namespace {

// ---------------------------------------------------------------- VlError

struct ErrorCase {
    int code;
    const char* text;     // null: no text
    const char* message;  // exactly what reaches stderr
};

// Listings show code and text, not byte dumps.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << "code " << c.code << " text " << (c.text != nullptr ? c.text : "(null)");
}

class VlErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(VlErrorTest, WritesTheMessageAndReturnsTheCode) {
    const ErrorCase& c = GetParam();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = VlError(c.code, c.text);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(
    WithText, VlErrorTest,
    testing::Values(ErrorCase{1, "/tmp/x/rc", "Error: /tmp/x/rc :cannot open file !!\n"},
                    ErrorCase{2, "-zz", "Error: -zz :invalid option !!\n"},
                    ErrorCase{3, "ignored", "Error: exception handling !!\n"},
                    ErrorCase{4, "ignored", "Error: section not found !!\n"},
                    ErrorCase{5, "ignored", "Error: invalid printer name at rc-file !!\n"},
                    ErrorCase{6, "paperinfo",
                              "Error: paperinfo :invalid format found in paperinf !!\n"},
                    ErrorCase{7, "A4", "Error: A4: paper info not found in paperinf !!\n"},
                    ErrorCase{8, "VLC9", "Error: VLC9: this model is not supported !!\n"},
                    ErrorCase{9, "ignored", "Error: memory allocation failed !!\n"},
                    ErrorCase{10, "ignored", "Error: error occurred at print phase !!\n"},
                    ErrorCase{11, "-md Thin", "Error: -md Thin :prohibited item is selected !!\n"},
                    ErrorCase{12, "-brit 99", "Error: -brit 99 :out of setting range !!\n"},
                    // The text is inserted as it is, never read as a format.
                    ErrorCase{1, "%s%n%d", "Error: %s%n%d :cannot open file !!\n"},
                    ErrorCase{2, "", "Error:  :invalid option !!\n"}, ErrorCase{0, "text", ""},
                    ErrorCase{13, "text", ""}, ErrorCase{14, "text", ""}, ErrorCase{-1, "text", ""},
                    ErrorCase{100, "text", ""}, ErrorCase{-2147483647 - 1, "text", ""},
                    ErrorCase{2147483647, "text", ""}),
    vltest::PrintedCaseName());

INSTANTIATE_TEST_SUITE_P(
    WithoutText, VlErrorTest,
    testing::Values(ErrorCase{1, nullptr, "Error: cannot open file !!\n"},
                    ErrorCase{2, nullptr, "Error: invalid option !!\n"},
                    ErrorCase{3, nullptr, "Error: exception handling !!\n"},
                    ErrorCase{4, nullptr, "Error: section not found !!\n"},
                    ErrorCase{5, nullptr, "Error: invalid printer name at rc-file !!\n"},
                    // Codes 6 to 8 are always given a text; without one the text is empty.
                    ErrorCase{6, nullptr, "Error:  :invalid format found in paperinf !!\n"},
                    ErrorCase{7, nullptr, "Error: : paper info not found in paperinf !!\n"},
                    ErrorCase{8, nullptr, "Error: : this model is not supported !!\n"},
                    ErrorCase{9, nullptr, "Error: memory allocation failed !!\n"},
                    ErrorCase{10, nullptr, "Error: error occurred at print phase !!\n"},
                    ErrorCase{11, nullptr, "Error: prohibited item is selected !!\n"},
                    ErrorCase{12, nullptr, "Error: out of setting range !!\n"},
                    ErrorCase{0, nullptr, ""}, ErrorCase{13, nullptr, ""},
                    ErrorCase{14, nullptr, ""}, ErrorCase{-1, nullptr, ""}),
    vltest::PrintedCaseName());

// ---------------------------------------------------------------- Debug_printf

off_t LogSize() {
    struct stat st {};
    return stat(kDebugLogPath, &st) == 0 ? st.st_size : 0;
}

std::string LogFrom(off_t offset) {
    const std::string all = vltest::ReadFile(kDebugLogPath);
    return offset <= static_cast<off_t>(all.size()) ? all.substr(offset) : all;
}

// The child's exit status tells the parent what went wrong inside it.
[[noreturn]] void TwoMessagesInTheChild(const std::string& marker) {
    const int n1 = Debug_printf("first %s %d|", marker.c_str(), 1);
    // Complete in the log before the call returns.
    const bool first =
        vltest::ReadFile(kDebugLogPath).find("first " + marker + " 1|") != std::string::npos;
    const int n2 = Debug_printf("second %s|", marker.c_str());
    const int expected1 = static_cast<int>(("first " + marker + " 1|").size());
    const int expected2 = static_cast<int>(("second " + marker + "|").size());
    if (n1 != expected1)
        std::_Exit(2);
    if (n2 != expected2)
        std::_Exit(3);
    if (!first)
        std::_Exit(4);
    std::_Exit(0);
}

TEST(DebugPrintfDeathTest, AppendsEachMessageInCallOrder) {
    // A forked child without exec keeps the marker made here.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string marker =
        "vlerror-test-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
    const off_t before = LogSize();
    EXPECT_EXIT(TwoMessagesInTheChild(marker), testing::ExitedWithCode(0), "");
    const std::string log = LogFrom(before);
    // Exactly the formatted text: no stamp, no added line feed.
    const std::string want = "first " + marker + " 1|second " + marker + "|";
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST(DebugPrintfDeathTest, LogIsNotReadableByOthers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Debug_printf("%s", "");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    struct stat st {};
    ASSERT_EQ(lstat(kDebugLogPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Created with mode 0600 where this process made it; an older file keeps its mode.
    if (st.st_uid == geteuid()) {
        EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << st.st_mode;
    }
}

// Nothing may go to stdout, which carries the printer job in the filter: it goes nowhere here.
void SilenceStdout() {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
}

rlimit g_savedFileLimit{};

void RestoreFileLimit() {
    setrlimit(RLIMIT_NOFILE, &g_savedFileLimit);
}

[[noreturn]] void OpenFailsInTheChild() {
    SilenceStdout();
    // No descriptor can be opened: the log open is refused, the streams already open work.
    // The exit handlers that run after the failure (sanitizer checks among them) get the
    // descriptors back first.
    getrlimit(RLIMIT_NOFILE, &g_savedFileLimit);
    std::atexit(RestoreFileLimit);
    rlimit lim = g_savedFileLimit;
    lim.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &lim);
    Debug_printf("never written %d\n", 1);
    std::_Exit(99);
}

TEST(DebugPrintfDeathTest, OpenFailureEndsTheProcessWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenFailsInTheChild(), testing::ExitedWithCode(1),
                "^\n!!! log file open error\\.!!! \\[/tmp/vl_lprng_debuglog\\.txt\\]\n$");
}

[[noreturn]] void WriteFailsInTheChild() {
    SilenceStdout();
    // A wide character the C locale cannot encode makes the formatted write fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0x100), 0};
    Debug_printf("%ls", bad);
    std::_Exit(99);
}

TEST(DebugPrintfDeathTest, WriteFailureEndsTheProcessWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WriteFailsInTheChild(), testing::ExitedWithCode(1),
                "^\n!!! log file write error\\.!!! \\[/tmp/vl_lprng_debuglog\\.txt\\]\n$");
}

// ---------------------------------------------------------------- Debug_dummy

TEST(DebugDummy, WritesNothingAndReturnsZero) {
    const size_t fds = vltest::ListDir("/proc/self/fd").size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Debug_dummy("plain\n"), 0);
    EXPECT_EQ(Debug_dummy("%d %s\n", 5, "x"), 0);
    // Never read as a format: these would crash or write through a bad pointer if it were.
    EXPECT_EQ(Debug_dummy("%s %s %n %n"), 0);
    EXPECT_EQ(Debug_dummy(""), 0);
    EXPECT_EQ(Debug_dummy(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // No log handle was opened.
    EXPECT_EQ(vltest::ListDir("/proc/self/fd").size(), fds);
}

[[noreturn]] void DummyWithoutDescriptors() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::_Exit(Debug_dummy("%s\n", "x") == 0 ? 0 : 2);
}

TEST(DebugDummyDeathTest, NeedsNoFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DummyWithoutDescriptors(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
