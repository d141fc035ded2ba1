// Whole jobs through the filter: decoded output compared with the input pages.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <zlib.h>

#include <csignal>
#include <string>
#include <vector>

#include "filterjob.h"
#include "jobdecode.h"
#include "process.h"

namespace vltest {
namespace {

// Information line the filter writes to stderr when a job completes.
constexpr const char* kReady = "INFO: The printer is ready to print.\n";
// Sandbox paper raster and page size are kept equal, so each page matches the paper and is read as
// one page.
constexpr int kW = 5;
constexpr int kH = 4;

// Adds the weighted channels in the order green, blue, red and truncates rather than rounds the
// sum. Changing the order of the additions can change the last bit of the double, and so the
// truncated byte.
uint8_t Gray(uint8_t r, uint8_t g, uint8_t b) {
    double t = g * 0.59;
    t = b * 0.11 + t;
    t = r * 0.3 + t;
    return static_cast<uint8_t>(t);
}

// The page as the printer must receive it: gray or colour, turned for a back side.
std::vector<uint8_t> Expected(const Page& page, bool color, bool back) {
    std::vector<uint8_t> out;
    const int n = page.width * page.height;
    for (int i = 0; i < n; ++i) {
        // For a back side, output pixel i comes from input pixel n-1-i, which turns the page by
        // 180 degrees. On a 5x4 page, output pixel 0 is input pixel 19. rgb holds 3 bytes per
        // pixel.
        const uint8_t* px = &page.rgb[static_cast<size_t>(back ? n - 1 - i : i) * 3];
        if (color) {
            out.insert(out.end(), px, px + 3);
        } else {
            out.push_back(Gray(px[0], px[1], px[2]));
        }
    }
    return out;
}

// Checks every header field against the fixed values of this sandbox. The colour spaces are the
// PWG raster codes 18 (sGray) and 19 (sRGB), with one byte per colour and 600 dpi.
void ExpectPage(const vljob::DecodedPage& got, const Page& page, bool color, bool back, int index) {
    SCOPED_TRACE("output page " + std::to_string(index + 1));
    const vljob::PageHeader& h = got.header;
    EXPECT_EQ(h.mediaClass, "PwgRaster");
    EXPECT_EQ(h.mediaType, "auto");
    EXPECT_EQ(h.hwResolution[0], 600u);
    EXPECT_EQ(h.hwResolution[1], 600u);
    EXPECT_EQ(h.pageSize[0], 595u);  // A4 from the bundled PaperDimension
    EXPECT_EQ(h.pageSize[1], 842u);
    EXPECT_EQ(h.width, static_cast<uint32_t>(page.width));
    EXPECT_EQ(h.height, static_cast<uint32_t>(page.height));
    EXPECT_EQ(h.bitsPerColor, 8u);
    EXPECT_EQ(h.bitsPerPixel, color ? 24u : 8u);
    EXPECT_EQ(h.bytesPerLine, static_cast<uint32_t>(page.width * (color ? 3 : 1)));
    EXPECT_EQ(h.colorSpace, color ? 19u : 18u);
    EXPECT_EQ(h.numColors, color ? 3u : 1u);
    EXPECT_EQ(got.pixels, Expected(page, color, back));
}

// Points to a page that must outlive the ExpectJob call. back selects the turned pixel order.
struct Expect {
    const Page* page;
    bool back;
};

// The ASSERTs end the function when decoding throws or the page count differs, so the loop only
// indexes pages that exist. color applies to every page of the job.
void ExpectJob(const RunResult& r, const std::vector<Expect>& pages, bool color = true) {
    vljob::DecodedJob job;
    ASSERT_NO_THROW(job = vljob::DecodeJob(r.out));
    ASSERT_EQ(job.pages.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        ExpectPage(job.pages[i], *pages[i].page, color, pages[i].back, static_cast<int>(i));
    }
}

// Nothing of the run may stay behind: no spool file in /tmp, nothing in TMPDIR.
void ExpectNoLeftovers(const FilterSandbox& box, const RunResult& r) {
    // Spool files are looked up by the process id of the run.
    EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
}

// Seeds 1 to 3 give three different pages. kWhite is the page that VLSkipBlank treats as blank.
const Page kA = RandomPage(kW, kH, 1);
const Page kB = RandomPage(kW, kH, 2);
const Page kC = RandomPage(kW, kH, 3);
const Page kWhite = SolidPage(kW, kH, 255, 255, 255);

TEST(FilterJob, ColourPages) {
    FilterSandbox box(kW, kH);
    RunResult r = box.Run(Ppm(kA) + Ppm(kB));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kReady);
    ExpectJob(r, {{&kA, false}, {&kB, false}});
    ExpectNoLeftovers(box, r);
}

TEST(FilterJob, MonoPagesAreGray) {
    FilterSandbox box(kW, kH);
    box.SetSettings("VLMonoColor=Mono\n");
    Page grays = SolidPage(kW, kH, 23, 23, 23);  // 22.999999999999996 truncates to 22
    RunResult r = box.Run(Ppm(kA) + Ppm(grays));
    EXPECT_EQ(r.status, 0);
    ExpectJob(r, {{&kA, false}, {&grays, false}}, false);
    // Shows the truncation in Gray: the expected byte is 22, not 23.
    EXPECT_EQ(Expected(grays, false, false)[0], 22);
}

// Skipping blank pages in duplex drops whole sheets only: the blank back of a printed front
// stays, so page 3 still starts a sheet.
TEST(FilterJob, LongEdgeDuplexTurnsBackSidesAndSkipsBlankSheets) {
    // The input sheets are (A, white), (B, C) and (white, white). Only the last sheet is wholly
    // blank and dropped; each second page of a sheet is turned.
    FilterSandbox box(kW, kH);
    box.SetSettings("VLDuplex=DuplexNoTumble\nVLSkipBlank=ON\n");
    RunResult r = box.Run(Ppm(kA) + Ppm(kWhite) + Ppm(kB) + Ppm(kC) + Ppm(kWhite) + Ppm(kWhite));
    EXPECT_EQ(r.status, 0);
    ExpectJob(r, {{&kA, false}, {&kWhite, true}, {&kB, false}, {&kC, true}});
}

// With tumble duplex, back sides keep their pixel order.
TEST(FilterJob, ShortEdgeDuplexTurnsNothing) {
    FilterSandbox box(kW, kH);
    box.SetSettings("VLDuplex=DuplexTumble\n");
    RunResult r = box.Run(Ppm(kA) + Ppm(kB));
    ExpectJob(r, {{&kA, false}, {&kB, false}});
}

TEST(FilterJob, BlankPagesPrintedWhenSkippingIsOff) {
    FilterSandbox box(kW, kH);
    RunResult r = box.Run(Ppm(kWhite) + Ppm(kA));
    ExpectJob(r, {{&kWhite, false}, {&kA, false}});
}

// With every page skipped, the inflated stream is only the four-byte "RaS2" sync word. That is why
// the envelope is read directly instead of decoding pages.
TEST(FilterJob, AllPagesBlankLeavesOnlyTheSyncWord) {
    FilterSandbox box(kW, kH);
    box.SetSettings("VLSkipBlank=ON\n");
    RunResult r = box.Run(Ppm(kWhite) + Ppm(kWhite));
    EXPECT_EQ(r.status, 0);
    auto env = vljob::ReadEnvelope(r.out);
    EXPECT_EQ(vljob::InflateMember(env.body), "RaS2");
    ExpectNoLeftovers(box, r);
}

// Each page is repeated three times before the next one. Because duplex counts every copy, the
// back flag alternates across copies: A, A turned, A, B turned, B, B turned.
TEST(FilterJob, UncollatedCopiesComePageByPage) {
    FilterSandbox box(kW, kH);
    // Duplex shows that every copy counts as a printed page of its own.
    box.SetSettings("Collate=OFF\nCopies=3\nVLDuplex=DuplexNoTumble\n");
    RunResult r = box.Run(Ppm(kA) + Ppm(kB));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kReady);
    ExpectJob(r, {{&kA, false}, {&kA, true}, {&kA, false}, {&kB, true}, {&kB, false}, {&kB, true}});
    ExpectNoLeftovers(box, r);
}

