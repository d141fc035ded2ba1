// The CUPS side in process: option mapping (PPD choices and IPP attributes), the generated PPD,
// page placement on the canvas, the copies decision, the advice on failures, the page raster
// check and the text values of the job.
#include <cups/ppd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "advice.h"
#include "canvas.h"
#include "catalogue.h"
#include "copies.h"
#include "model.h"
#include "options.h"
#include "pjltext.h"
#include "ppdgen.h"
#include "process.h"
#include "rasterformat.h"

// The tests read the generated PPD the way the filter does, through libcups's PPD functions.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vltest {
namespace {

using vldriver::JobRequest;
using vldriver::JobSetup;

// Returns the first match in list order. "(unset)" marks an absent key, the same convention the
// mapping cases use.
std::string Lookup(const std::vector<std::pair<std::string, std::string>>& list,
                   const std::string& key) {
    for (const auto& [k, v] : list) {
        if (k == key) {
            return v;
        }
    }
    return "(unset)";
}

// ---- option mapping ----

struct MappingCase {
    const char* name;
    const char* keyword;
    const char* choice;
    const char* target;    // rc key or variable
    const char* expected;  // its value, "(unset)" when the choice leaves it out
};

// Makes gtest print a failing case as its name instead of raw bytes.
void PrintTo(const MappingCase& c, std::ostream* os) {
    *os << c.name;
}

// gtest uses this as the instance's name suffix, so every name must be unique and made only of
// letters, digits and underscores.
std::string MappingName(const ::testing::TestParamInfo<MappingCase>& info) {
    return info.param.name;
}

class OptionMappingTest : public ::testing::TestWithParam<MappingCase> {};

// The target is looked up in the rc settings first and then in the environment; a key found in
// neither gives "(unset)". An empty ignored list shows that the choice was accepted.
TEST_P(OptionMappingTest, ChoiceReachesItsSetting) {
    const MappingCase& c = GetParam();
    JobRequest request;
    request.marked[c.keyword] = c.choice;
    const JobSetup setup = vldriver::MapJob(request);
    EXPECT_TRUE(setup.ignored.empty());
    const std::string rc = Lookup(setup.rc, c.target);
    const std::string env = Lookup(setup.env, c.target);
    EXPECT_EQ(rc != "(unset)" ? rc : env, c.expected);
}

// Some choices arrive under another name or value: ColorModel RGB becomes VLMonoColor Auto, Gray
// becomes Mono, OutputBin Upper becomes OUTPUTTRAY OFF and Auto becomes ON. PrinterDefault and
// VLSpecialRed None set nothing at all.
const MappingCase kMappingCases[] = {
    {"PageSize", "PageSize", "Letter", "PageSize", "Letter"},
    {"InputSlot", "InputSlot", "Manual", "InputSlot", "Manual"},
    {"MediaType", "MediaType", "Recycled", "MediaType", "Recycled"},
    {"DuplexLongEdge", "Duplex", "DuplexNoTumble", "VLDuplex", "DuplexNoTumble"},
    {"DuplexShortEdge", "Duplex", "DuplexTumble", "VLDuplex", "DuplexTumble"},
    {"DuplexOff", "Duplex", "None", "VLDuplex", "None"},
    {"ColourAuto", "ColorModel", "RGB", "VLMonoColor", "Auto"},
    {"ColourFull", "ColorModel", "FullColor", "VLMonoColor", "FullColor"},
    {"Grayscale", "ColorModel", "Gray", "VLMonoColor", "Mono"},
    {"OutputBinUpper", "OutputBin", "Upper", "OUTPUTTRAY", "OFF"},
    {"OutputBinAuto", "OutputBin", "Auto", "OUTPUTTRAY", "ON"},
    {"OutputBinDefault", "OutputBin", "PrinterDefault", "OUTPUTTRAY", "(unset)"},
    {"Resolution", "VLResolution", "Normal", "VLResolution", "Normal"},
    {"TonerSave", "TonerSaveMode", "ON", "TonerSaveMode", "ON"},
    {"ImproveOutput", "VLImproveOutput", "VLFixIntensity", "VLImproveOutput", "VLFixIntensity"},
    {"ColorMatching", "VLColorMatching", "None", "VLColorMatching", "None"},
    {"ImproveGray", "VLGray", "ON", "VLGray", "ON"},
    {"EnhanceBlack", "VLEnhanceBlkPrt", "ON", "VLEnhanceBlkPrt", "ON"},
    {"Brightness", "Brightness", "-20", "Brightness", "-20"},
    {"Contrast", "Contrast", "7", "Contrast", "7"},
    {"RedKey", "RedKey", "-1", "RedKey", "-1"},
    {"GreenKey", "GreenKey", "20", "GreenKey", "20"},
    {"BlueKey", "BlueKey", "3", "BlueKey", "3"},
    {"SpecialRed", "VLSpecialRed", "168", "VLREDVAL", "168"},
    {"SpecialRedOff", "VLSpecialRed", "None", "VLREDVAL", "(unset)"},
    {"SkipBlank", "VLSkipBlank", "ON", "VLSkipBlank", "ON"},
};

// Each case becomes its own test, for example
// Choices/OptionMappingTest.ChoiceReachesItsSetting/PageSize.
INSTANTIATE_TEST_SUITE_P(Choices, OptionMappingTest, ::testing::ValuesIn(kMappingCases),
                         MappingName);

TEST(OptionMapping, ValuesOutsideThePpdChoicesAreIgnoredNotCopied) {
    // Each value falls outside the choices offered: a media type carrying a newline and PJL text,
    // a brightness that is not a number, a special red value other than 168, and a colour model
    // that is not offered.
    JobRequest request;
    request.marked = {{"MediaType", "Thick\n@PJL SET X=1"},
                      {"Brightness", "5x"},
                      {"VLSpecialRed", "169"},
                      {"ColorModel", "CMYK"}};
    const JobSetup setup = vldriver::MapJob(request);
    EXPECT_EQ(setup.ignored.size(), 4u);
    const std::string rc = vldriver::RcFileText("VLC3500", setup);
    // With all four values ignored, the rc text holds only the section header and the default copy
    // settings.
    EXPECT_EQ(rc, "[VLC3500]\nCopies=1\nCollate=OFF\n");
    EXPECT_EQ(Lookup(setup.env, "VLREDVAL"), "(unset)");
}

// The rendered paper Legal beats the marked A4, and a gray raster forces Mono even though RGB was
// marked. User, title and password travel through the environment, not the rc text.
TEST(OptionMapping, PageRasterAndJobDecidePaperColourCopiesAndIdentity) {
    JobRequest request;
    request.marked = {{"PageSize", "A4"}, {"ColorModel", "RGB"}};
    request.paper = "Legal";  // what the spooler rendered wins over the marked choice
    request.grayRaster = true;
    request.copies = 3;
    request.user = "alice";
    request.title = "Report";
    request.password = "1234";
    const JobSetup setup = vldriver::MapJob(request);
    EXPECT_EQ(Lookup(setup.rc, "PageSize"), "Legal");
    EXPECT_EQ(Lookup(setup.rc, "VLMonoColor"), "Mono");
    EXPECT_EQ(Lookup(setup.rc, "Copies"), "3");
    EXPECT_EQ(Lookup(setup.rc, "Collate"), "OFF");
    EXPECT_EQ(Lookup(setup.env, "OWNER"), "alice");
    EXPECT_EQ(Lookup(setup.env, "TITLE"), "Report");
    EXPECT_EQ(Lookup(setup.env, "PASSWORD"), "1234");
}

// Threads follow onlineCpus: capped at 64 (200 gives 64), 1 when the count is negative, and 1 when
// a single stream is chosen.
TEST(OptionMapping, CompressionThreadsFollowTheOnlineCpusUnlessOneStreamIsChosen) {
    JobRequest request;
    request.onlineCpus = 8;
    EXPECT_EQ(vldriver::MapJob(request).threads, 8);
    request.marked["VLCompression"] = "Single";
    EXPECT_EQ(vldriver::MapJob(request).threads, 1);
    request.marked["VLCompression"] = "Parallel";
    request.onlineCpus = 200;
    EXPECT_EQ(vldriver::MapJob(request).threads, 64);
    request.onlineCpus = -1;  // sysconf failed
    EXPECT_EQ(vldriver::MapJob(request).threads, 1);
}

// ---- the generated PPD ----

class GeneratedPpdTest : public CatalogueTest {
  protected:
    // Loads the paper tables from the source tree and generates from whatever g_rcInfo holds. The
    // checks are EXPECT, not ASSERT, so a failure still returns the text, which may be empty.
    std::string Generate() {
        vldriver::Model model;
        EXPECT_EQ(vldriver::LoadModelPapers("VLC3500", SourceDir() + "/models/VLC3500", model),
                  std::nullopt);
        std::string ppd;
        EXPECT_EQ(vlcups::GeneratePpdForModel(model, g_rcInfo, "1.0.0", ppd), std::nullopt);
        return ppd;
    }
};

TEST_F(GeneratedPpdTest, OffersWhatTheFunctionListEnablesWithTheRcDefaults) {
    // Each check below searches for a PPD line prefix; a choice that is offered shows up as
    // "*Keyword Choice/".
    const std::string ppd = Generate();
    // Items the function list leaves out are not offered.
    EXPECT_NE(ppd.find("*InputSlot Tray3/"), std::string::npos);
    EXPECT_EQ(ppd.find("*InputSlot Tray4/"), std::string::npos);
    // Numeric ranges come from the function list.
    EXPECT_NE(ppd.find("*Brightness -20/"), std::string::npos);
    EXPECT_NE(ppd.find("*Brightness 20/"), std::string::npos);
    EXPECT_EQ(ppd.find("*Brightness 21/"), std::string::npos);
    // Defaults are the model's rc file settings.
    EXPECT_NE(ppd.find("*DefaultVLResolution: Fine"), std::string::npos);
    EXPECT_NE(ppd.find("*DefaultPageSize: A4"), std::string::npos);
    EXPECT_NE(ppd.find("*DefaultBrightness: 0"), std::string::npos);
    // Geometry from PaperDimension and ImagingArea.
    EXPECT_NE(ppd.find("*PaperDimension Letter/Letter: \"612 792\""), std::string::npos);
    // These are the same imageable-area numbers that A4() uses further down.
    EXPECT_NE(ppd.find("*ImageableArea A4/A4: \"12 12 583 830\""), std::string::npos);
    EXPECT_NE(ppd.find("*cupsManualCopies: False"), std::string::npos);
    EXPECT_NE(ppd.find("*cupsJobPassword:"), std::string::npos);
    EXPECT_NE(ppd.find("*ModelName: \"Vellmar VLC3500\""), std::string::npos);
}

TEST_F(GeneratedPpdTest, DisabledItemsAndNarrowRangesShrinkTheChoices) {
    // This test loads the rc file itself and edits the loaded rows before generating, so only the
    // edits differ from the model's own settings.
    vldriver::Model model;
    ASSERT_EQ(vldriver::LoadModelPapers("VLC3500", SourceDir() + "/models/VLC3500", model),
              std::nullopt);
    ASSERT_EQ(LoadRcFile((SourceDir() + "/models/VLC3500/vlVLC3500rc").c_str(), &g_rcInfo), 0);
    RcParam& duplex = g_rcInfo.pParams[kRowDuplex];
    duplex.anItemEnable[0] = 1;  // only "None": a model without a duplex unit
    RcParam& contrast = g_rcInfo.pParams[kRowContrast];
    contrast.nMin = -2;
    contrast.nMax = 2;
    g_rcInfo.pParams[kRowMonoColor].anItemEnable[2] = 1;  // Mono only
    g_rcInfo.pParams[kRowPageSize].anItemEnable[0] = 1;   // A4 only
    // Unlike GeneratePpdForModel, GeneratePpd returns the text directly.
    const std::string ppd = vlcups::GeneratePpd(model, g_rcInfo, "1.0.0");
    EXPECT_NE(ppd.find("*Duplex None/"), std::string::npos);
    EXPECT_EQ(ppd.find("*Duplex DuplexNoTumble/"), std::string::npos);
    EXPECT_NE(ppd.find("*Contrast -2/"), std::string::npos);
    EXPECT_EQ(ppd.find("*Contrast -3/"), std::string::npos);
    EXPECT_NE(ppd.find("*ColorModel Gray/"), std::string::npos);
    EXPECT_EQ(ppd.find("*ColorModel RGB/"), std::string::npos);
    EXPECT_NE(ppd.find("*PageSize A4/"), std::string::npos);
    EXPECT_EQ(ppd.find("*PageSize Letter/"), std::string::npos);
    // Nothing enabled for a setting: the option is not offered at all.
    EXPECT_EQ(ppd.find("*OpenUI *MediaType"), std::string::npos);
}

// The distribution's PPD and a local build's run different filters and differ in the NickName
// that lpinfo -m shows (before the version, which the package's PPD updater leaves out).
TEST_F(GeneratedPpdTest, NamesTheFilterAndTheInstallationItBelongsTo) {
    struct Case {
        vlcups::PpdInstall install;
        const char* nickName;
        const char* filter;
    };
    // A default-constructed PpdInstall gives the distribution's filter and NickName; the second
    // case names the local filter and marks the build as local.
    const Case cases[] = {
        {{}, "Vellmar VLC3500, 1.0.0", "rastertovellmar-cups"},
        {{"rastertovellmar-cups-local", true},
         "Vellmar VLC3500 (local build), 1.0.0",
         "rastertovellmar-cups-local"},
    };
    vldriver::Model model;
    ASSERT_EQ(vldriver::LoadModelPapers("VLC3500", SourceDir() + "/models/VLC3500", model),
              std::nullopt);
    for (const Case& c : cases) {
        std::string ppd;
        ASSERT_EQ(vlcups::GeneratePpdForModel(model, g_rcInfo, "1.0.0", ppd, c.install),
                  std::nullopt);
        // Including the newline before, and the quote and newline after, makes the search match a
        // whole line, so a longer NickName cannot pass.
        EXPECT_NE(ppd.find("\n*NickName: \"" + std::string(c.nickName) + "\"\n"), std::string::npos)
            << c.nickName;
        EXPECT_NE(ppd.find("\n*cupsFilter: \"application/vnd.cups-raster 0 " +
                           std::string(c.filter) + "\"\n"),
                  std::string::npos)
            << c.filter;
    }
}

// IPP attributes reach the options through the PPD, as cupsMarkOptions maps them.
struct IppCase {
    const char* name;
    const char* options;
    const char* keyword;
    const char* choice;
};

void PrintTo(const IppCase& c, std::ostream* os) {
    *os << c.name;
}

std::string IppName(const ::testing::TestParamInfo<IppCase>& info) {
    return info.param.name;
}

class IppMappingTest : public ::testing::TestWithParam<IppCase> {};

TEST_P(IppMappingTest, AttributeMarksItsPpdChoice) {
    const IppCase& c = GetParam();
    // Reads the PPD from the build output next to BinDir instead of generating one. Marking the
    // defaults first means an empty option string leaves each default choice marked.
    ppd_file_t* ppd = ppdOpenFile((BinDir() + "/../ppd/VLC3500.ppd").c_str());
    ASSERT_NE(ppd, nullptr);
    ppdMarkDefaults(ppd);
    cups_option_t* options = nullptr;
    const int n = cupsParseOptions(c.options, 0, &options);
    cupsMarkOptions(ppd, n, options);
    ppd_choice_t* marked = ppdFindMarkedChoice(ppd, c.keyword);
    ASSERT_NE(marked, nullptr);
    EXPECT_STREQ(marked->choice, c.choice);
    cupsFreeOptions(n, options);
    ppdClose(ppd);
}

// The Default case shows that, with no attributes, ColorModel keeps its default choice RGB.
const IppCase kIppCases[] = {
    {"SidesLongEdge", "sides=two-sided-long-edge", "Duplex", "DuplexNoTumble"},
    {"SidesShortEdge", "sides=two-sided-short-edge", "Duplex", "DuplexTumble"},
    {"SidesOneSided", "sides=one-sided", "Duplex", "None"},
    {"Monochrome", "print-color-mode=monochrome", "ColorModel", "Gray"},
    {"MediaLetter", "media=na_letter_8.5x11in", "PageSize", "Letter"},
    {"MediaA5", "media=A5", "PageSize", "A5"},
    {"Default", "", "ColorModel", "RGB"},
};

INSTANTIATE_TEST_SUITE_P(Attributes, IppMappingTest, ::testing::ValuesIn(kIppCases), IppName);

// ---- placement on the canvas ----

vldriver::Paper A4() {
    // The canvas is 4960 x 7016 pixels for a 595 x 842 point page, with the imageable area 12 12
    // 583 830 in points.
    return {"A4", 4960, 7016, 595, 842, 12, 12, 583, 830};
}

struct PlacementCase {
    const char* name;
    int width;
    int height;
    int offsetX;
    int offsetY;
};

void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.name;
}

