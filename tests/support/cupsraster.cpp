/*
 * Writes each page's header and samples through libcups into a temporary file, then returns the
 * whole file as bytes. A page's header fields come from its RasterPage, and its pixel data is
 * sized from that header, so a damaged header produces data of the damaged size.
 */
#include "cupsraster.h"

#include <fcntl.h>
#include <unistd.h>

#include "process.h"

namespace vltest {

std::string CupsRaster(const std::vector<RasterPage>& pages, unsigned copies) {
    TempDir dir;
    const std::string path = dir / "job.ras";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
    for (const RasterPage& p : pages) {
        const bool gray = p.space == CUPS_CSPACE_W || p.space == CUPS_CSPACE_K;
        // Gray spaces get 1 channel and CMYK gets 4; every other space gets 3.
        const unsigned channels = gray ? 1 : p.space == CUPS_CSPACE_CMYK ? 4 : 3;
        cups_page_header2_t h{};
        h.PageSize[0] = p.points[0];
        h.PageSize[1] = p.points[1];
        h.HWResolution[0] = h.HWResolution[1] = p.dpi;
        h.NumCopies = copies;
        h.cupsWidth = p.width;
        h.cupsHeight = p.height;
        h.cupsBitsPerColor = 8;
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.cupsColorSpace = p.space;
        h.cupsBitsPerPixel = p.bitsPerPixel != 0 ? p.bitsPerPixel : 8 * channels;
        // Rounds the bits of a line up to whole bytes, then applies the delta. For example, width
        // 8 in RGB gives 24 bits per pixel and (192 + 7) / 8 = 24 bytes; a delta of -1 makes 23.
        h.cupsBytesPerLine = static_cast<unsigned>(
            static_cast<int>((p.width * h.cupsBitsPerPixel + 7) / 8) + p.bytesPerLineDelta);
        cupsRasterWriteHeader2(r, &h);
        // Fills bytesPerLine × height bytes with value; when samples is given it replaces this
        // buffer whole, whatever its size.
        std::vector<uint8_t> data(size_t{h.cupsBytesPerLine} * h.cupsHeight, p.value);
        if (!p.samples.empty()) {
            data = p.samples;
        }
        cupsRasterWritePixels(r, data.data(), static_cast<unsigned>(data.size()));
    }
    cupsRasterClose(r);
    close(fd);
    return ReadFile(path);
}

}  // namespace vltest
