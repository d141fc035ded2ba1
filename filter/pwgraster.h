// PWG raster page encoding: page header, PackBits line encoder, gray conversion, whole pages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct PjpInfo;

inline constexpr size_t kPwgHeaderSize = 1796;

// State of the line encoder; one per page.
struct RasterWriter {
    int nLineLength = 0;  // bytes in one input line
    int nLineRepeat = 0;  // lines per record as written in the repeat byte (+1)
    int nPixelBytes = 0;  // 3 (RGB) or 1 (gray)
    std::unique_ptr<uint8_t[]> pOutBuf;
    uint64_t nOutBufSize = 0;
    // Scratch of the gray encoder: which pixels equal their right neighbour.
    std::unique_ptr<uint64_t[]> pEqBits;
    size_t nEqWords = 0;
};

// Encodes one line of nLineLength bytes into pOutBuf: repeat byte, then PackBits. Returns the
// bytes produced, or -1 when the output buffer cannot be allocated or the writer is unusable.
long raster_write(RasterWriter* w, const uint8_t* line);

// One line of width RGB pixels to width gray bytes (0.3 R + 0.59 G + 0.11 B, truncated).
void makegray(uint8_t* gray, const uint8_t* rgb, int width);

// The page header for the job: colour (sRGB, 24 bits) or gray (sGray, 8 bits).
std::array<uint8_t, kPwgHeaderSize> MakePwgPageHeader(const PjpInfo& job, bool color);
// 0, or -1 when the header could not be written.
int WritePwgPageHeader(FILE* out, const PjpInfo& job, bool color);

inline constexpr int kPageEncoded = 0;
inline constexpr int kPageStopped = 1;  // stop() asked to end the page early
inline constexpr int kPageFailed = -1;  // output buffer or write failure

// Encodes an RGB page image (height lines of 3 * width bytes, top first) as line records into
// out, merging identical lines. backSide turns the page by 180 degrees. stop, when given, is
// asked every few dozen lines. On kPageStopped or kPageFailed the records before that point
// are written and nothing more.
int EncodePwgPage(FILE* out, const uint8_t* image, int width, int height, bool color, bool backSide,
                  bool (*stop)());
// The same for an all-white page, made one line at a time: no page image is needed.
int EncodePwgWhitePage(FILE* out, int width, int height, bool color, bool (*stop)());