std::string PlacementName(const ::testing::TestParamInfo<PlacementCase>& info) {
    return info.param.name;
}

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, RasterLandsAtTheImagingOffsetOrTheOrigin) {
    const PlacementCase& c = GetParam();
    const vldriver::Placement p = vldriver::PlaceOnCanvas(c.width, c.height, A4());
    EXPECT_EQ(p.canvasWidth, 4960);
    EXPECT_EQ(p.canvasHeight, 7016);
    EXPECT_EQ(p.offsetX, c.offsetX);
    EXPECT_EQ(p.offsetY, c.offsetY);
}

const PlacementCase kPlacementCases[] = {
    {"WholePaper", 4960, 7016, 0, 0},
    {"WholePaperFromPoints", 4958, 7017, 0, 0},  // 595 x 842 pt at 600 dpi
    {"WholePaperLarger", 4964, 7020, 0, 0},
    {"ImagingArea", 4758, 6817, 100, 100},  // 571 x 818 pt
    {"ImagingAreaFewPixelsOff", 4755, 6820, 100, 100},
};

INSTANTIATE_TEST_SUITE_P(Sizes, PlacementTest, ::testing::ValuesIn(kPlacementCases), PlacementName);

// An image the spooler fitted to A4 holds only the image, centred where its imaging box says; a
// page-sized raster with the printable area as its box lands where it always did.
TEST(Placement, ImagingBoxPlacesARasterOfPartOfThePage) {
    // The box is given bottom-up, so its top edge of 801.67 pt lies 842 - 801.67 = 40.33 pt below
    // the top of the page, and 40.33 * 600 / 72 = 336 px gives offsetY. 12 pt gives offsetX 100.
    // The raster's 6344 lines match the box height of 761.34 pt at 600 dpi.
    const vldriver::Placement image =
        vldriver::PlaceOnCanvas(4758, 6344, A4(), {12, 40.33, 583, 801.67}, 842);
    EXPECT_EQ(image.offsetX, 100);
    EXPECT_EQ(image.offsetY, 336);
    const vldriver::Placement area =
        vldriver::PlaceOnCanvas(4758, 6817, A4(), {12, 12, 583, 830}, 842);
    EXPECT_EQ(area.offsetX, 100);
    EXPECT_EQ(area.offsetY, 100);
    // No box, or one that is not the raster's: placed by its size.
    for (const std::array<double, 4>& box :
         {std::array<double, 4>{0, 0, 0, 0}, std::array<double, 4>{12, 12, 300, 300}}) {
        // Both the all-zero box and a box of another size fall back to placement by size, and a
        // raster the size of the whole page goes to the origin.
        const vldriver::Placement p = vldriver::PlaceOnCanvas(4960, 7016, A4(), box, 842);
        EXPECT_EQ(p.offsetX, 0);
        EXPECT_EQ(p.offsetY, 0);
    }
}

