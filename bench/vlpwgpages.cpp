// vlpwgpages: binary PPM (P6) pages on stdin as an A4 600-dpi sRGB PWG raster document on
// stdout, as an IPP Everywhere client sends them to the printer application.
#include <cups/cups.h>
#include <cups/raster.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Reads "P6 <w> <h> 255" and the single white-space byte before the pixels.
bool ReadPpmHeader(int& width, int& height) {
    int maxval = 0;
    return std::scanf(" P6 %d %d %d", &width, &height, &maxval) == 3 && maxval == 255 &&
           std::fgetc(stdin) != EOF && width > 0 && height > 0;
}

}  // namespace

int main() {
    cups_raster_t* out = cupsRasterOpen(STDOUT_FILENO, CUPS_RASTER_WRITE_PWG);
    int width = 0;
    int height = 0;
    int pages = 0;
    while (ReadPpmHeader(width, height)) {
        cups_page_header2_t h;
        cupsRasterInitPWGHeader(&h, pwgMediaForPWG("iso_a4_210x297mm"), "srgb_8", 600, 600,
                                "one-sided", "normal");
        h.cupsWidth = static_cast<unsigned>(width);
        h.cupsHeight = static_cast<unsigned>(height);
        h.cupsBytesPerLine = h.cupsWidth * 3;
        cupsRasterWriteHeader2(out, &h);
        std::vector<unsigned char> line(h.cupsBytesPerLine);
        for (int y = 0; y < height; ++y) {
            if (std::fread(line.data(), 1, line.size(), stdin) != line.size()) {
                std::fprintf(stderr, "ERROR: page %d ends early\n", pages + 1);
                return 1;
            }
            cupsRasterWritePixels(out, line.data(), h.cupsBytesPerLine);
        }
        ++pages;
    }
    cupsRasterClose(out);
    if (pages == 0) {
        std::fprintf(stderr, "ERROR: no P6 pages on standard input\n");
        return 1;
    }
    return 0;
}
