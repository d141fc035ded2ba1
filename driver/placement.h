// Where each page of a document lands on the paper, as IPP's print-scaling and
// orientation-requested and the CUPS chain define it: turned, scaled and centred in the
// printable area, as one matrix from the page's user space to the pixels of the printable area.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "model.h"

namespace vldriver {

enum class Scaling { kAuto, kAutoFit, kFit, kFill, kNone };
// orientation-requested: absent, or portrait (3), landscape (4), reverse-landscape (5),
// reverse-portrait (6).
enum class Orientation {
    kAbsent = 0,
    kPortrait = 3,
    kLandscape = 4,
    kReverseLandscape = 5,
    kReversePortrait = 6
};

// The IPP keyword ("auto-fit") or enum value ("4"); nullopt for any other text.
std::optional<Scaling> ScalingNamed(std::string_view keyword);
std::optional<Orientation> OrientationNamed(std::string_view value);

using Box = std::array<double, 4>;  // x0 y0 x1 y1, points

// A page as the document describes it.
struct PageInfo {
    Box media{};
    std::optional<Box> crop;
    std::optional<Box> trim;
    int rotate = 0;  // /Rotate, clockwise degrees
    double userUnit = 1;
};

// Documents follow the PDF rules; images follow the rules of the CUPS image filter (a job that
// says nothing of scaling fits the image to the page; the larger fit decides the turn).
enum class Content { kDocument, kImage };

// The scaling that applies to every page of the document: auto and auto-fit look at all pages
// at once, so one large page scales them all. absent: the job says nothing of print-scaling.
Scaling DocumentScaling(std::span<const PageInfo> pages, const Paper& paper,
                        std::optional<Scaling> asked, Content content);

struct PagePlacement {
    // User space (points) to pixels of the printable area (origin at its top-left, y down):
    // x' = a x + c y + e, y' = b x + d y + f.
    std::array<double, 6> matrix{};
    std::array<int, 4> clip{};  // pixels of the printable area, x0 y0 x1 y1, half-open
    int turn = 0;               // counter-clockwise degrees the page is turned on the paper
    double scale = 1;
};

// The printable area of the paper in pixels: the raster every placed page is drawn on.
int AreaWidth(const Paper& paper);
int AreaHeight(const Paper& paper);

PagePlacement PlacePage(const PageInfo& page, const Paper& paper, Scaling scaling,
                        Orientation orientation, Content content);

}  // namespace vldriver
