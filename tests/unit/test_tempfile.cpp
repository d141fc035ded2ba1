/*
 * Tests myTempFd, which creates a new file under $TMPDIR, or /tmp when it is unset, named after
 * the current time in hex, and tries again when the name is taken. SetUp points TMPDIR at a fresh
 * private directory, and TearDown restores TMPDIR and removes that directory. Script feeds fixed
 * times through the replacement gettimeofday, so the names and the number of attempts are
 * predictable. g_clock is shared by that replacement and the fixture, and TearDown resets it so
 * that unscripted tests get the real time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tempfile.h"

namespace {

// A scripted clock: the n-th call returns times[n] (the last entry once they run out).
struct FakeClock {
    // Off by default, so calls made before any Script, or after TearDown resets it, see the real
    // clock.
    bool active = false;
    std::vector<timeval> times;
    // Counts reads; the tests check it to learn how many names myTempFd tried, one clock read per
    // attempt.
    size_t calls = 0;
} g_clock;

}  // namespace

// myTempFd reads the time of day through this definition, which replaces the C library's in
// this test program; unscripted calls get the real time.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict /*tz*/) noexcept {
    if (!g_clock.active) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tv->tv_sec = ts.tv_sec;
        // gettimeofday reports microseconds, so the nanoseconds are divided by 1000: 1500000 ns
        // gives 1500 us.
        tv->tv_usec = ts.tv_nsec / 1000;
        return 0;
    }
    // Clamping to the last entry lets a one-entry script serve every call, as the 1000 identical
    // reads in GivesUpAfter1000Collisions need.
    const size_t i = std::min(g_clock.calls, g_clock.times.size() - 1);
    ++g_clock.calls;
    *tv = g_clock.times[i];
    return 0;
}

namespace {

namespace fs = std::filesystem;

class TempFd : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) {
            oldTmpdir_ = old;
        }
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer, which
        // std::string::data() gives.
        std::string templ = (fs::temp_directory_path() / "vltempXXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        g_clock = FakeClock{};
        if (oldTmpdir_) {
            setenv("TMPDIR", oldTmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        fs::remove_all(dir_);
    }
    static void Script(std::vector<timeval> times) {
        g_clock.active = true;
        g_clock.times = std::move(times);
        g_clock.calls = 0;
    }
    std::string dir_;

  private:
    std::optional<std::string> oldTmpdir_;
};

// A name is the seconds as at least 8 hex digits followed by the microseconds as 5: 999999 us is
// f423f, and 0x123456789 seconds keeps all 9 digits.
TEST_F(TempFd, CreatesAPrivateFileNamedAfterTheTime) {
    const struct {
        timeval now;
        const char* name;
    } cases[] = {{{1, 2}, "0000000100002"},
                 {{0x12345678, 999999}, "12345678f423f"},
                 {{0x123456789, 1}, "12345678900001"}};
    for (const auto& c : cases) {
        Script({c.now});
        char name[256];
        const int fd = myTempFd(name, sizeof name);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(std::string(name), dir_ + "/" + c.name);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        // Only the owner may read and write the new file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(write(fd, "ab", 2), 2);
        char back[2] = {};
        EXPECT_EQ(pread(fd, back, 2, 0), 2);
        EXPECT_EQ(std::string(back, 2), "ab");
        close(fd);
        EXPECT_TRUE(fs::exists(name));
    }
}

TEST_F(TempFd, CollisionRetriesWithTheNextTime) {
    const std::string taken = dir_ + "/1234567800042";
    const int other = open(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(write(other, "x", 1), 1);
    close(other);

    // The first three reads give 0x42 and clash with the file made above; the fourth gives 0x43,
    // so four clock reads are expected.
    Script({{0x12345678, 0x42}, {0x12345678, 0x42}, {0x12345678, 0x42}, {0x12345678, 0x43}});
    char name[256];
    const int fd = myTempFd(name, sizeof name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(g_clock.calls, 4u);
    EXPECT_EQ(std::string(name), dir_ + "/1234567800043");
    // The clashing file still holds its one byte, so it was neither truncated nor reused.
    EXPECT_EQ(fs::file_size(taken), 1u);
}

TEST_F(TempFd, GivesUpAfter1000Collisions) {
    const int other = open((dir_ + "/0000000700007").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(other, 0);
    close(other);
    Script({{7, 7}});
    char name[256];
    EXPECT_EQ(myTempFd(name, sizeof name), -1);
    EXPECT_EQ(g_clock.calls, 1000u);
}

TEST_F(TempFd, OtherFailuresEndAtOnce) {
    setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
    Script({{1, 1}});
    char name[256];
    EXPECT_EQ(myTempFd(name, sizeof name), -1);
    // A missing directory is not a clash: the first failure ends the call after one clock read.
    EXPECT_EQ(g_clock.calls, 1u);
}

TEST_F(TempFd, NameIsCutToTheBuffer) {
    Script({{0x12345678, 9}});
    // Room for the directory, the slash, five digits and the byte the limit keeps back.
    std::vector<char> name(dir_.size() + 1 + 5 + 2);
    const int fd = myTempFd(name.data(), name.size());
    ASSERT_GE(fd, 0);
    close(fd);
    // The 13-digit name 1234567800009 is cut to its first 5 digits, and the shortened name is the
    // file created.
    EXPECT_EQ(std::string(name.data()), dir_ + "/12345");
    EXPECT_TRUE(fs::exists(dir_ + "/12345"));
}

TEST_F(TempFd, TooSmallBufferIsRefused) {
    char name[1] = {'x'};
    EXPECT_EQ(myTempFd(name, 0), -1);
    EXPECT_EQ(myTempFd(name, 1), -1);
    // Sizes 0 and 1 return -1 before any file is made.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempFd, WithoutBufferUsesItsOwn) {
    const int fd = myTempFd(nullptr, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(TempFd, UnsetTmpdirMeansTmp) {
    unsetenv("TMPDIR");
    char name[256];
    const int fd = myTempFd(name, sizeof name);
    ASSERT_GE(fd, 0);
    close(fd);
    // At least 13 digits, since the seconds may need more than 8.
    EXPECT_TRUE(std::regex_match(name, std::regex("/tmp/[0-9a-f]{13,}")));
    // The file lies outside dir_, so TearDown would not remove it.
    EXPECT_EQ(unlink(name), 0);
}

TEST_F(TempFd, EmptyTmpdirMeansTheRootDirectory) {
    setenv("TMPDIR", "", 1);
    Script({{0x7ffffffe, 0x12345}});
    char name[256];
    const int fd = myTempFd(name, sizeof name);
    // The name is expected to be filled in even where the open fails, so it is checked before fd.
    EXPECT_EQ(std::string(name), "/7ffffffe12345");
    if (fd >= 0) {  // only where the root directory is writable
        close(fd);
        unlink(name);
    }
}

}  // namespace