// Collated copies are not repeated in the raster; each page appears once.
TEST(FilterJob, CollatedCopiesAreLeftToThePrinter) {
    FilterSandbox box(kW, kH);
    box.SetSettings("Collate=ON\nCopies=3\n");
    RunResult r = box.Run(Ppm(kA) + Ppm(kB));
    ExpectJob(r, {{&kA, false}, {&kB, false}});
}

// A fresh sandbox for each value. Both 0 and -4 give exactly one copy.
TEST(FilterJob, ZeroOrNegativeCopiesPrintOnce) {
    for (const char* copies : {"Copies=0\n", "Copies=-4\n"}) {
        FilterSandbox box(kW, kH);
        box.SetSettings(copies);
        RunResult r = box.Run(Ppm(kA));
        ExpectJob(r, {{&kA, false}});
    }
}

// The missing bytes print as paper, not as toner; the job is complete but reported damaged.
TEST(FilterJob, ShortLastPageIsFilledWithWhite) {
    // Removing 7 bytes cuts the last two pixels and one byte of the pixel before them. The
    // expected page sets those last 7 rgb bytes to 0xFF, so a partial pixel is white only in its
    // missing channels.
    FilterSandbox box(kW, kH);
    std::string cut = Ppm(kB);
    cut.resize(cut.size() - 7);
    RunResult r = box.Run(Ppm(kA) + cut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Page 2 ends early: the missing lines are printed white\n");
    Page filled = kB;
    std::fill(filled.rgb.end() - 7, filled.rgb.end(), 0xFF);
    ExpectJob(r, {{&kA, false}, {&filled, false}});
    ExpectNoLeftovers(box, r);
}

// The P5 header stops the job after B, and page C is never read. The two finished pages still make
// a complete job with status 0 and the information line.
TEST(FilterJob, BadHeaderAfterTwoPagesEndsTheJob) {
    FilterSandbox box(kW, kH);
    RunResult r = box.Run(Ppm(kA) + Ppm(kB) + "P5\n5 4\n255\n" + Ppm(kC));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("Error: error occurred at print phase !!\n") + kReady);
    ExpectJob(r, {{&kA, false}, {&kB, false}});
}

