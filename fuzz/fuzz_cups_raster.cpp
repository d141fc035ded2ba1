// The CUPS filter's side of the page raster on arbitrary input: a page header checked, and a
// page it accepts read into the canvas as the filter reads it; the job's text values cleaned
// from the same bytes. (libcups's own stream decoding is not under test here.)
#include <cups/raster.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "canvas.h"
#include "fuzz_support.h"
#include "pjltext.h"
#include "rasterformat.h"

namespace {

// Takes the canvas and drops it; counts what it was given.
class CountingSink final : public vldriver::ByteSink {
  public:
    bool Write(const iovec* parts, int count) override {
        for (int i = 0; i < count; ++i) {
            bytes += parts[i].iov_len;
        }
        return true;
    }
    size_t bytes = 0;
};

bool IsValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c >= 0x80 && c < 0xC2) {
            return false;
        }
        if (i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

constexpr int kCanvasWidth = 64;  // a small paper keeps every run fast
constexpr int kCanvasHeight = 48;
constexpr uint64_t kMaxLineBytes = uint64_t{1} << 16;

// One page as the CUPS filter reads it: the header as any bytes make it (enum fields
// included), then its lines from the rest of the input; lines the input lacks are never
// written, and the page must still come out as one whole canvas.
void ReadPage(const uint8_t* data, size_t size) {
    cups_page_header2_t h;
    if (size < sizeof h) {
        return;
    }
    std::memcpy(&h, data, sizeof h);
    data += sizeof h;
    size -= sizeof h;
    vldriver::RasterFormat f;
    if (vlcups::FormatProblem(h, f)) {
        return;
    }
    VL_FUZZ_CHECK(f.width > 0 && f.height > 0 && f.scale >= 1);
    VL_FUZZ_CHECK(uint64_t{h.cupsBytesPerLine} ==
                  static_cast<uint64_t>(f.width) * static_cast<uint64_t>(f.channels));
    if (uint64_t{h.cupsBytesPerLine} * static_cast<uint64_t>(f.scale) > kMaxLineBytes) {
        return;
    }
    CountingSink sink;
    vldriver::CanvasWriter canvas(sink, (h.cupsWidth & 1) != 0);
    // Offsets as the placement may give them: negative, inside, beyond the canvas.
    const auto offset = [](unsigned v, int span) {
        return static_cast<int>(v % static_cast<unsigned>(3 * span)) - span;
    };
    canvas.BeginPage({kCanvasWidth, kCanvasHeight, offset(h.cupsHeight, kCanvasWidth),
                      offset(h.cupsWidth, kCanvasHeight)},
                     f);
    size_t at = 0;
    for (int y = 0; y < f.height;) {
        int count = f.height - y;
        uint8_t* lines = canvas.LineBuffer(count);
        const size_t bytes = size_t{h.cupsBytesPerLine} * static_cast<size_t>(count);
        if (size - at < bytes) {
            break;  // the raster ended in the middle of the page
        }
        std::memcpy(lines, data + at, bytes);
        at += bytes;
        VL_FUZZ_CHECK(canvas.WriteLines(lines, count));
        y += count;
    }
    VL_FUZZ_CHECK(canvas.EndPage());
    const std::string header =
        "P6\n" + std::to_string(kCanvasWidth) + " " + std::to_string(kCanvasHeight) + "\n255\n";
    VL_FUZZ_CHECK(sink.bytes == header.size() + size_t{kCanvasWidth} * kCanvasHeight * 3);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512));
    const std::string cleaned = vldriver::PjlText(text);
    VL_FUZZ_CHECK(cleaned.size() <= vldriver::kPjlTextBytes);
    VL_FUZZ_CHECK(IsValidUtf8(cleaned));
    VL_FUZZ_CHECK(cleaned.find_first_of("\r\n\"") == std::string::npos);

    ReadPage(data, size);
    return 0;
}
