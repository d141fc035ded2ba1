// Jobs compressed with "-j N": the same raster stream as the single deflate stream, in one
// gzip member that gzip itself accepts; "-j 1" is the single stream byte for byte; a cancel
// ends such a job as it ends a single-stream one.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <csignal>
#include <string>
#include <vector>

#include "filterjob.h"
#include "jobdecode.h"
#include "process.h"

namespace vltest {
namespace {

// Pages large enough that a job spans several compression blocks.
constexpr int kW = 600;
constexpr int kH = 400;

const Page kA = RandomPage(kW, kH, 11);
const Page kB = RandomPage(kW, kH, 12);
const Page kWhite = SolidPage(kW, kH, 255, 255, 255);

struct JobCase {
    const char* name;
    int width;
    int height;
    const char* settings;
    std::string input;
};

std::vector<JobCase> JobCases() {
    const Page tiny = RandomPage(5, 4, 13);
    return {
        {"Colour", kW, kH, "", Ppm(kA) + Ppm(kB)},
        {"Mono", kW, kH, "VLMonoColor=Mono\n", Ppm(kA) + Ppm(kB)},
        {"LongEdgeDuplexSkipBlank", kW, kH, "VLDuplex=DuplexNoTumble\nVLSkipBlank=ON\n",
         Ppm(kA) + Ppm(kWhite) + Ppm(kB) + Ppm(kA)},
        {"UncollatedCopies", kW, kH, "Collate=OFF\nCopies=3\n", Ppm(kA) + Ppm(kB)},
        {"AllBlankSkipped", kW, kH, "VLSkipBlank=ON\n", Ppm(kWhite) + Ppm(kWhite)},
        {"TinyPages", 5, 4, "", Ppm(tiny) + Ppm(tiny) + Ppm(tiny)},
        {"FirstPageWithoutPixels", 5, 4, "", "P6\n5 4\n255\n"},
    };
}

bool GzipAccepts(std::string_view member) {
    RunOptions opt;
    opt.stdinData = std::string(member);
    const RunResult r = Run("/usr/bin/gzip", {"-t"}, opt);
    EXPECT_EQ(r.err, "");
    return r.status == 0;
}

class ThreadedJob : public ::testing::TestWithParam<JobCase> {};

TEST_P(ThreadedJob, DecodesToTheSingleStreamsRaster) {
    const JobCase& c = GetParam();
    FilterSandbox box(c.width, c.height);
    box.SetSettings(c.settings);
    const RunResult single = box.Run(c.input);
    ASSERT_EQ(single.status, 0) << single.err;
    const vljob::PjlSplit want = vljob::SplitPjl(single.out);
    const std::string stream = vljob::InflateMember(want.body);

    std::string parallel;  // every -j of 2 or more gives the same bytes
    for (int threads = 1; threads <= 4; ++threads) {
        SCOPED_TRACE("-j " + std::to_string(threads));
        const RunResult r = box.RunWithArgs({"-j", std::to_string(threads)}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, single.err);
        EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
        if (threads == 1) {
            EXPECT_TRUE(r.out == single.out) << "-j 1 is the single stream";
            continue;
        }
        vljob::PjlSplit got;
        ASSERT_NO_THROW(got = vljob::SplitPjl(r.out));
        EXPECT_EQ(got.header, want.header);
        EXPECT_EQ(got.trailer, want.trailer);
        std::string decoded;
        ASSERT_NO_THROW(decoded = vljob::InflateMember(got.body));
        EXPECT_TRUE(decoded == stream) << decoded.size() << " bytes instead of " << stream.size();
        EXPECT_NO_THROW(vljob::DecodePwgStream(decoded));
        EXPECT_TRUE(GzipAccepts(got.body));
        if (parallel.empty()) {
            parallel = r.out;
        } else {
            EXPECT_TRUE(r.out == parallel) << "the output depends on the number of workers";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ThreadedJob, ::testing::ValuesIn(JobCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM in page 3 of a -j 2 job, while page 1's blocks may still be compressing: the output
// so far, the zero bytes, then the rest of the member (pages 1 and 2) and the same trailer.
TEST(ThreadedCancel, SigtermDuringAPage) {
    const int w = 1000;
    const int h = 800;
    FilterSandbox box(w, h);
    const Page p1 = RandomPage(w, h, 21);
    const Page p2 = RandomPage(w, h, 22);
    const std::string p3 = Ppm(RandomPage(w, h, 23));

    const RunResult single = box.Run(Ppm(p1) + Ppm(p2));
    ASSERT_EQ(single.status, 0);
    const vljob::PjlSplit want = vljob::SplitPjl(single.out);

    Child child(FilterBin(), box.Args({"-j", "2"}), box.Options());
    ASSERT_TRUE(child.Write(Ppm(p1) + Ppm(p2) + p3.substr(0, p3.size() / 2)));
    ASSERT_TRUE(WaitForSyscall(child.pid(), SYS_ppoll)) << "the filter waits for pixels";
    child.Signal(SIGTERM);
    const RunResult r = child.Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "no information line after a cancel";
    EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});

    const vljob::PjlSplit split = vljob::SplitPjl(r.out);
    EXPECT_EQ(split.header, want.header);
    EXPECT_EQ(split.trailer, want.trailer);
    // While the job runs the member leaves in whole 1024-byte blocks, so the zero bytes start
    // at a multiple of 1024.
    const std::string zeros(5768, '\0');
    size_t at = 0;
    while (at + zeros.size() <= split.body.size() && split.body.substr(at, zeros.size()) != zeros) {
        at += 1024;
    }
    ASSERT_LE(at + zeros.size(), split.body.size()) << "no zero bytes at a block boundary";
    const std::string member =
        std::string(split.body.substr(0, at)) + std::string(split.body.substr(at + zeros.size()));
    std::string decoded;
    ASSERT_NO_THROW(decoded = vljob::InflateMember(member));
    EXPECT_TRUE(decoded == vljob::InflateMember(want.body)) << "pages 1 and 2, whole";
    EXPECT_TRUE(GzipAccepts(member));
}

}  // namespace
}  // namespace vltest
