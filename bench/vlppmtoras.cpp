// vlppmtoras [--gray] < pages.ppm > pages.ras: binary PPM pages (P6, maxval 255, as vlpagegen
// writes them) as a CUPS raster stream of A4 pages at 600 dpi, the way the spooler hands pages
// to the CUPS filter; --gray writes 8-bit gray pages (white is 255) of the pixels' green.
#include <cups/raster.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
    const bool gray = argc == 2 && std::strcmp(argv[1], "--gray") == 0;
    if (argc > 2 || (argc == 2 && !gray)) {
        std::fputs("usage: vlppmtoras [--gray] < pages.ppm > pages.ras\n", stderr);
        return 2;
    }
    cups_raster_t* out = cupsRasterOpen(STDOUT_FILENO, CUPS_RASTER_WRITE);
    unsigned width = 0;
    unsigned height = 0;
    int pages = 0;
    while (ReadHeader(stdin, width, height)) {
        cups_page_header2_t h = PageHeader(width, height, gray);
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
        std::vector<uint8_t> line(h.cupsBytesPerLine);
        if (!cupsRasterWriteHeader2(out, &h)) {
            break;
        }
        for (unsigned y = 0; y < height; ++y) {
            if (std::fread(rgb.data(), 1, rgb.size(), stdin) != rgb.size()) {
                std::fputs("vlppmtoras: the input ends inside a page\n", stderr);
                return 1;
            }
            const uint8_t* src = rgb.data();
            if (gray) {
                for (unsigned x = 0; x < width; ++x) {
                    line[x] = rgb[3 * x + 1];
                }
                src = line.data();
            }
            if (cupsRasterWritePixels(out, const_cast<uint8_t*>(src), h.cupsBytesPerLine) == 0) {
                std::fputs("vlppmtoras: write error\n", stderr);
                return 1;
            }
        }
        ++pages;
    }
    cupsRasterClose(out);
    return pages > 0 ? 0 : 1;
}
