#include "faultdocs.h"

#include "pdfmake.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vltest {
namespace {

void Be32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void Be16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// ---- PNG ----

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

std::string PngChunk(const char* type, const std::string& data) {
    std::string chunk;
    Be32(chunk, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    chunk += body;
    Be32(chunk, static_cast<uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    return chunk;
}

// An 8-bit RGB header.
std::string PngHeader(uint32_t width, uint32_t height) {
    std::string ihdr;
    Be32(ihdr, width);
    Be32(ihdr, height);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, adaptive, none
    return std::string(kPngSignature, 8) + PngChunk("IHDR", ihdr);
}

std::string Deflate(const std::string& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
    out.resize(size);
    return out;
}

// ---- JPEG ----

// The tables of a gray baseline JPEG whose every block is flat mid-gray: quantizers of 1, and
// Huffman tables of one code each (DC difference category 0, AC end of block), so that every
// block is the two bits 00.
std::string JpegHead(uint16_t width, uint16_t height) {
    std::string j = "\xFF\xD8";
    j += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00", 18);
    j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
    j += std::string("\xFF\xC0\x00\x0B\x08", 5);
    Be16(j, height);
    Be16(j, width);
    j += std::string("\x01\x01\x11\x00", 4);
    for (const char table : {'\x00', '\x10'}) {  // DC 0, AC 0
        j += std::string("\xFF\xC4\x00\x14", 4);
        j += table;
        j += '\x01';
        j += std::string(15, '\0');
        j += '\0';  // the one symbol: category 0 (DC), end of block (AC)
    }
    j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    return j;
}

// ---- PWG raster ----

void PutBe32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    }
}

// The xorshift generator of the noise documents.
uint8_t NextNoise(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<uint8_t>(x >> 24);
}

}  // namespace

namespace {

// Pages of pixels from pixel(x): the PWG raster document of NoisePwg and SpeckledPwg.
template <typename Pixel>
std::string GrayPwg(int pages, int dpi, Pixel pixel) {
    // A4 as the PWG media names it, 210 x 297 mm, and its size in points.
    const auto width = static_cast<uint32_t>(21000 * dpi / 2540);
    const auto height = static_cast<uint32_t>(29700 * dpi / 2540);
    std::string doc = "RaS2";
    for (int page = 0; page < pages; ++page) {
        // The page header: 1796 bytes, numbers big-endian at their offsets.
        std::string h(1796, '\0');
        h.replace(0, 9, "PwgRaster");
        PutBe32(h, 276, static_cast<uint32_t>(dpi));  // HWResolution
        PutBe32(h, 280, static_cast<uint32_t>(dpi));
        PutBe32(h, 292, 595);  // ImagingBoundingBox right, top
        PutBe32(h, 296, 841);
        PutBe32(h, 352, 595);  // PageSize, points
        PutBe32(h, 356, 841);
        PutBe32(h, 372, width);                         // cupsWidth
        PutBe32(h, 376, height);                        // cupsHeight
        PutBe32(h, 384, 8);                             // cupsBitsPerColor
        PutBe32(h, 388, 8);                             // cupsBitsPerPixel
        PutBe32(h, 392, width);                         // cupsBytesPerLine
        PutBe32(h, 400, 18);                            // cupsColorSpace: sGray
        PutBe32(h, 420, 1);                             // cupsNumColors
        PutBe32(h, 452, static_cast<uint32_t>(pages));  // TotalPageCount
        PutBe32(h, 456, 1);                             // CrossFeedTransform
        PutBe32(h, 460, 1);                             // FeedTransform
        PutBe32(h, 480, 0xFFFFFF);                      // AlternatePrimary: white
        h.replace(1732, 16, "iso_a4_210x297mm");        // PageSizeName
        doc += h;
        // Each line once (repeat byte 0), its pixels as literal runs of up to 128.
        for (uint32_t y = 0; y < height; ++y) {
            doc += '\0';
            for (uint32_t left = width; left > 0;) {
                const uint32_t run = std::min<uint32_t>(left, 128);
                doc += static_cast<char>(run == 1 ? 0 : 257 - run);
                for (uint32_t i = 0; i < run; ++i) {
                    doc += static_cast<char>(pixel());
                }
                left -= run;
            }
        }
    }
    return doc;
}

}  // namespace

std::string NoisePwg(int pages, int dpi, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    return GrayPwg(pages, dpi, [&x] { return NextNoise(x); });
}

std::string SpeckledPwg(int pages, int dpi, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    return GrayPwg(pages, dpi, [&x] { return NextNoise(x) < 16 ? 0 : 255; });
}

std::string NoisePng(uint32_t width, uint32_t height, uint32_t seed) {
    std::string raw;
    raw.reserve((size_t{width} * 3 + 1) * height);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t row = 0; row < height; ++row) {
        raw += '\0';  // filter: none
        for (uint32_t i = 0; i < width * 3; ++i) {
            raw += static_cast<char>(NextNoise(x));
        }
    }
    return PngHeader(width, height) + PngChunk("IDAT", Deflate(raw)) + PngChunk("IEND", "");
}

std::string TruncatedPng(size_t keep) {
    const std::string whole = NoisePng(32, 32);
    return whole.substr(0, std::min(keep, whole.size() / 2));
}

std::string PngHeaderClaiming(uint32_t width, uint32_t height) {
    // The first row's filter byte and a few pixels: the rest of the image is missing.
    return PngHeader(width, height) + PngChunk("IDAT", Deflate(std::string(16, '\0'))) +
           PngChunk("IEND", "");
}

std::string GrayJpeg(uint16_t width, uint16_t height) {
    const size_t blocks = size_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
    // Two zero bits a block; the last byte is padded with ones.
    std::string scan(blocks / 4, '\0');
    if (blocks % 4 != 0) {
        scan += static_cast<char>(0xFF >> (2 * (blocks % 4)));
    }
    return JpegHead(width, height) + scan + "\xFF\xD9";
}

std::string JpegHeaderClaiming(uint16_t width, uint16_t height) {
    return JpegHead(width, height) + std::string(2, '\0') + "\xFF\xD9";
}

std::string NestedFormsPdf(int levels, int fanout) {
    // Objects: 1 catalog, 2 pages, 3 page, 4 page content, 5.. the forms (form k is 4 + k).
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /XObject << /F 5 0 R "
        ">> >> /Contents 4 0 R >>",
        "<< /Length 5 >>\nstream\n/F Do\nendstream",
    };
    std::string draws;
    for (int i = 0; i < fanout; ++i) {
        draws += "q /F Do Q\n";
    }
    for (int k = 1; k <= levels; ++k) {
        const bool last = k == levels;
        const std::string content = last ? "0 0 72 72 re f\n" : draws;
        std::string form = "<< /Type /XObject /Subtype /Form /BBox [0 0 72 72]";
        if (!last) {
            form += " /Resources << /XObject << /F " + std::to_string(5 + k) + " 0 R >> >>";
        }
        form +=
            " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream";
        objects.push_back(form);
    }
    return PdfFromObjects(objects);
}

}  // namespace vltest
