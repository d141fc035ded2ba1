/*
 * Runs through every line run of the reader's current page and samples three points: the centre
 * pixel, and the pixels mark pixels in from the top-left and from the bottom-right corner.
 */
#include "pageprobe.h"

namespace vltest {

PageProbe ProbePage(vljob::JobReader& reader, uint32_t mark) {
    const vljob::PageHeader& h = reader.header();
    PageProbe probe;
    vljob::LineRun run;
    while (reader.NextLines(run)) {
        // The size check sits inside the loop, so a page too small to probe is still read to its
        // end and its probe keeps the default values.
        if (h.width <= 2 * mark || h.height <= 2 * mark) {
            continue;
        }
        auto covers = [&](uint32_t y) {
            return y >= run.firstLine && y < run.firstLine + run.count;
        };
        // Only the first byte of a pixel is read, at x times the bytes per pixel within the run's
        // line.
        auto pixel = [&](uint32_t x) { return run.pixels[x * h.BytesPerPixel()]; };
        if (covers(h.height / 2)) {
            probe.center = pixel(h.width / 2);
        }
        if (covers(mark)) {
            probe.markTopLeft = pixel(mark) < 32;
        }
        if (covers(h.height - 1 - mark)) {
            probe.markBottomRight = pixel(h.width - 1 - mark) < 32;
        }
    }
    return probe;
}

}  // namespace vltest