// A sink that keeps what it is given, or fails every write.
struct CaptureSink final : vldriver::ByteSink {
    // Counts every call and keeps every part, even when it is set to fail; the return value is the
    // only place the failure shows.
    bool Write(const iovec* parts, int count) override {
        ++writes;
        for (int i = 0; i < count; ++i) {
            bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        }
        return !fail;
    }
    std::string bytes;
    int writes = 0;
    bool fail = false;
};

// The canvas lines of the pages in a captured PPM stream, checking each page's header.
std::vector<std::vector<uint8_t>> CanvasLines(const std::string& bytes, int width, int height) {
    // Each page is expected as a P6 header followed by height lines of width * 3 bytes. A header
    // mismatch is reported but parsing goes on, and a line cut short at the end of the bytes is
    // dropped.
    const std::string header =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t lineBytes = static_cast<size_t>(width) * 3;
    std::vector<std::vector<uint8_t>> lines;
    for (size_t at = 0; at < bytes.size();) {
        EXPECT_EQ(bytes.compare(at, header.size(), header), 0) << "page header at " << at;
        at += header.size();
        for (int y = 0; y < height && at + lineBytes <= bytes.size(); ++y, at += lineBytes) {
            lines.emplace_back(bytes.begin() + static_cast<long>(at),
                               bytes.begin() + static_cast<long>(at + lineBytes));
        }
    }
    return lines;
}