struct NoPageCase {
    const char* name;
    std::string input;
    std::string err;
};

class FilterNoPages : public ::testing::TestWithParam<NoPageCase> {};

TEST_P(FilterNoPages, NothingOnStdout) {
    FilterSandbox box(kW, kH);
    RunResult r = box.Run(GetParam().input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
    ExpectNoLeftovers(box, r);
}

// A P3 header on the first page fails like any other bad header and leaves stdout empty.
INSTANTIATE_TEST_SUITE_P(Cases, FilterNoPages,
                         ::testing::Values(NoPageCase{"Empty", "", "ERROR: No pages found!\n"},
                                           NoPageCase{"BadFirstHeader", "P3\n5 4\n255\n",
                                                      "Error: error occurred at print phase !!\n"
                                                      "ERROR: No pages found!\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The header alone starts the job, so the output is a complete envelope with status 0, but no page
// follows the sync word.
TEST(FilterJob, FirstPageWithoutPixelsStillEndsTheJob) {
    FilterSandbox box(kW, kH);
    RunResult r = box.Run("P6\n5 4\n255\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("ERROR:   Reading pixels failed\n") + kReady);
    auto env = vljob::ReadEnvelope(r.out);
    EXPECT_EQ(vljob::InflateMember(env.body), "RaS2");
    ExpectNoLeftovers(box, r);
}

// A later page without pixels adds nothing after page 1, and the job still ends with status 0.
TEST(FilterJob, LaterPageWithoutPixelsSendsNothing) {
    FilterSandbox box(kW, kH);
    RunResult r = box.Run(Ppm(kA) + "P6\n5 4\n255\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("ERROR:   Reading pixels failed\n") + kReady);
    ExpectJob(r, {{&kA, false}});
}

// Both uncollated copies of A are printed, while the empty page 2 adds no copy at all.
TEST(FilterJob, CopiesOfAPageWithoutPixelsSendNothing) {
    FilterSandbox box(kW, kH);
    box.SetSettings("Collate=OFF\nCopies=2\n");
    RunResult r = box.Run(Ppm(kA) + "P6\n5 4\n255\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("ERROR:   Reading pixels failed\n") + kReady);
    ExpectJob(r, {{&kA, false}, {&kA, false}});
    ExpectNoLeftovers(box, r);
}

// The member is exactly what zlib writes for the same stream in one call.
TEST(FilterJob, GzipMemberMatchesOneCallDeflate) {
    // 300x40 pages make the stream exceed 3 KiB, so it spans several input chunks.
    FilterSandbox box(300, 40);
    Page big = RandomPage(300, 40, 9);
    RunResult r = box.Run(Ppm(big) + Ppm(SolidPage(300, 40, 10, 20, 30)) + Ppm(big));
    auto env = vljob::ReadEnvelope(r.out);
    std::string stream = vljob::InflateMember(env.body);
    ASSERT_GT(stream.size(), 3 * 1024u) << "spans several input chunks and page files";

    z_stream z{};
    // windowBits 31 is 15 plus 16, which asks zlib for a gzip wrapper. deflateBound sizes the
    // buffer so that a single Z_FINISH call finishes the stream.
    ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string once(deflateBound(&z, stream.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(once.data());
    z.avail_out = static_cast<uInt>(once.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    once.resize(z.total_out);
    deflateEnd(&z);
    // The comparison is of the compressed bytes, not of the inflated stream.
    EXPECT_EQ(std::string(env.body), once);
}

// Page 2 lacks its last 10 bytes, so the filter blocks in ppoll while it waits for them. A SIGTERM
// at that point ends the job with status 0 and an empty stderr.
TEST(FilterCancel, SigtermDuringAPage) {
    FilterSandbox box(kW, kH);
    Child child(FilterBin(), {"-pi", box.paperInfoPath(), "-rc", box.rcPath()}, box.Options());
    std::string page2 = Ppm(kB);
    ASSERT_TRUE(child.Write(Ppm(kA) + page2.substr(0, page2.size() - 10)));
    ASSERT_TRUE(WaitForSyscall(child.pid(), SYS_ppoll)) << "the filter waits for pixels";
    child.Signal(SIGTERM);
    RunResult r = child.Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "no information line after a cancel";

    // Header, the zero bytes where the output stood, then the end of the stream (here the
    // whole member with the finished page 1) and the trailer.
    auto split = vljob::SplitPjl(r.out);
    // The first 5768 bytes of the body are zeros. Dropping them and joining header, remaining body
    // and trailer gives a job holding only page 1.
    ASSERT_GE(split.body.size(), 5768u);
    EXPECT_EQ(split.body.substr(0, 5768), std::string(5768, '\0'));
    std::string rest = std::string(split.header) + std::string(split.body.substr(5768)) +
                       std::string(split.trailer);
    ExpectJob(RunResult{0, 0, 0, rest, ""}, {{&kA, false}});
    ExpectNoLeftovers(box, r);
}

// Once page 1 is written and the filter is waiting for the next header, SIGTERM changes nothing:
// page 2 is still read and printed, and the information line follows.
TEST(FilterCancel, SigtermBetweenPagesIsIgnored) {
    FilterSandbox box(kW, kH);
    Child child(FilterBin(), {"-pi", box.paperInfoPath(), "-rc", box.rcPath()}, box.Options());
    ASSERT_TRUE(child.Write(Ppm(kA)));
    // Page 1 is done once its output is flushed; the next read is the wait for a header.
    child.PumpUntilStdout(1, 20000);
    ASSERT_FALSE(child.out().empty());
    ASSERT_TRUE(WaitForSyscall(child.pid(), SYS_read)) << "the filter waits for a header";
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.Write(Ppm(kB)));
    RunResult r = child.Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kReady);
    ExpectJob(r, {{&kA, false}, {&kB, false}});
}

// A SIGTERM before any page is read kills the process by the signal, and no output is written.
TEST(FilterCancel, SigtermBeforeTheFirstPageKills) {
    FilterSandbox box(kW, kH);
    Child child(FilterBin(), {"-pi", box.paperInfoPath(), "-rc", box.rcPath()}, box.Options());
    ASSERT_TRUE(WaitForSyscall(child.pid(), SYS_read));
    child.Signal(SIGTERM);
    RunResult r = child.Wait();
    EXPECT_EQ(r.termSignal, SIGTERM);
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vltest
