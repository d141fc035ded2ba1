// The CUPS filter's side of the page raster on arbitrary input: every page header checked,
// and each page it accepts read into the canvas as the filter reads it; the job's text values
// cleaned from the same bytes.
#include <cups/raster.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "canvas.h"
#include "fuzz_support.h"
#include "rasterformat.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

ssize_t ReadInput(void* context, unsigned char* buffer, size_t length) {
    auto* in = static_cast<Input*>(context);
    const size_t n = std::min(length, in->size - in->at);
    std::memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return static_cast<ssize_t>(n);
}

// Takes the canvas and drops it; counts what it was given.
class CountingSink final : public vlcups::ByteSink {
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
constexpr uint64_t kMaxPageBytes = uint64_t{1} << 20;

void ReadPages(cups_raster_t* raster) {
    CountingSink sink;
    vlcups::CanvasWriter canvas(sink, false);
    cups_page_header2_t h;
    for (int page = 0; page < 16 && cupsRasterReadHeader2(raster, &h); ++page) {
        vlcups::RasterFormat f;
        if (!vlcups::FormatProblem(h, f).empty()) {
            continue;  // the filter skips it; reading past it is libcups's own code
        }
        VL_FUZZ_CHECK(f.width > 0 && f.height > 0 && f.scale >= 1);
        VL_FUZZ_CHECK(uint64_t{h.cupsBytesPerLine} ==
                      static_cast<uint64_t>(f.width) * static_cast<uint64_t>(f.channels));
        if (uint64_t{h.cupsBytesPerLine} * h.cupsHeight > kMaxPageBytes) {
            return;
        }
        // Offsets as the placement may give them: negative, inside, beyond the canvas.
        const vlcups::Placement place{kCanvasWidth, kCanvasHeight, (page % 3 - 1) * 5,
                                      (page % 5 - 2) * 7};
        const size_t before = sink.bytes;
        canvas.BeginPage(place, f);
        for (int y = 0; y < f.height;) {
            int count = f.height - y;
            uint8_t* lines = canvas.LineBuffer(count);
            const unsigned bytes = h.cupsBytesPerLine * static_cast<unsigned>(count);
            if (cupsRasterReadPixels(raster, lines, bytes) != bytes) {
                break;
            }
            VL_FUZZ_CHECK(canvas.WriteLines(lines, count));
            y += count;
        }
        VL_FUZZ_CHECK(canvas.EndPage());
        const std::string header =
            "P6\n" + std::to_string(kCanvasWidth) + " " + std::to_string(kCanvasHeight) + "\n255\n";
        // Whatever the raster, every page is one whole canvas.
        VL_FUZZ_CHECK(sink.bytes - before ==
                      header.size() + size_t{kCanvasWidth} * kCanvasHeight * 3);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512));
    const std::string cleaned = vlcups::PjlText(text);
    VL_FUZZ_CHECK(cleaned.size() <= vlcups::kPjlTextBytes);
    VL_FUZZ_CHECK(IsValidUtf8(cleaned));
    VL_FUZZ_CHECK(cleaned.find_first_of("\r\n\"") == std::string::npos);

    Input in{data, size};
    cups_raster_t* raster = cupsRasterOpenIO(ReadInput, &in, CUPS_RASTER_READ);
    if (raster != nullptr) {
        ReadPages(raster);
        cupsRasterClose(raster);
    }
    return 0;
}
