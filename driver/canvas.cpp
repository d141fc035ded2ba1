#include "canvas.h"

#include <algorithm>
#include <cstdlib>

namespace vldriver {
namespace {

constexpr size_t kBatchBytes = size_t{1} << 20;    // canvas lines per write, and white lines kept
constexpr size_t kMaxParts = 1024;                 // IOV_MAX on Linux
constexpr size_t kStageBytes = size_t{256} << 10;  // raster lines read at a time; one read each

using Rgb = std::array<uint8_t, 3>;

// The print filter's gray level of an RGB pixel: 0.30 R + 0.59 G + 0.11 B truncated. Where the
// exact sum is a whole number, the filter's double sum R + (B + G) decides.
constexpr int FilterGray(int r, int g, int b) {
    const int exact = 30 * r + 59 * g + 11 * b;
    if (exact % 100 != 0) {
        return exact / 100;
    }
    return static_cast<int>(r * (30 / 100.0) + (b * (11 / 100.0) + g * (59 / 100.0)));
}

constexpr int Distance(int a, int b) {
    return a > b ? a - b : b - a;
}

// For each level the pixel nearest (v, v, v) that the filter turns back into v.
constexpr std::array<Rgb, 256> GrayJobTable() {
    std::array<Rgb, 256> table{};
    for (int v = 0; v < 256; ++v) {
        int best = 1000;
        for (int r = std::max(0, v - 2); r <= std::min(255, v + 2); ++r) {
            for (int g = std::max(0, v - 2); g <= std::min(255, v + 2); ++g) {
                for (int b = std::max(0, v - 2); b <= std::min(255, v + 2); ++b) {
                    const int off = Distance(r, v) + Distance(g, v) + Distance(b, v);
                    if (off < best && FilterGray(r, g, b) == v) {
                        best = off;
                        table[v] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                    static_cast<uint8_t>(b)};
                    }
                }
            }
        }
    }
    return table;
}

constexpr std::array<Rgb, 256> kGrayJob = GrayJobTable();

constexpr bool EveryLevelComesBack() {
    for (int v = 0; v < 256; ++v) {
        if (FilterGray(kGrayJob[v][0], kGrayJob[v][1], kGrayJob[v][2]) != v) {
            return false;
        }
    }
    return true;
}
static_assert(EveryLevelComesBack());
static_assert(kGrayJob[255] == Rgb{255, 255, 255}, "white must stay blank");

constexpr std::array<Rgb, 256> PlainTable() {
    std::array<Rgb, 256> table{};
    for (int v = 0; v < 256; ++v) {
        const auto b = static_cast<uint8_t>(v);
        table[v] = {b, b, b};
    }
    return table;
}

constexpr std::array<Rgb, 256> kPlain = PlainTable();

}  // namespace

const std::array<uint8_t, 3>& GrayJobPixel(uint8_t v) {
    return kGrayJob[v];
}

Placement PlaceOnCanvas(int rasterWidth, int rasterHeight, const Paper& paper) {
    Placement p{paper.pixelWidth, paper.pixelHeight, 0, 0};
    const int areaWidth = PointsToPixels(paper.right - paper.left);
    const int areaHeight = PointsToPixels(paper.top - paper.bottom);
    const int offFull =
        std::abs(rasterWidth - paper.pixelWidth) + std::abs(rasterHeight - paper.pixelHeight);
    const int offArea = std::abs(rasterWidth - areaWidth) + std::abs(rasterHeight - areaHeight);
    if (offArea < offFull) {
        p.offsetX = PointsToPixels(paper.left);
        p.offsetY = PointsToPixels(paper.height - paper.top);
    }
    return p;
}

Placement PlaceOnCanvas(int rasterWidth, int rasterHeight, const Paper& paper,
                        const std::array<double, 4>& box, double pageHeightPt) {
    const int boxWidth = PointsToPixels(box[2] - box[0]);
    const int boxHeight = PointsToPixels(box[3] - box[1]);
    if (box[2] <= box[0] || box[3] <= box[1] || std::abs(boxWidth - rasterWidth) > 2 ||
        std::abs(boxHeight - rasterHeight) > 2) {
        return PlaceOnCanvas(rasterWidth, rasterHeight, paper);
    }
    return {paper.pixelWidth, paper.pixelHeight, PointsToPixels(box[0]),
            PointsToPixels(pageHeightPt - box[3])};
}

CanvasWriter::CanvasWriter(ByteSink& sink, bool grayJob) : sink_(sink), grayJob_(grayJob) {}

void CanvasWriter::BeginPage(const Placement& placement, const RasterFormat& format) {
    placement_ = placement;
    format_ = format;
    header_ = "P6\n" + std::to_string(placement.canvasWidth) + " " +
              std::to_string(placement.canvasHeight) + "\n255\n";
    rasterLine_ = 0;
    canvasLine_ = 0;
    PrepareSlots();
    const size_t rasterBytes = static_cast<size_t>(format.width) * format.channels;
    scratch_.resize(
        std::max(rasterBytes, kStageBytes / std::max<size_t>(rasterBytes, 1) * rasterBytes));
    parts_.push_back({header_.data(), header_.size()});
}

// Slots stay white outside the raster's columns, so a page of the same geometry as the one
// before reuses them as they are.
void CanvasWriter::PrepareSlots() {
    const size_t line = LineBytes();
    const bool same = prepared_.canvasWidth == placement_.canvasWidth &&
                      prepared_.offsetX == placement_.offsetX && preparedWidth_ == format_.width;
    if (same || line == 0) {
        return;
    }
    slotCount_ = static_cast<int>(std::max<size_t>(1, kBatchBytes / line));
    slots_.assign(line * static_cast<size_t>(slotCount_), 0xFF);
    white_.assign(slots_.size(), 0xFF);
    slot_ = 0;
    prepared_ = placement_;
    preparedWidth_ = format_.width;
}

