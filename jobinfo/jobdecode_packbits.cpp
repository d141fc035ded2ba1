/*
 * Decodes one raster line record: its first byte says how many times the line repeats, and the
 * bytes after it are PackBits-style codes counted in whole pixels that fill a caller-sized line
 * buffer. DecodeLineRecord strips the repeat byte and passes the rest to DecodePackBitsLine, then
 * adjusts the count of bytes consumed and sets the line count. LineStatusText turns a status into
 * a message.
 */
#include <algorithm>

#include "jobdecode.h"

namespace vljob {

namespace {

// White in the only colour spaces this job format uses (sGray and sRGB).
constexpr uint8_t kWhite = 0xFF;
// A control byte of this value ends the line: every pixel still empty is set to kWhite, and no
// more input is read.
constexpr uint8_t kFillWhite = 128;

}  // namespace

const char* LineStatusText(LineStatus status) {
    switch (status) {
        case LineStatus::kOk:
            return "ok";
        case LineStatus::kTruncated:
            return "the record ends before the line is complete";
        case LineStatus::kOverrun:
            return "a run or literal reaches past the end of the line";
        case LineStatus::kBadArguments:
            return "the line is not a whole number of pixels";
    }
    // Reached only for a value outside the four named statuses.
    return "unknown status";
}

LineDecode DecodePackBitsLine(std::span<const uint8_t> in, size_t bytesPerPixel,
                              std::span<uint8_t> line) {
    if (bytesPerPixel == 0 || line.size() % bytesPerPixel != 0) {
        return {LineStatus::kBadArguments, 0, 0};
    }
    size_t pos = 0;
    size_t filled = 0;
    // Each code counts whole pixels: control 2 repeats the next pixel 3 times, and control 254
    // copies 257 - 254 = 3 literal pixels. The loop stops as soon as the line is full, so any
    // bytes after it are left for the caller. An empty line returns kOk having consumed nothing.
    while (filled < line.size()) {
        if (pos >= in.size())
            return {LineStatus::kTruncated, pos, 0};
        const uint8_t control = in[pos];
        const size_t room = line.size() - filled;
        if (control == kFillWhite) {
            std::fill(line.begin() + filled, line.end(), kWhite);
            return {LineStatus::kOk, pos + 1, 0};
        }
        if (control < kFillWhite) {
            const size_t bytes = (size_t{control} + 1) * bytesPerPixel;
            // pos < in.size() holds here, so the subtraction cannot wrap.
            if (in.size() - pos - 1 < bytesPerPixel)
                return {LineStatus::kTruncated, pos, 0};
            if (bytes > room)
                return {LineStatus::kOverrun, pos, 0};
            const auto pixel = in.subspan(pos + 1, bytesPerPixel);
            for (size_t k = 0; k < bytes; k += bytesPerPixel) {
                std::copy(pixel.begin(), pixel.end(), line.begin() + filled + k);
            }
            filled += bytes;
            pos += 1 + bytesPerPixel;
        } else {
            const size_t bytes = (257 - size_t{control}) * bytesPerPixel;
            if (in.size() - pos - 1 < bytes)
                return {LineStatus::kTruncated, pos, 0};
            if (bytes > room)
                return {LineStatus::kOverrun, pos, 0};
            const auto pixels = in.subspan(pos + 1, bytes);
            std::copy(pixels.begin(), pixels.end(), line.begin() + filled);
            filled += bytes;
            pos += 1 + bytes;
        }
    }
    return {LineStatus::kOk, pos, 0};
}

LineDecode DecodeLineRecord(std::span<const uint8_t> in, size_t bytesPerPixel,
                            std::span<uint8_t> line) {
    if (in.empty()) {
        // Bad arguments are reported ahead of truncation, even when there is no input at all.
        if (bytesPerPixel == 0 || line.size() % bytesPerPixel != 0) {
            return {LineStatus::kBadArguments, 0, 0};
        }
        return {LineStatus::kTruncated, 0, 0};
    }
    LineDecode r = DecodePackBitsLine(in.subspan(1), bytesPerPixel, line);
    // Bad arguments consumed nothing, not even the repeat byte.
    if (r.status != LineStatus::kBadArguments)
        r.consumed += 1;
    // A repeat byte of 0 means one line, and 255 means 256 lines.
    if (r.status == LineStatus::kOk)
        r.lines = unsigned{in[0]} + 1;
    return r;
}

}  // namespace vljob
