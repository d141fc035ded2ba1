/*
 * Checks a CUPS page header before any of its pixels are read, and either explains why it cannot
 * be printed or fills in the format the canvas writer needs. The fields are first copied into
 * plain unsigned numbers. The tests then run in a fixed order: colour space, colour order and bit
 * depth; bits per pixel; a non-empty size; a resolution that scales to 600 dpi by a whole factor;
 * a size that fits 65535 pixels once scaled; and a line length with no padding. The first failure
 * returns its message, and f is written only when every test passes. FormatOf is the same check
 * with only its outcome.
 */
#include "rasterformat.h"

#include <cstdint>
#include <cstring>

namespace vlcups {

namespace {

// The header's numeric fields copied as plain unsigned numbers: a hostile header may hold any
// value in the enum-typed ones, and loading such a value through its enum type is undefined.
struct RawHeader {
    uint32_t order, space, bitsPerColor, bitsPerPixel, bytesPerLine, width, height, xdpi, ydpi;
};

RawHeader RawOf(const cups_page_header2_t& h) {
    RawHeader r{};
    // These guarantee that memcpy copies exactly the enum's bytes into the 32-bit fields, with
    // nothing cut off or overrun.
    static_assert(sizeof h.cupsColorOrder == sizeof r.order);
    static_assert(sizeof h.cupsColorSpace == sizeof r.space);
    std::memcpy(&r.order, &h.cupsColorOrder, sizeof r.order);
    std::memcpy(&r.space, &h.cupsColorSpace, sizeof r.space);
    r.bitsPerColor = h.cupsBitsPerColor;
    r.bitsPerPixel = h.cupsBitsPerPixel;
    r.bytesPerLine = h.cupsBytesPerLine;
    r.width = h.cupsWidth;
    r.height = h.cupsHeight;
    r.xdpi = h.HWResolution[0];
    r.ydpi = h.HWResolution[1];
    return r;
}

// 1 for gray, 3 for RGB, 0 for any other colour space.
int ChannelsOf(uint32_t space, bool& inverted) {
    // Only the K space counts a high value as more ink; the canvas writer XORs such levels with
    // 0xFF to turn them into brightness.
    inverted = space == CUPS_CSPACE_K;
    switch (space) {
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_SW:
        case CUPS_CSPACE_K:
            return 1;
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            return 3;
        default:
            return 0;
    }
}

// The whole-number factor that brings a resolution to the printer's 600 dpi; 0 when none does.
int ScaleTo600(uint32_t xdpi, uint32_t ydpi) {
    // 300x300 gives 2 and 150x150 gives 4. 400 is refused because 600 % 400 is 200, 1200 because
    // it is above 600, 300x600 because the two axes differ, and 0 before the division could fail.
    if (xdpi != ydpi || xdpi == 0 || xdpi > 600 || 600 % xdpi != 0) {
        return 0;
    }
    return static_cast<int>(600 / xdpi);
}

}  // namespace

std::optional<std::string> FormatProblem(const cups_page_header2_t& h, RasterFormat& f) {
    const RawHeader r = RawOf(h);
    bool inverted = false;
    const int channels = ChannelsOf(r.space, inverted);
    if (channels == 0 || r.order != CUPS_ORDER_CHUNKED || r.bitsPerColor != 8) {
        return "the page raster is not 8-bit gray or RGB (colour space " + std::to_string(r.space) +
               ", " + std::to_string(r.bitsPerColor) + " bits per colour, colour order " +
               std::to_string(r.order) + ")";
    }
    // This is 8 bits per channel: 24 for RGB, 8 for gray.
    if (r.bitsPerPixel != 8u * static_cast<uint32_t>(channels)) {
        return "the page raster has " + std::to_string(r.bitsPerPixel) + " bits per pixel for " +
               std::to_string(channels) + " 8-bit colours";
    }
    if (r.width == 0 || r.height == 0) {
        return "the page raster is empty (" + std::to_string(r.width) + "x" +
               std::to_string(r.height) + " pixels)";
    }
    const int scale = ScaleTo600(r.xdpi, r.ydpi);
    if (scale == 0) {
        return "the page raster's resolution " + std::to_string(r.xdpi) + "x" +
               std::to_string(r.ydpi) +
               " dpi is not 600 dpi divided by a whole number (600, 300, 200, 150, ...)";
    }
    // The products are taken in 64 bits so that a huge width cannot wrap around. For example, 5000
    // pixels at 300 dpi is 10000 at 600 dpi and passes.
    if (uint64_t{r.width} * static_cast<uint64_t>(scale) > 65535 ||
        uint64_t{r.height} * static_cast<uint64_t>(scale) > 65535) {
        return "the page raster of " + std::to_string(r.width) + "x" + std::to_string(r.height) +
               " pixels is larger than any paper";
    }
    // No line padding is accepted: an RGB raster 4961 pixels wide needs exactly 14883 bytes per
    // line.
    if (uint64_t{r.bytesPerLine} != uint64_t{r.width} * static_cast<uint64_t>(channels)) {
        return "the page raster's line length of " + std::to_string(r.bytesPerLine) +
               " bytes does not match its width of " + std::to_string(r.width) + " pixels";
    }
    // Width and height are at most 65535 by now, so they fit in int.
    f.width = static_cast<int>(r.width);
    f.height = static_cast<int>(r.height);
    f.channels = channels;
    f.inverted = inverted;
    f.scale = scale;
    return {};
}

bool FormatOf(const cups_page_header2_t& h, RasterFormat& f) {
    return !FormatProblem(h, f);
}

}  // namespace vlcups
