// CUPS raster files as the spooler hands them to a filter, written with libcups: 8 bits per
// colour, chunked. For the tests that link libcups (test_cups*).
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vltest {

struct RasterPage {
    uint8_t value = 255;                    // every sample, unless samples is given
    cups_cspace_t space = CUPS_CSPACE_RGB;  // W or K: 1 colour, RGB: 3, CMYK: 4
    unsigned dpi = 600;
    unsigned width = 8;  // pixels; the filter sandbox's canvas
    unsigned height = 6;
    unsigned points[2] = {595, 842};  // A4
    int bytesPerLineDelta = 0;        // a damaged header: bytes per line off by this
    unsigned bitsPerPixel = 0;        // 0: 8 per colour
    std::vector<uint8_t> samples = {};
};

// The raster file's bytes; copies goes into every page header's NumCopies.
std::string CupsRaster(const std::vector<RasterPage>& pages, unsigned copies = 1);

}  // namespace vltest
