// The PackBits line encoder against a plain reading of the encoding rules and against the
// decoder, and whole pages (gray conversion, back sides, merged lines) through the decoder.
// Input: a mode byte, then
//   bit 1 clear: one line of pixels (gray, or RGB with bit 0 set);
//   bit 1 set: a width byte, then RGB page pixels; bit 0 colour, bit 2 back side.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "jobdecode.h"
#include "pwgraster.h"
#include "rastertovellmar.h"

namespace {

// One count byte covers 1 to 128 pixels: a run stores count - 1 (0 to 127), a literal stores (257
// - count) % 256.
constexpr size_t kMaxCount = 128;  // pixels in one run or literal
constexpr int kMaxPageWidth = 64;

// Compares pixels a and b of the line, bpp bytes each.
bool SamePixel(const uint8_t* line, size_t bpp, size_t a, size_t b) {
    return std::memcmp(line + a * bpp, line + b * bpp, bpp) == 0;
}

// Greedy from the left: runs of equal pixels, literals that stop before a pixel starting a run,
// the last pixel joining a literal that reaches it.
std::vector<uint8_t> ReferenceRecord(const uint8_t* line, size_t pixels, size_t bpp) {
    // The leading 0 byte matches a record that decodes to a single line (d.lines == 1 in
    // CheckLine).
    std::vector<uint8_t> out{0};
    size_t p = 0;
    while (p < pixels) {
        size_t count = 1;
        if (p + 1 < pixels && SamePixel(line, bpp, p, p + 1)) {
            while (count < kMaxCount && p + count < pixels && SamePixel(line, bpp, p, p + count)) {
                ++count;
            }
            // A run is written as count - 1 and then the pixel once; e.g. five equal pixels give
            // byte 4 and one pixel.
            out.push_back(static_cast<uint8_t>(count - 1));
            out.insert(out.end(), line + p * bpp, line + (p + 1) * bpp);
        } else {
            // The literal grows only while the next pair differs, so it stops just before a pixel
            // that begins a run.
            while (count < kMaxCount && p + count + 1 < pixels &&
                   !SamePixel(line, bpp, p + count, p + count + 1)) {
                ++count;
            }
            // A lone last pixel cannot start a run, so it joins the literal; e.g. pixels A B C:
            // the loop stops at count 2, this makes 3, and the byte is 254.
            if (count < kMaxCount && p + count + 1 == pixels) {
                ++count;
            }
            out.push_back(static_cast<uint8_t>((257 - count) % 256));
            out.insert(out.end(), line + p * bpp, line + (p + count) * bpp);
        }
        p += count;
    }
    return out;
}

void CheckLine(std::span<const uint8_t> line, bool color) {
    const size_t bpp = color ? 3 : 1;
    // A trailing partial pixel is dropped, so the line holds whole pixels only.
    line = line.first(line.size() - line.size() % bpp);

    RasterWriter w;
    w.nLineLength = static_cast<int>(line.size());
    w.nLineRepeat = 1;
    w.nPixelBytes = static_cast<int>(bpp);
    const long n = raster_write(&w, line.data());
    VL_FUZZ_CHECK(n >= 1 && static_cast<uint64_t>(n) <= w.nOutBufSize);
    const std::span<const uint8_t> record(w.pOutBuf.get(), static_cast<size_t>(n));

    const std::vector<uint8_t> want = ReferenceRecord(line.data(), line.size() / bpp, bpp);
    VL_FUZZ_CHECK(std::equal(record.begin(), record.end(), want.begin(), want.end()));

    // The 0x5A fill makes any byte the decoder fails to write show up as a mismatch.
    std::vector<uint8_t> decoded(line.size(), 0x5A);
    const vljob::LineDecode d = vljob::DecodeLineRecord(record, bpp, decoded);
    VL_FUZZ_CHECK(d.status == vljob::LineStatus::kOk);
    VL_FUZZ_CHECK(d.consumed == record.size() && d.lines == 1);
    VL_FUZZ_CHECK(std::equal(decoded.begin(), decoded.end(), line.begin(), line.end()));
}

uint8_t Gray(const uint8_t* px) {
    // The sums are taken in this order because floating addition is not associative, and another
    // order could change the truncated gray value by one.
    double t = px[1] * 0.59;
    t = px[2] * 0.11 + t;
    t = px[0] * 0.3 + t;
    return static_cast<uint8_t>(t);
}

std::vector<uint8_t> Expected(const uint8_t* rgb, size_t pixels, bool color, bool back) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < pixels; ++i) {
        // A back side reverses all pixels of the page, so the last line comes first and each line
        // is mirrored.
        const uint8_t* px = rgb + (back ? pixels - 1 - i : i) * 3;
        if (color) {
            out.insert(out.end(), px, px + 3);
        } else {
            out.push_back(Gray(px));
        }
    }
    return out;
}