bool CanvasWriter::OnCanvas() const {
    const int y = rasterLine_ + placement_.offsetY;
    return y >= 0 && y < placement_.canvasHeight;
}

// RGB lines exactly as wide as the canvas are read straight into their canvas lines, as many
// as the batch has room for. Other lines are read many at a time into a stage and placed from
// there: a copy in memory costs less than a read(2) per line.
bool CanvasWriter::Direct() const {
    return format_.channels == 3 && format_.scale == 1 && placement_.offsetX == 0 &&
           format_.width == placement_.canvasWidth && OnCanvas();
}

uint8_t* CanvasWriter::LineBuffer(int& count) {
    if (Direct()) {
        const int onCanvas = placement_.canvasHeight - (rasterLine_ + placement_.offsetY);
        count = std::clamp(count, 1, std::min(slotCount_ - slot_, onCanvas));
        return Slot();
    }
    const size_t rasterBytes = static_cast<size_t>(format_.width) * format_.channels;
    count =
        std::clamp(count, 1, static_cast<int>(scratch_.size() / std::max<size_t>(rasterBytes, 1)));
    return scratch_.data();
}

// A raster of a lower resolution: every pixel repeated scale times across (and each line
// scale times down, by WriteLines).
void CanvasWriter::PlaceScaledLine(const uint8_t* in, uint8_t* out) const {
    const int scale = format_.scale;
    const int first = std::max(0, -placement_.offsetX);
    const int last = std::min(format_.width * scale, placement_.canvasWidth - placement_.offsetX);
    const std::array<Rgb, 256>& table = grayJob_ ? kGrayJob : kPlain;
    const uint8_t flip = format_.inverted ? 0xFF : 0;
    out += static_cast<size_t>(std::max(0, first + placement_.offsetX)) * 3;
    for (int x = first; x < last; ++x, out += 3) {
        const size_t src = static_cast<size_t>(x / scale);
        if (format_.channels == 3) {
            std::copy_n(in + src * 3, 3, out);
        } else {
            const Rgb& px = table[in[src] ^ flip];
            std::copy_n(px.data(), 3, out);
        }
    }
}

void CanvasWriter::PlaceLine(const uint8_t* in, uint8_t* out) const {
    if (format_.scale > 1) {
        PlaceScaledLine(in, out);
        return;
    }
    const int first = std::max(0, -placement_.offsetX);
    const int last = std::min(format_.width, placement_.canvasWidth - placement_.offsetX);
    if (first >= last) {
        return;
    }
    out += static_cast<size_t>(first + placement_.offsetX) * 3;
    if (format_.channels == 3) {
        std::copy_n(in + static_cast<size_t>(first) * 3, static_cast<size_t>(last - first) * 3,
                    out);
        return;
    }
    const std::array<Rgb, 256>& table = grayJob_ ? kGrayJob : kPlain;
    const uint8_t flip = format_.inverted ? 0xFF : 0;
    for (int x = first; x < last; ++x, out += 3) {
        const Rgb& px = table[in[x] ^ flip];
        out[0] = px[0];
        out[1] = px[1];
        out[2] = px[2];
    }
}

bool CanvasWriter::WriteLines(const uint8_t* lines, int count) {
    const size_t stride = static_cast<size_t>(format_.width) * format_.channels;
    for (int i = 0; i < count; ++i) {
        for (int repeat = 0; repeat < std::max(1, format_.scale); ++repeat) {
            if (!PushLine(lines + stride * static_cast<size_t>(i))) {
                return false;
            }
        }
    }
    return true;
}

bool CanvasWriter::PushLine(const uint8_t* line) {
    const bool direct = Direct();
    const int y = rasterLine_ + placement_.offsetY;
    if (!OnCanvas()) {
        ++rasterLine_;
        return true;
    }
    ++rasterLine_;
    if (!QueueWhite(y - canvasLine_)) {
        return false;
    }
    uint8_t* slot = Slot();
    // A line read into LineBuffer() is in place unless a flush moved the batch on (then it is
    // copied to a slot before its own, which the lines after it do not need any more).
    if (!direct || line != slot) {
        PlaceLine(line, slot);
    }
    ++canvasLine_;
    ++slot_;
    return Queue(slot, LineBytes()) && (slot_ < slotCount_ || Flush());
}

bool CanvasWriter::EndPage() {
    return QueueWhite(placement_.canvasHeight - canvasLine_) && Flush();
}

bool CanvasWriter::QueueWhite(int lines) {
    const size_t line = LineBytes();
    if (line == 0) {
        return true;
    }
    const size_t perPart = white_.size() / line;
    while (lines > 0) {
        const int n = static_cast<int>(std::min<size_t>(perPart, static_cast<size_t>(lines)));
        if (!Queue(white_.data(), line * static_cast<size_t>(n))) {
            return false;
        }
        lines -= n;
        canvasLine_ += n;
    }
    return true;
}

// Adjacent slots go out as one part.
bool CanvasWriter::Queue(const uint8_t* data, size_t size) {
    if (!parts_.empty()) {
        iovec& last = parts_.back();
        if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == data) {
            last.iov_len += size;
            return true;
        }
    }
    parts_.push_back({const_cast<uint8_t*>(data), size});
    return parts_.size() < kMaxParts || Flush();
}

bool CanvasWriter::Flush() {
    const bool ok = parts_.empty() || sink_.Write(parts_.data(), static_cast<int>(parts_.size()));
    parts_.clear();
    slot_ = 0;
    return ok;
}

}  // namespace vldriver
