#include "placement.h"

#include <algorithm>
#include <cmath>

namespace vldriver {
namespace {

constexpr double kPixelsPerPoint = kResolution / 72.0;

struct Area {
    double left, bottom, right, top;  // points
    double width() const { return right - left; }
    double height() const { return top - bottom; }
};

Area AreaOf(const Paper& paper) {
    return {static_cast<double>(paper.left), static_cast<double>(paper.bottom),
            static_cast<double>(paper.right), static_cast<double>(paper.top)};
}

// The box a page is laid out by: the TrimBox, else the CropBox, else the MediaBox.
const Box& LayoutBox(const PageInfo& page) {
    return page.trim ? *page.trim : page.crop ? *page.crop : page.media;
}

// The page's size as it is displayed: its box in points, turned by /Rotate.
std::pair<double, double> DisplayedSize(const PageInfo& page) {
    const Box& b = LayoutBox(page);
    double w = (b[2] - b[0]) * page.userUnit;
    double h = (b[3] - b[1]) * page.userUnit;
    if (((page.rotate % 360) + 360) % 180 != 0) {
        std::swap(w, h);
    }
    return {w, h};
}

// Counter-clockwise degrees that orientation-requested turns a page by (the PPD's landscape
// orientation is +90).
int RequestedTurn(Orientation o) {
    switch (o) {
        case Orientation::kLandscape:
            return 90;
        case Orientation::kReverseLandscape:
            return 270;
        case Orientation::kReversePortrait:
            return 180;
        default:
            return 0;
    }
}

// A page larger than the paper, with the spooler's 2 % of slack, in either orientation.
bool LargerThanPaper(const PageInfo& page, const Paper& paper) {
    const auto [dw, dh] = DisplayedSize(page);
    const double w = std::trunc(dw * 100 / 102);
    const double h = std::trunc(dh * 100 / 102);
    return (w > paper.width || h > paper.height) && (h > paper.width || w > paper.height);
}

// A document page turns so that its long side lies as the paper's, then as asked.
int DocumentTurn(double dw, double dh, const Paper& paper, Orientation o) {
    const int asked = RequestedTurn(o);
    const bool landscapePaper = paper.width > paper.height;
    const bool targetLandscape = landscapePaper == (asked % 180 == 0);
    return ((dw > dh) != targetLandscape ? 90 : 0) + asked;
}

// An image fitted to the page takes the orientation that prints it larger; otherwise a
// landscape image on portrait paper, or one asked to print landscape, turns left.
int ImageTurn(double dw, double dh, const Paper& paper, Scaling scaling, Orientation o) {
    const bool askedLandscape = o == Orientation::kLandscape || o == Orientation::kReverseLandscape;
    if (scaling == Scaling::kFit) {
        if (o != Orientation::kAbsent) {
            return askedLandscape ? 90 : 0;
        }
        const Area a = AreaOf(paper);
        const double upright = std::min(a.width() / dw, a.height() / dh);
        const double turned = std::min(a.width() / dh, a.height() / dw);
        return turned > upright ? 90 : 0;
    }
    const bool landscapeOnPortrait = (dw > dh) != (paper.width > paper.height);
    return landscapeOnPortrait || askedLandscape ? 90 : 0;
}

// Turns (x, y) counter-clockwise by a multiple of 90 degrees.
std::pair<double, double> Turned(double x, double y, int degrees) {
    switch (((degrees % 360) + 360) % 360) {
        case 90:
            return {-y, x};
        case 180:
            return {-x, -y};
        case 270:
            return {y, -x};
        default:
            return {x, y};
    }
}

// The pixels a user-space box covers (any part of a pixel), half-open.
std::array<int, 4> BoxPixels(const std::array<double, 6>& m, const Box& b) {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (double x : {b[0], b[2]}) {
        for (double y : {b[1], b[3]}) {
            const double px = m[0] * x + m[2] * y + m[4];
            const double py = m[1] * x + m[3] * y + m[5];
            x0 = std::min(x0, px);
            x1 = std::max(x1, px);
            y0 = std::min(y0, py);
            y1 = std::max(y1, py);
        }
    }
    return {static_cast<int>(std::floor(x0 + 1e-6)), static_cast<int>(std::floor(y0 + 1e-6)),
            static_cast<int>(std::ceil(x1 - 1e-6)), static_cast<int>(std::ceil(y1 - 1e-6))};
}

}  // namespace

std::optional<Scaling> ScalingNamed(std::string_view keyword) {
    static constexpr std::pair<std::string_view, Scaling> kNames[] = {
        {"auto", Scaling::kAuto},
        {"auto-fit", Scaling::kAutoFit},
        {"fit", Scaling::kFit},
        {"fill", Scaling::kFill},
        {"none", Scaling::kNone}};
    for (const auto& [name, scaling] : kNames) {
        if (keyword == name) {
            return scaling;
        }
    }
    return std::nullopt;
}

std::optional<Orientation> OrientationNamed(std::string_view value) {
    static constexpr std::pair<std::string_view, Orientation> kNames[] = {
        {"3", Orientation::kPortrait},
        {"portrait", Orientation::kPortrait},
        {"4", Orientation::kLandscape},
        {"landscape", Orientation::kLandscape},
        {"5", Orientation::kReverseLandscape},
        {"reverse-landscape", Orientation::kReverseLandscape},
        {"6", Orientation::kReversePortrait},
        {"reverse-portrait", Orientation::kReversePortrait},
        {"7", Orientation::kAbsent},
        {"none", Orientation::kAbsent}};
    for (const auto& [name, o] : kNames) {
        if (value == name) {
            return o;
        }
    }
    return std::nullopt;
}

int AreaWidth(const Paper& paper) {
    return static_cast<int>(std::lround((paper.right - paper.left) * kPixelsPerPoint));
}

int AreaHeight(const Paper& paper) {
    return static_cast<int>(std::ceil((paper.top - paper.bottom) * kPixelsPerPoint - 1e-9));
}

Scaling DocumentScaling(std::span<const PageInfo> pages, const Paper& paper,
                        std::optional<Scaling> asked, Content content) {
    if (content == Content::kImage) {
        if (!asked) {
            return Scaling::kFit;
        }
        if (*asked != Scaling::kAuto && *asked != Scaling::kAutoFit) {
            return *asked;
        }
        const Area a = AreaOf(paper);
        for (const PageInfo& page : pages) {
            auto [w, h] = DisplayedSize(page);
            if (ImageTurn(w, h, paper, Scaling::kNone, Orientation::kAbsent) != 0) {
                std::swap(w, h);
            }
            if (w > a.width() || h > a.height()) {
                return Scaling::kFit;
            }
        }
        return Scaling::kNone;
    }
    const Scaling scaling = asked.value_or(Scaling::kAuto);
    if (scaling != Scaling::kAuto && scaling != Scaling::kAutoFit) {
        return scaling;
    }
    const bool large = std::any_of(pages.begin(), pages.end(),
                                   [&](const PageInfo& p) { return LargerThanPaper(p, paper); });
    if (!large) {
        return Scaling::kNone;
    }
    const bool margins =
        paper.right - paper.left != paper.width || paper.top - paper.bottom != paper.height;
    return scaling == Scaling::kAutoFit || margins ? Scaling::kFit : Scaling::kFill;
}

PagePlacement PlacePage(const PageInfo& page, const Paper& paper, Scaling scaling,
                        Orientation orientation, Content content) {
    const Box& b = LayoutBox(page);
    const auto [dw, dh] = DisplayedSize(page);
    const int turn = content == Content::kImage ? ImageTurn(dw, dh, paper, scaling, orientation)
                                                : DocumentTurn(dw, dh, paper, orientation);
    const int user = ((turn - page.rotate) % 360 + 360) % 360;  // turn of the user space
    const double fw = turn % 180 == 0 ? dw : dh;
    const double fh = turn % 180 == 0 ? dh : dw;

    const Area area = AreaOf(paper);
    double s = 1;
    double cx = paper.width / 2.0;
    double cy = paper.height / 2.0;
    if (scaling == Scaling::kFit || scaling == Scaling::kFill) {
        const double sx = area.width() / fw;
        const double sy = area.height() / fh;
        s = scaling == Scaling::kFit ? std::min(sx, sy) : std::max(sx, sy);
        cx = (area.left + area.right) / 2;
        cy = (area.bottom + area.top) / 2;
    }
    // User space to paper points: the box to the origin, UserUnit, turned, the turned box
    // shifted to start at the origin, scaled, centred.
    const double u = page.userUnit;
    double minX = 1e300;
    double minY = 1e300;
    for (double x : {b[0], b[2]}) {
        for (double y : {b[1], b[3]}) {
            const auto [tx, ty] = Turned((x - b[0]) * u, (y - b[1]) * u, user);
            minX = std::min(minX, tx);
            minY = std::min(minY, ty);
        }
    }
    const auto [r0, r1] = Turned(1, 0, user);  // images of the unit vectors
    const auto [r2, r3] = Turned(0, 1, user);
    const double a = r0 * s * u;
    const double bb = r1 * s * u;
    const double c = r2 * s * u;
    const double d = r3 * s * u;
    const double ox = cx - s * fw / 2;
    const double oy = cy - s * fh / 2;
    const double e = ox - s * minX - (a * b[0] + c * b[1]);
    const double f = oy - s * minY - (bb * b[0] + d * b[1]);

    // Paper points to pixels of the printable area, origin top-left, y down.
    const double k = kPixelsPerPoint;
    PagePlacement p;
    p.matrix = {a * k, -bb * k, c * k, -d * k, (e - area.left) * k, (area.top - f) * k};
    p.clip = {0, 0, AreaWidth(paper), AreaHeight(paper)};
    if (scaling == Scaling::kFit) {  // the page box clips too
        const std::array<int, 4> box = BoxPixels(p.matrix, b);
        p.clip = {std::max(p.clip[0], box[0]), std::max(p.clip[1], box[1]),
                  std::min(p.clip[2], box[2]), std::min(p.clip[3], box[3])};
    }
    p.turn = turn % 360;
    p.scale = s;
    return p;
}

}  // namespace vldriver
