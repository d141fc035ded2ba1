// Placement of a spooler page raster on the paper's raster canvas, as 24-bit RGB lines.
#pragma once

#include <cstdint>
#include <functional>

#include "model.h"

namespace vlcups {

struct RasterFormat {
    int width = 0;
    int height = 0;
    int channels = 3;       // 1: gray, 3: RGB; 8 bits each
    bool inverted = false;  // gray where 0 is white (black ink)
};

struct Placement {
    int canvasWidth = 0;
    int canvasHeight = 0;
    int offsetX = 0;  // canvas position of the raster's top-left pixel; may be negative
    int offsetY = 0;
};

// A raster about the size of the whole paper lands at the origin; one about the size of the
// imaging area lands at the imaging area's top-left corner. What lies outside the canvas is
// cut, what the raster leaves uncovered is white.
Placement PlaceOnCanvas(int rasterWidth, int rasterHeight, const Paper& paper);

// Reads every raster line in order through readLine (a line of width * channels bytes; false
// when the input ends) and writes every canvas line (canvasWidth * 3 bytes) through writeLine
// (false stops). False when either side failed.
bool ComposePage(const Placement& placement, const RasterFormat& format,
                 const std::function<bool(uint8_t*)>& readLine,
                 const std::function<bool(const uint8_t*)>& writeLine);

}  // namespace vlcups