// Pushes a small raster given as lines of samples onto a small canvas, each line through the
// writer's own line buffer as the CUPS filter does.
std::vector<std::vector<uint8_t>> Compose(const vldriver::Placement& p, vldriver::RasterFormat f,
                                          const std::vector<std::vector<uint8_t>>& raster,
                                          bool grayJob = false) {
    CaptureSink sink;
    vldriver::CanvasWriter canvas(sink, grayJob);
    canvas.BeginPage(p, f);
    for (const std::vector<uint8_t>& line : raster) {
        // The line is copied into the writer's own buffer and that same pointer is passed back, as
        // the filter does.
        uint8_t* buffer = canvas.LineBuffer();
        std::copy(line.begin(), line.end(), buffer);
        EXPECT_TRUE(canvas.WriteLine(buffer));
    }
    EXPECT_TRUE(canvas.EndPage());
    return CanvasLines(sink.bytes, p.canvasWidth, p.canvasHeight);
}

TEST(Canvas, GrayRasterIsOffsetAndExpandedToRgbOnWhite) {
    const vldriver::Placement p{4, 3, 1, 1};
    const auto out = Compose(p, {2, 1, 1, false}, {{10, 20}});
    ASSERT_EQ(out.size(), 3u);
    const std::vector<uint8_t> white(12, 0xFF);
    EXPECT_EQ(out[0], white);
    EXPECT_EQ(out[1], (std::vector<uint8_t>{255, 255, 255, 10, 10, 10, 20, 20, 20, 255, 255, 255}));
    EXPECT_EQ(out[2], white);
}

