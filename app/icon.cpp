#include "icon.h"

#include <png.h>

#include <cstdint>
#include <vector>

namespace vlapp {
namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

// Fills the part of the square [x0, x1) x [y0, y1), in 1/16 of the side, with c.
void Box(std::vector<Rgba>& px, int side, int x0, int y0, int x1, int y1, Rgba c) {
    for (int y = y0 * side / 16; y < y1 * side / 16; ++y) {
        for (int x = x0 * side / 16; x < x1 * side / 16; ++x) {
            px[static_cast<size_t>(y * side + x)] = c;
        }
    }
}

void Append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), n);
}

void Flush(png_structp) {}

}  // namespace

std::string PrinterIconPng(int side) {
    // A laser printer seen from the front: a sheet in its top, its body, its output slot and a
    // strip of the three toner colours.
    std::vector<Rgba> px(static_cast<size_t>(side * side), Rgba{0, 0, 0, 0});
    Box(px, side, 4, 1, 12, 6, {250, 250, 250, 255});
    Box(px, side, 1, 5, 15, 13, {70, 78, 90, 255});
    Box(px, side, 3, 9, 13, 10, {20, 22, 26, 255});
    Box(px, side, 3, 11, 6, 12, {0, 170, 220, 255});
    Box(px, side, 6, 11, 9, 12, {220, 0, 130, 255});
    Box(px, side, 9, 11, 12, 12, {245, 210, 0, 255});
    Box(px, side, 12, 6, 14, 7, {90, 200, 90, 255});
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, Append, Flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < side; ++y) {
        png_write_row(png, reinterpret_cast<png_const_bytep>(&px[static_cast<size_t>(y * side)]));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace vlapp
