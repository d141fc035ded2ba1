/*
 * Places one spooler page raster on the paper's white 24-bit canvas. PlaceOnCanvas picks the
 * raster's position by asking whether its size is nearer the whole paper or the imaging area.
 * ComposePage then streams the page through the two callbacks: it reads every raster line exactly
 * once and in order, writes exactly canvasHeight lines, and uses PlaceLine to clip and convert
 * each line that lands on the canvas.
 */
#include "canvas.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vlcups {
namespace {

// Converts the visible part of one raster line into its place on a white canvas line.
void PlaceLine(const Placement& p, const RasterFormat& f, const uint8_t* in, uint8_t* out) {
    // The whole line is whitened first, so columns the raster does not reach stay white.
    std::fill_n(out, static_cast<size_t>(p.canvasWidth) * 3, uint8_t{0xFF});
    // Clipping example: offsetX -10, raster width 5000, canvas 4960 gives first 10 and last
    // min(5000, 4970) = 4970, so raster columns 10 to 4969 fill canvas columns 0 to 4959.
    const int first = std::max(0, -p.offsetX);
    const int last = std::min(f.width, p.canvasWidth - p.offsetX);
    for (int x = first; x < last; ++x) {
        uint8_t* dst = out + static_cast<size_t>(x + p.offsetX) * 3;
        if (f.channels == 1) {
            // When inverted, 0 becomes 255, so black ink on an inverted gray raster prints as
            // black RGB.
            const uint8_t v = f.inverted ? static_cast<uint8_t>(255 - in[x]) : in[x];
            dst[0] = dst[1] = dst[2] = v;
        } else {
            std::copy_n(in + static_cast<size_t>(x) * 3, 3, dst);
        }
    }
}

}  // namespace

Placement PlaceOnCanvas(int rasterWidth, int rasterHeight, const Paper& paper) {
    Placement p{paper.pixelWidth, paper.pixelHeight, 0, 0};
    const int areaWidth = PointsToPixels(paper.right - paper.left);
    const int areaHeight = PointsToPixels(paper.top - paper.bottom);
    const int offFull =
        std::abs(rasterWidth - paper.pixelWidth) + std::abs(rasterHeight - paper.pixelHeight);
    const int offArea = std::abs(rasterWidth - areaWidth) + std::abs(rasterHeight - areaHeight);
    // Ties go to the paper origin. For example, a 4958 x 7017 raster on a 4960 x 7016 paper is 3
    // pixels off the full size, so it lands at the origin unless the imaging area is even closer.
    if (offArea < offFull) {
        p.offsetX = PointsToPixels(paper.left);
        // Paper edges are measured in points upward from the bottom, so the distance from the top
        // edge is height minus top.
        p.offsetY = PointsToPixels(paper.height - paper.top);
    }
    return p;
}

bool ComposePage(const Placement& placement, const RasterFormat& format,
                 const std::function<bool(uint8_t*)>& readLine,
                 const std::function<bool(const uint8_t*)>& writeLine) {
    std::vector<uint8_t> in(static_cast<size_t>(format.width) * format.channels);
    std::vector<uint8_t> out(static_cast<size_t>(placement.canvasWidth) * 3);
    std::vector<uint8_t> white(out.size(), 0xFF);
    int rasterLine = 0;
    // Raster lines above the canvas are read and dropped.
    for (; rasterLine < -placement.offsetY && rasterLine < format.height; ++rasterLine) {
        if (!readLine(in.data())) {
            return false;
        }
    }
    for (int y = 0; y < placement.canvasHeight; ++y) {
        // This is the raster line that belongs on canvas row y. Rows are visited in order, so when
        // it is in range it is always the next unread line (rasterLine equals wanted).
        const int wanted = y - placement.offsetY;
        if (wanted < 0 || wanted >= format.height) {
            if (!writeLine(white.data())) {
                return false;
            }
            continue;
        }
        if (!readLine(in.data())) {
            return false;
        }
        ++rasterLine;
        PlaceLine(placement, format, in.data(), out.data());
        if (!writeLine(out.data())) {
            return false;
        }
    }
    // Lines below the canvas still belong to the page.
    for (; rasterLine < format.height; ++rasterLine) {
        if (!readLine(in.data())) {
            return false;
        }
    }
    return true;
}

}  // namespace vlcups
