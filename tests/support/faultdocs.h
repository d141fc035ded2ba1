// Small documents that are damaged, lie about their size or never finish drawing, for the
// printer application's fault tests. Each is made here, byte by byte, so that it is exactly the
// fault it stands for.
#pragma once

#include <cstdint>
#include <string>

namespace vltest {

// A whole PNG of width x height pseudo-random RGB pixels (noise does not compress, so even a
// small image is a file worth cutting).
std::string NoisePng(uint32_t width, uint32_t height, uint32_t seed = 1);

// A PNG cut short after `keep` bytes: its signature and header are whole, its image data ends
// in the middle.
std::string TruncatedPng(size_t keep = 600);

// A PNG whose header claims width x height pixels, followed by a few bytes of image data and
// its end: what a decoder that trusts the header would allocate for is never there.
std::string PngHeaderClaiming(uint32_t width, uint32_t height);

// A whole baseline JPEG of width x height mid-gray pixels (one gray component).
std::string GrayJpeg(uint16_t width, uint16_t height);

// A JPEG whose frame header claims width x height pixels, with two bytes of scan data.
std::string JpegHeaderClaiming(uint16_t width, uint16_t height);

// A PWG raster document of A4 pages of gray noise at dpi (600 divided by a whole number): a
// small file whose printer job is large, since noise does not compress (at 75 dpi about 0.7 MB
// a page once the print filter has made it 600 dpi).
std::string NoisePwg(int pages, int dpi = 75, uint32_t seed = 1);

// The same with one pixel in 16 black and the rest white: a printer job that compresses about
// as well as a page of text does (at 75 dpi some 80 KB a page).
std::string SpeckledPwg(int pages, int dpi = 75, uint32_t seed = 1);

// A one-page PDF of nested forms: the page draws form 1, each form draws the next `fanout`
// times, the last one fills a square. 60 levels of 4 are 4^60 squares: it draws for ever.
std::string NestedFormsPdf(int levels = 60, int fanout = 4);

}  // namespace vltest