TEST(Canvas, InkGrayIsInvertedAndRgbIsCopied) {
    // With the last format field true, gray 0 comes out as 255 in all three bytes; a three-channel
    // raster is copied byte for byte.
    auto out = Compose({1, 1, 0, 0}, {1, 1, 1, true}, {{0}});
    EXPECT_EQ(out[0], (std::vector<uint8_t>{255, 255, 255}));
    out = Compose({1, 1, 0, 0}, {1, 1, 3, false}, {{1, 2, 3}});
    EXPECT_EQ(out[0], (std::vector<uint8_t>{1, 2, 3}));
}

// In a gray job a gray level becomes the pixel the print filter turns back into that level;
// white stays white, so blank pages stay blank.
TEST(Canvas, GrayJobWidensLevelsToTheirGrayJobPixels) {
    // 255 is expected to stay pure white. The levels 23 and 200 must come out as the pixels that
    // GrayJobPixel gives for them.
    const auto out = Compose({3, 1, 0, 0}, {3, 1, 1, false}, {{23, 200, 255}}, true);
    const auto& p23 = vldriver::GrayJobPixel(23);
    const auto& p200 = vldriver::GrayJobPixel(200);
    EXPECT_EQ(out[0], (std::vector<uint8_t>{p23[0], p23[1], p23[2], p200[0], p200[1], p200[2], 255,
                                            255, 255}));
    // An ink sample of 255 - 23 is inverted to 23 first, and so gives the same pixel as the plain
    // level 23.
    const auto ink = Compose({1, 1, 0, 0}, {1, 1, 1, true}, {{255 - 23}}, true);
    EXPECT_EQ(ink[0], (std::vector<uint8_t>{p23[0], p23[1], p23[2]}));
}

TEST(Canvas, RasterLargerThanTheCanvasIsCutAndStillReadToItsEnd) {
    // Raster of 3 x 4 pixels placed one up and one left of a 2 x 2 canvas.
    const std::vector<std::vector<uint8_t>> raster = {
        {1, 1, 1, 2, 2, 2, 3, 3, 3},
        {4, 4, 4, 5, 5, 5, 6, 6, 6},
        {7, 7, 7, 8, 8, 8, 9, 9, 9},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    const auto out = Compose({2, 2, -1, -1}, {3, 4, 3, false}, raster);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::vector<uint8_t>{5, 5, 5, 6, 6, 6}));
    EXPECT_EQ(out[1], (std::vector<uint8_t>{8, 8, 8, 9, 9, 9}));
}

