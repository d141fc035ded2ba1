// A JPEG or PNG image as a one-page PDF, so that the renderer places and prints it like any
// page: the page is the image at its own resolution (200 ppi when it names none), turned and
// mirrored as its EXIF orientation says. JPEG data passes through undecoded; a PNG is decoded
// and written as 8-bit gray or RGB, transparency laid on white. Runs in a child process of its
// own (vlimagetopdf): the image is hostile data.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace vldriver {

// Images larger than this on either side, or with more pixels than kMaxImagePixels, are refused
// before any pixel is decoded.
inline constexpr uint32_t kMaxImageSide = 30000;
inline constexpr uint64_t kMaxImagePixels = uint64_t{300} << 20;

struct ImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    double xPpi = 200;
    double yPpi = 200;
    int orientation = 1;         // EXIF 1..8
    int components = 3;          // 1 gray, 3 RGB, 4 CMYK (JPEG only)
    bool adobeInverted = false;  // CMYK JPEG written by Adobe software: stored inverted
};

// Converts the image read from in (a JPEG or PNG file) to a PDF written to out.
MaybeError ImageToPdf(int in, int out);

// The EXIF orientation and resolution of a TIFF-structured EXIF block (without the "Exif\0\0"
// mark), into info; other tags are ignored, damage leaves info as it was.
void ReadExif(const uint8_t* data, size_t size, ImageInfo& info);

// The cm matrix that draws the image's unit square onto the page for its orientation, and the
// page's size in points.
struct ImagePage {
    double matrix[6];
    double width;
    double height;
};
ImagePage PageOf(const ImageInfo& info);

}  // namespace vldriver
