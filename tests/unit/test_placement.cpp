// Page placement as the CUPS chain places pages: the scaling chosen for the whole document,
// the turn for orientation-requested and landscape pages, the scale, the centre and the clip.
// Exact figures come from the CUPS path's own rasters (A4, 600 dpi, imageable area 12 12 583
// 830 points); the rest is checked by where the page's box lands on the printable area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "placement.h"

namespace vldriver {
namespace {

constexpr double k = 600.0 / 72.0;  // pixels a point

const Paper kA4{"A4", 4960, 7016, 595, 842, 12, 12, 583, 830};
// Margins of different widths: the printable area's centre is not the paper's.
const Paper kUneven{"Uneven", 4960, 7016, 595, 842, 40, 20, 583, 780};
// No margins: the printable area is the whole paper.
const Paper kBorderless{"Borderless", 4960, 7016, 595, 842, 0, 0, 595, 842};

PageInfo Page(double w, double h, int rotate = 0) {
    PageInfo p;
    p.media = {0, 0, w, h};
    p.rotate = rotate;
    return p;
}

const PageInfo kA4Page = Page(595, 842);
const PageInfo kA4Landscape = Page(842, 595);
const PageInfo kA5Page = Page(420, 595);
const PageInfo kAreaSized = Page(571, 818);  // A4's printable area exactly
const PageInfo kA3Page = Page(842, 1191);
const PageInfo kLetterPage = Page(612, 792);

struct Rect {
    double x0, y0, x1, y1;
    double cx() const { return (x0 + x1) / 2; }
    double cy() const { return (y0 + y1) / 2; }
    double w() const { return x1 - x0; }
    double h() const { return y1 - y0; }
};

std::pair<double, double> Map(const PagePlacement& p, double x, double y) {
    const auto& m = p.matrix;
    return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

// Where a user-space box lands, in pixels of the printable area.
Rect Landed(const PagePlacement& p, const Box& b) {
    Rect r{1e300, 1e300, -1e300, -1e300};
    for (double x : {b[0], b[2]}) {
        for (double y : {b[1], b[3]}) {
            const auto [px, py] = Map(p, x, y);
            r = {std::min(r.x0, px), std::min(r.y0, py), std::max(r.x1, px), std::max(r.y1, py)};
        }
    }
    return r;
}

// The corner of the printable area nearest to a pixel: "TL", "TR", "BL" or "BR".
std::string Corner(const Paper& paper, std::pair<double, double> px) {
    const bool left = px.first < AreaWidth(paper) / 2.0;
    const bool top = px.second < AreaHeight(paper) / 2.0;
    return std::string(top ? "T" : "B") + (left ? "L" : "R");
}

// The printable area's centre and the paper's centre, in pixels of the printable area.
std::pair<double, double> AreaCentre(const Paper& p) {
    return {(p.right - p.left) * k / 2, (p.top - p.bottom) * k / 2};
}
std::pair<double, double> PaperCentre(const Paper& p) {
    return {(p.width / 2.0 - p.left) * k, (p.top - p.height / 2.0) * k};
}

TEST(Placement, PrintableAreaInPixels) {
    // The CUPS raster of A4 at 600 dpi is 4758 x 6817.
    EXPECT_EQ(AreaWidth(kA4), 4758);
    EXPECT_EQ(AreaHeight(kA4), 6817);
    EXPECT_EQ(AreaWidth(kBorderless), 4958);
}

TEST(Placement, KeywordsAndEnums) {
    EXPECT_EQ(ScalingNamed("auto"), Scaling::kAuto);
    EXPECT_EQ(ScalingNamed("auto-fit"), Scaling::kAutoFit);
    EXPECT_EQ(ScalingNamed("fit"), Scaling::kFit);
    EXPECT_EQ(ScalingNamed("fill"), Scaling::kFill);
    EXPECT_EQ(ScalingNamed("none"), Scaling::kNone);
    for (const char* bad : {"", "Fit", "fit ", "fit-to-page", "scale"}) {
        EXPECT_EQ(ScalingNamed(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(OrientationNamed("3"), Orientation::kPortrait);
    EXPECT_EQ(OrientationNamed("4"), Orientation::kLandscape);
    EXPECT_EQ(OrientationNamed("5"), Orientation::kReverseLandscape);
    EXPECT_EQ(OrientationNamed("6"), Orientation::kReversePortrait);
    EXPECT_EQ(OrientationNamed("landscape"), Orientation::kLandscape);
    EXPECT_EQ(OrientationNamed("7"), Orientation::kAbsent);
    for (const char* bad : {"", "2", "8", "04", "Landscape"}) {
        EXPECT_EQ(OrientationNamed(bad), std::nullopt) << bad;
    }
}

// Every print-scaling value on a page smaller than, the size of and larger than the printable
// area of A4: the scaling the document gets, the scale, where the page's centre lands and the
// clip.
struct ScaleCase {
    const char* name;
    PageInfo page;
    std::optional<Scaling> asked;
    Scaling chosen;
    double scale;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

const double kA5Fit = std::min(571.0 / 420, 818.0 / 595);   // 1.35952
const double kA5Fill = std::max(571.0 / 420, 818.0 / 595);  // 1.37479
const double kA3Fit = std::min(571.0 / 842, 818.0 / 1191);  // 0.67815
const double kA3Fill = std::max(571.0 / 842, 818.0 / 1191);

const ScaleCase kScaleCases[] = {
    {"SmallerAbsent", kA5Page, std::nullopt, Scaling::kNone, 1},
    {"SmallerAuto", kA5Page, Scaling::kAuto, Scaling::kNone, 1},
    {"SmallerAutoFit", kA5Page, Scaling::kAutoFit, Scaling::kNone, 1},
    {"SmallerFit", kA5Page, Scaling::kFit, Scaling::kFit, kA5Fit},
    {"SmallerFill", kA5Page, Scaling::kFill, Scaling::kFill, kA5Fill},
    {"SmallerNone", kA5Page, Scaling::kNone, Scaling::kNone, 1},
    {"SameAuto", kAreaSized, Scaling::kAuto, Scaling::kNone, 1},
    {"SameAutoFit", kAreaSized, Scaling::kAutoFit, Scaling::kNone, 1},
    {"SameFit", kAreaSized, Scaling::kFit, Scaling::kFit, 1},
    {"SameFill", kAreaSized, Scaling::kFill, Scaling::kFill, 1},
    {"SameNone", kAreaSized, Scaling::kNone, Scaling::kNone, 1},
    {"LargerAbsent", kA3Page, std::nullopt, Scaling::kFit, kA3Fit},
    {"LargerAuto", kA3Page, Scaling::kAuto, Scaling::kFit, kA3Fit},
    {"LargerAutoFit", kA3Page, Scaling::kAutoFit, Scaling::kFit, kA3Fit},
    {"LargerFit", kA3Page, Scaling::kFit, Scaling::kFit, kA3Fit},
    {"LargerFill", kA3Page, Scaling::kFill, Scaling::kFill, kA3Fill},
    {"LargerNone", kA3Page, Scaling::kNone, Scaling::kNone, 1},
    // The paper's own size is not large; Letter on A4 is, within the spooler's 2 %.
    {"PaperSizedAuto", kA4Page, Scaling::kAuto, Scaling::kNone, 1},
    {"PaperSizedFit", kA4Page, Scaling::kFit, Scaling::kFit, 571.0 / 595},     // 0.95966
    {"PaperSizedFill", kA4Page, Scaling::kFill, Scaling::kFill, 818.0 / 842},  // 0.97150
    {"LetterAuto", kLetterPage, Scaling::kAuto, Scaling::kFit, 571.0 / 612},   // 0.93301
};

class PlacementScaling : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(PlacementScaling, ScaleCentreAndClip) {
    const ScaleCase& c = GetParam();
    const Scaling chosen = DocumentScaling({&c.page, 1}, kA4, c.asked, Content::kDocument);
    ASSERT_EQ(chosen, c.chosen);
    const PagePlacement p =
        PlacePage(c.page, kA4, chosen, Orientation::kAbsent, Content::kDocument);
    EXPECT_EQ(p.turn, 0);
    EXPECT_NEAR(p.scale, c.scale, 1e-9);
    const Rect r = Landed(p, c.page.media);
    EXPECT_NEAR(r.w(), c.page.media[2] * c.scale * k, 1e-6);
    EXPECT_NEAR(r.h(), c.page.media[3] * c.scale * k, 1e-6);
    const auto [cx, cy] = chosen == Scaling::kNone ? PaperCentre(kA4) : AreaCentre(kA4);
    EXPECT_NEAR(r.cx(), cx, 1e-6);
    EXPECT_NEAR(r.cy(), cy, 1e-6);
    const int aw = AreaWidth(kA4);
    const int ah = AreaHeight(kA4);
    if (chosen == Scaling::kFit) {
        // Fitted: one pair of sides touches the printable area, the page clips itself.
        EXPECT_TRUE(std::abs(r.w() - 571 * k) < 1e-6 || std::abs(r.h() - 818 * k) < 1e-6);
        EXPECT_LE(r.w(), 571 * k + 1e-6);
        EXPECT_LE(r.h(), 818 * k + 1e-6);
        EXPECT_EQ(p.clip[0], std::max(0, static_cast<int>(std::floor(r.x0 + 1e-6))));
        EXPECT_EQ(p.clip[1], std::max(0, static_cast<int>(std::floor(r.y0 + 1e-6))));
        EXPECT_EQ(p.clip[2], std::min(aw, static_cast<int>(std::ceil(r.x1 - 1e-6))));
        EXPECT_EQ(p.clip[3], std::min(ah, static_cast<int>(std::ceil(r.y1 - 1e-6))));
    } else {
        if (chosen == Scaling::kFill) {  // covers the printable area
            EXPECT_GE(r.w(), 571 * k - 1e-6);
            EXPECT_GE(r.h(), 818 * k - 1e-6);
        }
        EXPECT_EQ(p.clip, (std::array<int, 4>{0, 0, aw, ah}));
    }
}

INSTANTIATE_TEST_SUITE_P(A4, PlacementScaling, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Matrices the CUPS path's rasters were measured with (its canvas matrices less the printable
// area's offset of 100 pixels).
TEST(Placement, MatricesOfTheCupsPath) {
    const PagePlacement portrait =
        PlacePage(kA4Page, kA4, Scaling::kNone, Orientation::kAbsent, Content::kDocument);
    const std::array<double, 6> upright = {k, 0, 0, -k, -100, 830 * k};
    const PagePlacement landscape =
        PlacePage(kA4Landscape, kA4, Scaling::kNone, Orientation::kAbsent, Content::kDocument);
    const std::array<double, 6> turned = {0, -k, -k, 0, 583 * k, 830 * k};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(portrait.matrix[i], upright[i], 1e-6) << i;
        EXPECT_NEAR(landscape.matrix[i], turned[i], 1e-6) << i;
    }
    EXPECT_EQ(landscape.turn, 90);
}

// None centres on the paper, fit and fill in the printable area: they differ when the margins
// do.
TEST(Placement, NoneCentresOnThePaperFitOnThePrintableArea) {
    for (Scaling s : {Scaling::kNone, Scaling::kFit, Scaling::kFill}) {
        const PagePlacement p =
            PlacePage(kA5Page, kUneven, s, Orientation::kAbsent, Content::kDocument);
        const Rect r = Landed(p, kA5Page.media);
        const auto [cx, cy] = s == Scaling::kNone ? PaperCentre(kUneven) : AreaCentre(kUneven);
        EXPECT_NEAR(r.cx(), cx, 1e-6) << static_cast<int>(s);
        EXPECT_NEAR(r.cy(), cy, 1e-6) << static_cast<int>(s);
    }
    // A large page on paper without margins fills it; with margins it is fitted.
    EXPECT_EQ(DocumentScaling({&kA3Page, 1}, kBorderless, Scaling::kAuto, Content::kDocument),
              Scaling::kFill);
    EXPECT_EQ(DocumentScaling({&kA3Page, 1}, kBorderless, Scaling::kAutoFit, Content::kDocument),
              Scaling::kFit);
    EXPECT_EQ(DocumentScaling({&kA3Page, 1}, kUneven, Scaling::kAuto, Content::kDocument),
              Scaling::kFit);
}

// The turn for orientation-requested on portrait, landscape and /Rotate pages of A4, checked
// by where the corner at the top-left of the page as displayed lands.
struct TurnCase {
    const char* name;
    PageInfo page;
    Orientation orientation;
    int turn;            // counter-clockwise
    const char* corner;  // where the displayed page's top-left corner lands
};

void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << c.name;
}

// The displayed page's top-left corner in user space: /Rotate turns the page clockwise.
std::pair<double, double> DisplayedTopLeft(const PageInfo& p) {
    const Box& b = p.media;
    switch (p.rotate) {
        case 90:
            return {b[0], b[1]};
        case 180:
            return {b[2], b[1]};
        case 270:
            return {b[2], b[3]};
        default:
            return {b[0], b[3]};
    }
}

const TurnCase kTurnCases[] = {
    {"PortraitAbsent", kA4Page, Orientation::kAbsent, 0, "TL"},
    {"PortraitAsked3", kA4Page, Orientation::kPortrait, 0, "TL"},
    {"PortraitAsked4", kA4Page, Orientation::kLandscape, 180, "BR"},
    {"PortraitAsked5", kA4Page, Orientation::kReverseLandscape, 0, "TL"},
    {"PortraitAsked6", kA4Page, Orientation::kReversePortrait, 180, "BR"},
    // A landscape page turns a quarter: its top edge to the left, or with 5 and 6 to the right.
    {"LandscapeAbsent", kA4Landscape, Orientation::kAbsent, 90, "BL"},
    {"LandscapeAsked3", kA4Landscape, Orientation::kPortrait, 90, "BL"},
    {"LandscapeAsked4", kA4Landscape, Orientation::kLandscape, 90, "BL"},
    {"LandscapeAsked5", kA4Landscape, Orientation::kReverseLandscape, 270, "TR"},
    {"LandscapeAsked6", kA4Landscape, Orientation::kReversePortrait, 270, "TR"},
    // /Rotate makes a portrait sheet a landscape page: it turns as one.
    {"Rotate90Absent", Page(595, 842, 90), Orientation::kAbsent, 90, "BL"},
    {"Rotate90Asked5", Page(595, 842, 90), Orientation::kReverseLandscape, 270, "TR"},
    {"Rotate270Absent", Page(595, 842, 270), Orientation::kAbsent, 90, "BL"},
    {"Rotate180Absent", Page(595, 842, 180), Orientation::kAbsent, 0, "TL"},
    {"Rotate180Asked4", Page(595, 842, 180), Orientation::kLandscape, 180, "BR"},
};

class PlacementTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(PlacementTurn, TurnsAsAsked) {
    const TurnCase& c = GetParam();
    for (Scaling s : {Scaling::kNone, Scaling::kFit}) {
        const PagePlacement p = PlacePage(c.page, kA4, s, c.orientation, Content::kDocument);
        EXPECT_EQ(p.turn, c.turn);
        const auto [x, y] = DisplayedTopLeft(c.page);
        EXPECT_EQ(Corner(kA4, Map(p, x, y)), c.corner);
        // The page lies on the paper the long way up, centred.
        const Rect r = Landed(p, c.page.media);
        EXPECT_LT(r.w(), r.h());
        const auto [cx, cy] = s == Scaling::kNone ? PaperCentre(kA4) : AreaCentre(kA4);
        EXPECT_NEAR(r.cx(), cx, 1e-6);
        EXPECT_NEAR(r.cy(), cy, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(A4, PlacementTurn, ::testing::ValuesIn(kTurnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The CropBox, not the MediaBox, is the page; a TrimBox wins over both.
TEST(Placement, CropBoxSmallerThanMediaBox) {
    PageInfo page = kA3Page;
    page.crop = Box{100, 150, 520, 745};  // 420 x 595, A5
    // Only the CropBox's size counts: an A3 sheet cropped to A5 is not large.
    ASSERT_EQ(DocumentScaling({&page, 1}, kA4, Scaling::kAuto, Content::kDocument), Scaling::kNone);
    const PagePlacement none =
        PlacePage(page, kA4, Scaling::kNone, Orientation::kAbsent, Content::kDocument);
    const Rect r = Landed(none, *page.crop);
    EXPECT_NEAR(r.w(), 420 * k, 1e-6);
    EXPECT_NEAR(r.h(), 595 * k, 1e-6);
    EXPECT_NEAR(r.cx(), PaperCentre(kA4).first, 1e-6);
    EXPECT_NEAR(r.cy(), PaperCentre(kA4).second, 1e-6);

    const PagePlacement fit =
        PlacePage(page, kA4, Scaling::kFit, Orientation::kAbsent, Content::kDocument);
    EXPECT_NEAR(fit.scale, kA5Fit, 1e-9);
    const Rect f = Landed(fit, *page.crop);
    EXPECT_NEAR(f.cx(), AreaCentre(kA4).first, 1e-6);
    EXPECT_NEAR(f.cy(), AreaCentre(kA4).second, 1e-6);
    // Fitted, what lies outside the CropBox is clipped away: it spans the width of the
    // printable area, not its height.
    EXPECT_EQ(fit.clip[0], 0);
    EXPECT_EQ(fit.clip[2], AreaWidth(kA4));
    EXPECT_EQ(fit.clip[1], static_cast<int>(std::floor(f.y0 + 1e-6)));
    EXPECT_EQ(fit.clip[3], static_cast<int>(std::ceil(f.y1 - 1e-6)));
    EXPECT_GT(fit.clip[1], 30);
    EXPECT_LT(fit.clip[3], AreaHeight(kA4) - 30);

    page.trim = Box{200, 300, 400, 500};  // 200 x 200
    const PagePlacement trimmed =
        PlacePage(page, kA4, Scaling::kFit, Orientation::kAbsent, Content::kDocument);
    EXPECT_NEAR(trimmed.scale, 571.0 / 200, 1e-9);
    const Rect t = Landed(trimmed, *page.trim);
    EXPECT_NEAR(t.cx(), AreaCentre(kA4).first, 1e-6);
    EXPECT_NEAR(t.cy(), AreaCentre(kA4).second, 1e-6);
}

// UserUnit scales the page's box.
TEST(Placement, UserUnitScalesThePage) {
    PageInfo page = Page(297.5, 421);
    page.userUnit = 2;  // an A4 page in half-size units
    const PagePlacement p =
        PlacePage(page, kA4, Scaling::kNone, Orientation::kAbsent, Content::kDocument);
    const Rect r = Landed(p, page.media);
    EXPECT_NEAR(r.w(), 595 * k, 1e-6);
    EXPECT_NEAR(r.h(), 842 * k, 1e-6);
    page.userUnit = 3;  // 892.5 x 1263: large
    EXPECT_EQ(DocumentScaling({&page, 1}, kA4, std::nullopt, Content::kDocument), Scaling::kFit);
}

// auto looks at the whole document: one large page (either way round) scales every page, small
// ones up; without one no page is scaled.
TEST(Placement, MixedSizesScaleAsOneDocument) {
    struct Case {
        std::vector<PageInfo> pages;
        std::optional<Scaling> asked;
        Scaling chosen;
    };
    const Case cases[] = {
        {{kA4Page, kA5Page, kA4Landscape}, std::nullopt, Scaling::kNone},
        {{kA4Page, kA5Page, kA3Page}, std::nullopt, Scaling::kFit},
        {{kA5Page, Page(1191, 842)}, Scaling::kAuto, Scaling::kFit},
        {{kA5Page, kLetterPage}, Scaling::kAutoFit, Scaling::kFit},
        // The spooler's 2 % of slack: 607 x 858 is within it, 608 x 842 is not.
        {{kA5Page, Page(607, 858)}, Scaling::kAuto, Scaling::kNone},
        {{kA5Page, Page(608, 842)}, Scaling::kAuto, Scaling::kFit},
        {{kA5Page, kA3Page}, Scaling::kNone, Scaling::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages.size());
        EXPECT_EQ(DocumentScaling(c.pages, kA4, c.asked, Content::kDocument), c.chosen);
    }
    // In a fitted document the A5 page is scaled up and the landscape page turns.
    const PagePlacement a5 =
        PlacePage(kA5Page, kA4, Scaling::kFit, Orientation::kAbsent, Content::kDocument);
    EXPECT_NEAR(a5.scale, kA5Fit, 1e-9);
    const PagePlacement wide =
        PlacePage(Page(1191, 842), kA4, Scaling::kFit, Orientation::kAbsent, Content::kDocument);
    EXPECT_EQ(wide.turn, 90);
    EXPECT_NEAR(wide.scale, kA3Fit, 1e-9);
}

// Images follow the CUPS image filter: a job silent on scaling fits the image; auto fits only
// an image larger than the printable area at its natural size; the larger fit picks the turn.
TEST(Placement, ImagesFitByDefaultAndTurnForTheLargerPrint) {
    const PageInfo small = Page(300, 200);   // landscape, fits
    const PageInfo large = Page(900, 1200);  // portrait, larger than the printable area
    EXPECT_EQ(DocumentScaling({&small, 1}, kA4, std::nullopt, Content::kImage), Scaling::kFit);
    EXPECT_EQ(DocumentScaling({&small, 1}, kA4, Scaling::kAuto, Content::kImage), Scaling::kNone);
    EXPECT_EQ(DocumentScaling({&large, 1}, kA4, Scaling::kAuto, Content::kImage), Scaling::kFit);
    EXPECT_EQ(DocumentScaling({&large, 1}, kA4, Scaling::kAutoFit, Content::kImage), Scaling::kFit);
    // 800 x 560 turned fits the area (571 x 818): no scaling.
    const PageInfo wide = Page(800, 560);
    EXPECT_EQ(DocumentScaling({&wide, 1}, kA4, Scaling::kAuto, Content::kImage), Scaling::kNone);
    EXPECT_EQ(DocumentScaling({&small, 1}, kA4, Scaling::kFill, Content::kImage), Scaling::kFill);

    // Fitted, the landscape image prints larger turned; a square one stays upright.
    const PagePlacement fitted =
        PlacePage(small, kA4, Scaling::kFit, Orientation::kAbsent, Content::kImage);
    EXPECT_EQ(fitted.turn, 90);
    EXPECT_NEAR(fitted.scale, std::min(571.0 / 200, 818.0 / 300), 1e-9);
    const PageInfo square = Page(300, 300);
    EXPECT_EQ(PlacePage(square, kA4, Scaling::kFit, Orientation::kAbsent, Content::kImage).turn, 0);
    // Asked orientation decides; 4 and 5 both turn left.
    EXPECT_EQ(PlacePage(small, kA4, Scaling::kFit, Orientation::kPortrait, Content::kImage).turn,
              0);
    for (Orientation o : {Orientation::kLandscape, Orientation::kReverseLandscape}) {
        EXPECT_EQ(PlacePage(square, kA4, Scaling::kFit, o, Content::kImage).turn, 90);
        EXPECT_EQ(PlacePage(square, kA4, Scaling::kNone, o, Content::kImage).turn, 90);
    }
    // At natural size a landscape image on portrait paper turns left, centred on the paper.
    const PagePlacement natural =
        PlacePage(small, kA4, Scaling::kNone, Orientation::kAbsent, Content::kImage);
    EXPECT_EQ(natural.turn, 90);
    EXPECT_EQ(Corner(kA4, Map(natural, 0, 200)), "BL");
    const Rect r = Landed(natural, small.media);
    EXPECT_NEAR(r.w(), 200 * k, 1e-6);
    EXPECT_NEAR(r.cx(), PaperCentre(kA4).first, 1e-6);
    EXPECT_NEAR(r.cy(), PaperCentre(kA4).second, 1e-6);
}

}  // namespace
}  // namespace vldriver