// Pages large enough to span several batches, one after another with different placements,
// pushed many lines at a time: every line lands once, in order, with white where the raster
// does not reach.
TEST(Canvas, PagesSpanningManyBatchesKeepEveryLineInPlace) {
    // 700 pixels * 3 bytes is 2100 bytes per line, and 1048576 / 2100 = 499.3, so 499 lines.
    constexpr int kWidth = 700;  // a 1 MiB batch holds 499 lines of this canvas
    constexpr int kHeight = 1200;
    struct Page {
        vldriver::Placement placement;
        vldriver::RasterFormat format;
    };
    // The first page is full width but 10 lines short. The second is smaller and offset 5, 7. The
    // third is gray, moved 3 left and 4 up, so its first 4 lines and first 3 columns are cut off.
    const Page pages[] = {
        {{kWidth, kHeight, 0, 0}, {kWidth, kHeight - 10, 3, false}},  // canvas-wide lines
        {{kWidth, kHeight, 5, 7}, {kWidth - 10, kHeight - 10, 3, false}},
        {{kWidth, kHeight, -3, -4}, {kWidth, kHeight, 1, false}},
    };
    // The cast wraps modulo 256. Because the value depends on page, line and byte, a line or byte
    // in the wrong place shows up as a wrong value.
    const auto sample = [](int page, int y, int x) {
        return static_cast<uint8_t>(page * 31 + y * 7 + x);
    };
    CaptureSink sink;
    vldriver::CanvasWriter canvas(sink, false);
    for (int page = 0; page < 3; ++page) {
        const vldriver::RasterFormat& f = pages[page].format;
        const int stride = f.width * f.channels;
        canvas.BeginPage(pages[page].placement, f);
        for (int y = 0; y < f.height;) {
            // All remaining lines are asked for, but LineBuffer can return a smaller count, which
            // is why the loop goes on until the raster's height is reached.
            int count = f.height - y;
            uint8_t* lines = canvas.LineBuffer(count);
            ASSERT_GE(count, 1);
            for (int i = 0; i < count * stride; ++i) {
                lines[i] = sample(page, y + i / stride, i % stride);
            }
            ASSERT_TRUE(canvas.WriteLines(lines, count));
            y += count;
        }
        ASSERT_TRUE(canvas.EndPage());
    }
    // At 499 lines a batch, each 1200-line page needs 3 batches, so more than 6 writes shows that
    // pages are split and not sent whole.
    EXPECT_GT(sink.writes, 6);
    const auto lines = CanvasLines(sink.bytes, kWidth, kHeight);
    ASSERT_EQ(lines.size(), 3u * kHeight);
    for (int page = 0; page < 3; ++page) {
        const vldriver::Placement& p = pages[page].placement;
        const vldriver::RasterFormat& f = pages[page].format;
        for (int y = 0; y < kHeight; ++y) {
            const std::vector<uint8_t>& line = lines[static_cast<size_t>(page * kHeight + y)];
            for (int x = 0; x < kWidth * 3; ++x) {
                const int ry = y - p.offsetY;
                // x / 3 is the canvas pixel. An RGB raster is expected at byte rx * 3 + x % 3, and
                // a gray one repeats its single sample rx across all three bytes.
                const int rx = x / 3 - p.offsetX;
                const bool inside = ry >= 0 && ry < f.height && rx >= 0 && rx < f.width;
                const uint8_t expected =
                    !inside ? 0xFF : sample(page, ry, f.channels == 3 ? rx * 3 + x % 3 : rx);
                ASSERT_EQ(line[static_cast<size_t>(x)], expected)
                    << "page " << page << " line " << y << " byte " << x;
            }
        }
    }
}

TEST(Canvas, FailingSinkStopsThePage) {
    CaptureSink sink;
    // The sink fails from the first write on. WriteLine's result is not checked, so the failure
    // only has to show by the time EndPage returns.
    sink.fail = true;
    vldriver::CanvasWriter canvas(sink, false);
    canvas.BeginPage({2, 2, 0, 0}, {2, 2, 3, false});
    uint8_t* line = canvas.LineBuffer();
    std::fill_n(line, 6, uint8_t{1});
    canvas.WriteLine(line);
    EXPECT_FALSE(canvas.EndPage());
}

// ---- copies ----

struct CopiesCase {
    const char* name;
    int copies;
    bool collate;
    bool duplex;
    vldriver::CopyPlan expected;
};

void PrintTo(const CopiesCase& c, std::ostream* os) {
    *os << c.name;
}

std::string CopiesName(const ::testing::TestParamInfo<CopiesCase>& info) {
    return info.param.name;
}

class CopiesTest : public ::testing::TestWithParam<CopiesCase> {};

TEST_P(CopiesTest, EachKindOfCopyHasOneMaker) {
    const CopiesCase& c = GetParam();
    // Each case expects exactly one of filterCopies, sheetCopies and jobCopies to carry the count;
    // padOdd follows duplex except in the single-copy case.
    const vldriver::CopyPlan plan = vldriver::PlanCopies(c.copies, c.collate, c.duplex);
    EXPECT_EQ(plan.filterCopies, c.expected.filterCopies);
    EXPECT_EQ(plan.sheetCopies, c.expected.sheetCopies);
    EXPECT_EQ(plan.jobCopies, c.expected.jobCopies);
    EXPECT_EQ(plan.padOdd, c.expected.padOdd);
}

// 0 copies is treated as 1. Uncollated simplex copies are made by the filter, uncollated duplex
// copies per sheet with odd pages padded, and collated copies as whole-job copies.
const CopiesCase kCopiesCases[] = {
    {"One", 1, true, true, {1, 1, 1, false}},
    {"ZeroIsOne", 0, false, false, {1, 1, 1, false}},
    {"UncollatedSimplex", 3, false, false, {3, 1, 1, false}},
    {"UncollatedDuplex", 3, false, true, {1, 3, 1, true}},
    {"CollatedSimplex", 2, true, false, {1, 1, 2, false}},
    {"CollatedDuplex", 2, true, true, {1, 1, 2, true}},
};

INSTANTIATE_TEST_SUITE_P(Plans, CopiesTest, ::testing::ValuesIn(kCopiesCases), CopiesName);