// The data and size fields are valid only after Close, which closes the stream before returning
// them.
struct Memstream {
    char* data = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&data, &size);
    ~Memstream() {
        if (fp != nullptr) {
            std::fclose(fp);
        }
        std::free(data);
    }
    std::string_view Close() {
        std::fclose(fp);
        fp = nullptr;
        return {data, size};
    }
};

void CheckPage(std::span<const uint8_t> in, bool color, bool back) {
    if (in.empty()) {
        return;
    }
    // Width is 1 to 64 from the first byte, and height counts only whole lines, so leftover bytes
    // are ignored.
    const int width = 1 + in[0] % kMaxPageWidth;
    const std::span<const uint8_t> rgb = in.subspan(1);
    const int height = static_cast<int>(rgb.size() / (3 * static_cast<size_t>(width)));
    if (height == 0) {
        return;
    }
    PjpInfo job{};
    job.nPixelWidth = static_cast<int16_t>(width);
    job.nPixelHeight = static_cast<int16_t>(height);
    job.nBytesPerLine = 3 * width;

    Memstream records;
    VL_FUZZ_CHECK(records.fp != nullptr);
    VL_FUZZ_CHECK(EncodePwgPage(records.fp, rgb.data(), width, height, color, back, nullptr) ==
                  kPageEncoded);
    const auto header = MakePwgPageHeader(job, color);
    // The decoder reads a stream laid out as sync word, page header, then the encoded line
    // records.
    std::string stream(vljob::kSyncWord);
    stream.append(header.begin(), header.end());
    stream.append(records.Close());

    vljob::MemorySource src(stream);
    vljob::PwgReader reader(src);
    VL_FUZZ_CHECK(reader.NextPage());
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> previous;
    uint32_t previousCount = 0;
    vljob::LineRun run;
    while (reader.NextLines(run)) {
        // Identical lines share one record until it holds 256.
        const bool same =
            std::equal(run.pixels.begin(), run.pixels.end(), previous.begin(), previous.end());
        // Equal consecutive line records are allowed only when the previous one already holds the
        // maximum of 256 lines.
        VL_FUZZ_CHECK(!same || previousCount == 256);
        previous.assign(run.pixels.begin(), run.pixels.end());
        previousCount = run.count;
        for (uint32_t i = 0; i < run.count; ++i) {
            pixels.insert(pixels.end(), run.pixels.begin(), run.pixels.end());
        }
    }
    // The encoded page must decode to exactly one page.
    VL_FUZZ_CHECK(!reader.NextPage());
    VL_FUZZ_CHECK(pixels == Expected(rgb.data(), static_cast<size_t>(width) * height, color, back));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const bool color = (mode & 1) != 0;
    try {
        if ((mode & 2) == 0) {
            CheckLine(rest, color);
        } else {
            CheckPage(rest, color, (mode & 4) != 0);
        }
    } catch (const vljob::JobError& e) {
        // A decode error on encoder output counts as a fuzz failure, not as rejected input.
        vlfuzz::CheckFailed(e.what(), __FILE__, __LINE__);
    }
    return 0;
}
