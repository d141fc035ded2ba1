// Placement of a page raster on the paper's canvas, pushed line by line into a byte sink as the
// print filter's input: one binary PPM image (24-bit RGB) per page.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace vldriver {

struct RasterFormat {
    int width = 0;
    int height = 0;
    int channels = 3;       // 1: gray, 3: RGB; 8 bits each
    bool inverted = false;  // gray where 0 is white (black ink)
    int scale = 1;          // each raster pixel becomes scale x scale canvas pixels
};

struct Placement {
    int canvasWidth = 0;
    int canvasHeight = 0;
    int offsetX = 0;  // canvas position of the raster's top-left pixel; may be negative
    int offsetY = 0;
};

// A raster about the size of the whole paper lands at the origin; one about the size of the
// imaging area lands at the imaging area's top-left corner. What lies outside the canvas is
// cut, what the raster leaves uncovered is white.
Placement PlaceOnCanvas(int rasterWidth, int rasterHeight, const Paper& paper);

// A raster that holds only part of its page (an image the spooler fitted and centred) lands
// where the page's imaging box says: x0 y0 x1 y1 in points from the page's bottom-left, for a
// page pageHeightPt high. A box that is empty or not the raster's size places it as above.
Placement PlaceOnCanvas(int rasterWidth, int rasterHeight, const Paper& paper,
                        const std::array<double, 4>& imagingBox, double pageHeightPt);

// Where canvas bytes go: the print filter's pipe, a spool file.
class ByteSink {
  public:
    // Writes all parts in order; false when the sink takes no more.
    virtual bool Write(const iovec* parts, int count) = 0;

  protected:
    ~ByteSink() = default;
};

// The RGB pixel that the print filter turns back into gray level v when it prints a job in
// gray (its conversion truncates, so the plain (v, v, v) comes back one lower for some levels).
const std::array<uint8_t, 3>& GrayJobPixel(uint8_t v);

// Pushes pages onto the canvas: BeginPage, then every raster line in order through WriteLines
// (lines above or below the canvas are taken and dropped), then EndPage, which makes the rest
// of the canvas white. Canvas lines go to the sink in large batches, written once; RGB lines as
// wide as the canvas are read straight into them, and LineBuffer() gives room for many lines
// at a time, so a reader needs few reads.
class CanvasWriter {
  public:
    // grayJob: the print filter prints every page in gray, so gray rasters are widened to
    // GrayJobPixel instead of (v, v, v).
    CanvasWriter(ByteSink& sink, bool grayJob);

    void BeginPage(const Placement& placement, const RasterFormat& format);
    // Room for the next raster lines, back to back (width * channels bytes each), valid until
    // WriteLines. count asks for up to that many lines and gets how many fit (at least one).
    uint8_t* LineBuffer(int& count);
    // The next count raster lines, back to back. False when the sink failed.
    bool WriteLines(const uint8_t* lines, int count);

    uint8_t* LineBuffer() {
        int one = 1;
        return LineBuffer(one);
    }
    bool WriteLine(const uint8_t* line) { return WriteLines(line, 1); }
    bool EndPage();

  private:
    size_t LineBytes() const { return static_cast<size_t>(placement_.canvasWidth) * 3; }
    bool OnCanvas() const;
    bool Direct() const;
    uint8_t* Slot() { return slots_.data() + static_cast<size_t>(slot_) * LineBytes(); }
    void PrepareSlots();
    void PlaceLine(const uint8_t* in, uint8_t* out) const;
    void PlaceScaledLine(const uint8_t* in, uint8_t* out) const;
    bool PushLine(const uint8_t* line);
    bool QueueWhite(int lines);
    bool Queue(const uint8_t* data, size_t size);
    bool Flush();

    ByteSink& sink_;
    bool grayJob_;
    Placement placement_;
    RasterFormat format_;
    std::string header_;
    std::vector<uint8_t> slots_;  // canvas lines being batched, white outside the raster
    std::vector<uint8_t> white_;  // white canvas lines
    std::vector<uint8_t> scratch_;
    std::vector<iovec> parts_;
    Placement prepared_{};  // the geometry slots_ is white for
    int preparedWidth_ = -1;
    int slotCount_ = 0;
    int slot_ = 0;
    int rasterLine_ = 0;  // raster lines taken on this page
    int canvasLine_ = 0;  // canvas lines queued on this page
};

}  // namespace vldriver