TEST(Copies, SpoolerCountUnlessTheJobArrivedAsRaster) {
    // Without a raster job the first count is returned as it is. With a raster job the second
    // count is used, and 0 becomes 1.
    EXPECT_EQ(vldriver::CopiesToMake(1, 5, false), 1);  // the spooler made them
    EXPECT_EQ(vldriver::CopiesToMake(5, 5, false), 5);  // the spooler left them to us
    EXPECT_EQ(vldriver::CopiesToMake(1, 5, true), 5);
    EXPECT_EQ(vldriver::CopiesToMake(0, 0, true), 1);
}

// ---- advice ----

TEST(Advice, PpdIsNamedAsLpinfoListsIt) {
    // Directories under .../share/ppd map to the lsb/usr, lsb/local and lsb/opt names, a trailing
    // slash included. A cups/model directory gives a relative name, and any other directory gets
    // -P with the full path.
    const struct {
        const char* dir;
        const char* expected;
    } cases[] = {
        {"/usr/share/ppd/vellmar", "-m lsb/usr/vellmar/VLC3500.ppd"},
        {"/usr/local/share/ppd/vellmar/", "-m lsb/local/vellmar/VLC3500.ppd"},
        {"/opt/share/ppd", "-m lsb/opt/VLC3500.ppd"},
        {"/usr/share/cups/model/vellmar", "-m vellmar/VLC3500.ppd"},
        {"/srv/ppd", "-P /srv/ppd/VLC3500.ppd"},  // a directory CUPS does not list
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vlcups::LpadminPpdArgument(c.dir, "VLC3500"), c.expected) << c.dir;
    }
}

// Status 1 has several causes; the advice follows the print filter's own message.
TEST(Advice, StatusOneFollowsThePrintFiltersMessage) {
    const struct {
        const char* lastError;
        const char* says;  // part of the advice
        bool claimsModelFiles;
    } cases[] = {
        {"Error: /m/inf/ImagingArea :cannot open file !!", "/m/inf/ImagingArea", true},
        {"ERROR: Cannot write page spool file /tmp/x: No space left on device",
         "No space left on device", false},
        {"ERROR: Writing the printer job to standard output failed", "connection", false},
        {"ERROR: No pages found!", "No pages found", false},
        {"", "without saying why", false},
    };
    for (const auto& c : cases) {
        // Only the message about the ImagingArea file leads to advice about model files; an empty
        // message gets the wording for a failure with no stated cause.
        const std::string advice =
            vldriver::FilterFailure(1, {"/m/inf", "A4", "/bin/rastertovellmar", c.lastError});
        EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
        EXPECT_EQ(advice.find("model files") != std::string::npos, c.claimsModelFiles) << advice;
    }
    // A failure to write the page spool file leads to advice that mentions TMPDIR.
    const std::string spool = vldriver::FilterFailure(
        1, {"/m/inf", "A4", "f", "ERROR: Cannot write page spool file x: y"});
    EXPECT_NE(spool.find("TMPDIR"), std::string::npos) << spool;
}

// ---- paper tables ----

TEST(ModelPapers, SizeMatchesWithinAFewPointsAndPrefersTheMarkedPaper) {
    vldriver::Model model;
    ASSERT_EQ(vldriver::LoadModelPapers("VLC3500", SourceDir() + "/models/VLC3500", model),
              std::nullopt);
    // 595.3 x 841.9 matches A4 within a few points, and 595 x 420 matches the rotated A5 entry.
    // 700 x 700 matches nothing, even with A4 marked.
    EXPECT_EQ(model.papers.size(), 25u);
    EXPECT_EQ(vldriver::PaperForSize(model, 595.3, 841.9, "")->name, "A4");
    EXPECT_EQ(vldriver::PaperForSize(model, 612, 792, "")->name, "Letter");
    EXPECT_EQ(vldriver::PaperForSize(model, 595, 420, "")->name, "PRA5Rotated");
    EXPECT_EQ(vldriver::PaperForSize(model, 700, 700, "A4"), nullptr);
}

TEST(ModelPapers, BrokenTableNamesTheFile) {
    TempDir dir;
    for (const char* f : {"PaperDimension", "ImagingArea"}) {
        WriteFile(dir / f, ReadFile(SourceDir() + "/models/VLC3500/" + f));
    }
    // The file is malformed, and the error message must carry that file's full path.
    WriteFile(dir / "paperinfo", "h e a d\nA4: 10\n");
    vldriver::Model model;
    const vldriver::MaybeError error = vldriver::LoadModelPapers("VLC3500", dir.path(), model);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find(dir / "paperinfo"), std::string::npos) << error->message;
}

// Text values for the PJL strings: valid UTF-8 kept, everything else replaced, cut between
// characters.
struct TextCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(CupsPjlTextTest, KeepsValidUtf8AndReplacesTheRest) {
    // 60 of these make 120 bytes, so the input is 121 bytes. The expected output is "x" plus 78
    // bytes, which is 79 bytes and 39 whole characters.
    const std::string e = "\xc3\xa9";  // two bytes
    std::string manyE;
    for (int i = 0; i < 60; ++i) {
        manyE += e;
    }
    // Every byte that cannot be kept becomes one '?'. The controls here, CR, LF, ESC and DEL, and
    // the double quote are each replaced. A 5-byte overlong sequence gives 5 '?', and a sequence
    // cut off at the end gives one '?' per byte.
    const TextCase cases[] = {
        {"Plain", "Quarterly report", "Quarterly report"},
        {"Controls", "a\r\n\x1b\x7f\"b", "a?????b"},
        {"LoneContinuation",
         "a\x80"
         "b",
         "a?b"},
        {"LatinOneByte", "caf\xe9", "caf?"},
        {"Overlong", "\xc0\xaf\xe0\x80\xaf", "?????"},
        {"Surrogate", "\xed\xa0\x80", "???"},
        {"BeyondUnicode", "\xf4\x90\x80\x80", "????"},
        {"FourByteKept", "\xf0\x9f\x96\xa8", "\xf0\x9f\x96\xa8"},
        {"TruncatedSequenceAtEnd", "ab\xe2\x82", "ab??"},
        {"CutBetweenCharacters", "x" + manyE, "x" + manyE.substr(0, 78)},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(vldriver::PjlText(c.in), c.out) << c.name;
        EXPECT_LE(vldriver::PjlText(c.in).size(), vldriver::kPjlTextBytes) << c.name;
    }
}

