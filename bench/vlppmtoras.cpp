// vlppmtoras [--gray] [--size W H] < pages.ppm > pages.ras: binary PPM pages (P6, maxval 255,
// as vlpagegen writes them) as a CUPS raster stream of A4 pages at 600 dpi, the way the spooler
// hands pages to the CUPS filter. --gray writes 8-bit gray pages (white is 255) of the pixels'
// green; --size makes the raster W x H pixels, cutting the page or adding white (a spooler
// renders A4 at 600 dpi as 4958 x 7017).
#include <cups/raster.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool ReadHeader(std::FILE* in, unsigned& width, unsigned& height) {
    unsigned maxval = 0;
    return std::fscanf(in, " P6 %u %u %u", &width, &height, &maxval) == 3 && maxval == 255 &&
           std::fgetc(in) != EOF && width > 0 && height > 0;
}

cups_page_header2_t PageHeader(unsigned width, unsigned height, bool gray) {
    cups_page_header2_t h{};
    h.PageSize[0] = 595;
    h.PageSize[1] = 842;
    h.HWResolution[0] = h.HWResolution[1] = 600;
    h.NumCopies = 1;
    h.cupsWidth = width;
    h.cupsHeight = height;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = gray ? 8 : 24;
    h.cupsBytesPerLine = width * (gray ? 1 : 3);
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = gray ? CUPS_CSPACE_W : CUPS_CSPACE_SRGB;
    return h;
}

int Usage() {
    std::fputs("usage: vlppmtoras [--gray] [--size W H] < pages.ppm > pages.ras\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool gray = false;
    unsigned outWidth = 0;
    unsigned outHeight = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gray") == 0) {
            gray = true;
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 2 < argc) {
            outWidth = static_cast<unsigned>(std::atoi(argv[i + 1]));
            outHeight = static_cast<unsigned>(std::atoi(argv[i + 2]));
            i += 2;
            if (outWidth == 0 || outHeight == 0) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    cups_raster_t* out = cupsRasterOpen(STDOUT_FILENO, CUPS_RASTER_WRITE);
    unsigned width = 0;
    unsigned height = 0;
    int pages = 0;
    while (ReadHeader(stdin, width, height)) {
        const unsigned w = outWidth != 0 ? outWidth : width;
        const unsigned hgt = outHeight != 0 ? outHeight : height;
        cups_page_header2_t h = PageHeader(w, hgt, gray);
        std::vector<uint8_t> rgb(static_cast<size_t>(std::max(width, w)) * 3, 0xFF);
        std::vector<uint8_t> line(h.cupsBytesPerLine);
        if (!cupsRasterWriteHeader2(out, &h)) {
            break;
        }
        for (unsigned y = 0; y < std::max(height, hgt); ++y) {
            if (y < height && std::fread(rgb.data(), 1, static_cast<size_t>(width) * 3, stdin) !=
                                  static_cast<size_t>(width) * 3) {
                std::fputs("vlppmtoras: the input ends inside a page\n", stderr);
                return 1;
            }
            if (y == height) {
                std::fill(rgb.begin(), rgb.end(), uint8_t{0xFF});
            }
            if (y >= hgt) {
                continue;
            }
            for (unsigned x = 0; x < w; ++x) {
                if (gray) {
                    line[x] = rgb[3 * x + 1];
                } else {
                    std::memcpy(&line[3 * x], &rgb[3 * x], 3);
                }
            }
            if (cupsRasterWritePixels(out, line.data(), h.cupsBytesPerLine) == 0) {
                std::fputs("vlppmtoras: write error\n", stderr);
                return 1;
            }
        }
        ++pages;
    }
    cupsRasterClose(out);
    return pages > 0 ? 0 : 1;
}