TEST(CupsPjlTextTest, PinIsExactlyFourDigits) {
    for (const char* pin : {"0000", "4711"}) {
        EXPECT_TRUE(vldriver::IsHoldPin(pin)) << pin;
    }
    // The rejected PINs cover empty, too short, too long, a letter, a leading space and a string
    // of non-ASCII bytes.
    for (const char* pin : {"", "471", "47110", "47a1", " 471", "\xd9\xa4\xd9\xa5"}) {
        EXPECT_FALSE(vldriver::IsHoldPin(pin)) << pin;
    }
}

// Every refusal of a page header names its own cause; values no enum holds are only numbers.
struct HeaderCase {
    const char* name;
    uint32_t space, order, bitsPerColor, bitsPerPixel, bytesPerLine, width, height, dpi;
    const char* reason;  // part of the refusal, nullptr when the page prints
    // The scale expected for a page that prints; 1 unless a case says otherwise.
    int scale = 1;
};

TEST(CupsRasterFormatTest, EachRefusalHasItsOwnReason) {
    // The passing cases show the scale is 600 divided by the resolution: 600 gives 1, 300 gives 2,
    // 150 gives 4, while 250 and 1200 are refused. In LineLengthWraps, 0x55555556 * 3 =
    // 0x100000002, which wraps to 2 in 32 bits. In ScaledBeyondPaper, 30000 px at scale 4 is
    // 120000 px, 200 inches at 600 dpi.
    const HeaderCase cases[] = {
        {"Rgb", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 24, 8, 6, 600, nullptr},
        {"Gray300", CUPS_CSPACE_SW, CUPS_ORDER_CHUNKED, 8, 8, 8, 8, 6, 300, nullptr, 2},
        {"Rgb150", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 24, 8, 6, 150, nullptr, 4},
        {"Cmyk", CUPS_CSPACE_CMYK, CUPS_ORDER_CHUNKED, 8, 32, 32, 8, 6, 600, "not 8-bit gray"},
        {"SpaceNoEnumHolds", 0xFFFFFFFF, CUPS_ORDER_CHUNKED, 8, 24, 24, 8, 6, 600,
         "colour space 4294967295"},
        {"OrderNoEnumHolds", CUPS_CSPACE_RGB, 0x7FFFFFFF, 8, 24, 24, 8, 6, 600,
         "colour order 2147483647"},
        {"SixteenBit", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 16, 48, 48, 8, 6, 600, "16 bits"},
        {"BitsPerPixel", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 16, 16, 8, 6, 600,
         "16 bits per pixel"},
        {"LineLength", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 25, 8, 6, 600,
         "line length of 25 bytes"},
        // width * channels overflows 32 bits.
        {"LineLengthWraps", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 0, 0x55555556, 6, 600,
         "larger than any paper"},
        {"Empty", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 0, 0, 6, 600, "empty"},
        {"Resolution250", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 24, 8, 6, 250,
         "resolution 250x250"},
        {"ResolutionAbove", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 24, 8, 6, 1200,
         "resolution 1200x1200"},
        {"ScaledBeyondPaper", CUPS_CSPACE_RGB, CUPS_ORDER_CHUNKED, 8, 24, 24 * 30000, 30000, 6, 150,
         "larger than any paper"},
    };
    for (const HeaderCase& c : cases) {
        cups_page_header2_t h{};
        // The raw values are copied byte for byte into the enum fields, so values that no
        // enumerator holds can be stored without an enum cast.
        std::memcpy(&h.cupsColorSpace, &c.space, sizeof c.space);
        std::memcpy(&h.cupsColorOrder, &c.order, sizeof c.order);
        h.cupsBitsPerColor = c.bitsPerColor;
        h.cupsBitsPerPixel = c.bitsPerPixel;
        h.cupsBytesPerLine = c.bytesPerLine;
        h.cupsWidth = c.width;
        h.cupsHeight = c.height;
        h.HWResolution[0] = h.HWResolution[1] = c.dpi;
        vldriver::RasterFormat f;
        // value_or("") turns "no problem" into an empty string, so one comparison covers both
        // outcomes.
        const std::string why = vlcups::FormatProblem(h, f).value_or("");
        if (c.reason == nullptr) {
            EXPECT_EQ(why, "") << c.name;
            EXPECT_EQ(f.scale, c.scale) << c.name;
            // f.width is expected to be the header's pixel width, even when the page is scaled.
            EXPECT_EQ(f.width, static_cast<int>(c.width)) << c.name;
        } else {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        }
    }
}

}  // namespace
}  // namespace vltest
