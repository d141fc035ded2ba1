/*
 * Builds deterministic RGB page images (three bytes per pixel, rows top first) of four kinds, plus
 * a check of how many pixels are inked. GeneratePage whitens the buffer, seeds one Rng from the
 * kind and page number, and hands that Rng to the drawing steps. Text is laid out as words from a
 * fixed set of 64 glyph masks, which are drawn once from their own seed. Photo areas are
 * per-channel gradients built from smooth wave curves, with noise added. Mixed pages draw text
 * around a block first and then paint the photo into that block, so both steps take values from
 * the same random sequence in a fixed order.
 */
#include "pagegen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace vlbench {
namespace {

// splitmix64: tiny, fast and the same on every platform.
class Rng {
  public:
    // The whole sequence depends only on the seed, because each Next adds a fixed increment to the
    // state and then mixes the result.
    explicit Rng(uint64_t seed) : state_(seed) {}

    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // Uniform enough in [lo, hi] for page layout.
    int Range(int lo, int hi) {
        // Both ends are inclusive and hi must not be below lo: Range(5, 14) takes the draw modulo
        // 10 and yields 5..14.
        return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // The top 53 bits are scaled by 2^-53, so the result lies in [0, 1) and never reaches 1.
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  private:
    uint64_t state_;
};

// Adding 1 to the kind keeps kText (0) from dropping out of the product, and scaling the page
// number gives each page of a job its own seed.
uint64_t Seed(PageKind kind, int page, uint64_t salt) {
    return (static_cast<uint64_t>(kind) + 1) * 0x100000001B3u +
           static_cast<uint64_t>(page) * 7919u + salt;
}

// ---- text ----

// Type metrics of a 12-point face at 600 dpi, in pixels.
constexpr int kAscent = 70;      // ascender and capital height above the baseline
constexpr int kXHeight = 46;     // lower-case body
constexpr int kDescent = 22;     // below the baseline
constexpr int kStem = 8;         // vertical stroke weight
constexpr int kHair = 6;         // horizontal stroke weight
constexpr int kLinePitch = 116;  // baseline to baseline
constexpr int kWordSpace = 26;
constexpr int kLetterSpace = 6;
// That is 92 rows per glyph cell: 70 above the baseline and 22 below it.
constexpr int kGlyphRows = kAscent + kDescent;
constexpr int kGlyphCount = 64;

struct Glyph {
    int width = 0;
    // A baseline-relative row y and column x map to index (y + kAscent) * width + x.
    std::vector<uint8_t> mask;  // kGlyphRows rows of width bytes, 1 = ink; row 0 is the ascender
                                // line, row kAscent the baseline

    void Fill(int x0, int y0, int x1, int y1) {  // rows and columns relative to the baseline
        // The span is half-open and clipped to the cell. With width 16, Fill(4, -70, 12, 0) inks
        // columns 4..11 in every row above the baseline.
        for (int y = std::max(y0, -kAscent); y < std::min(y1, kDescent); ++y) {
            for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
                mask[static_cast<size_t>((y + kAscent) * width + x)] = 1;
            }
        }
    }
    // Elliptic ring around (cx, cy); `upper` keeps only the half above cy (an arch).
    void Ring(double cx, double cy, double rx, double ry, double weight, bool upper,
              bool openRight) {
        for (int y = -kAscent; y < kDescent; ++y) {
            for (int x = 0; x < width; ++x) {
                const double dx = (x + 0.5 - cx) / rx;
                const double dy = (y + 0.5 - cy) / ry;
                const double outer = dx * dx + dy * dy;
                // A pixel is inked when its centre lies inside the outer ellipse and outside an
                // inner one, shrunk by the weight horizontally and by 0.75 of it vertically. Each
                // inner radius is floored at 1 so that it stays positive.
                const double ix = (x + 0.5 - cx) / std::max(rx - weight, 1.0);
                const double iy = (y + 0.5 - cy) / std::max(ry - weight * 0.75, 1.0);
                const double inner = ix * ix + iy * iy;
                // openRight clears a notch on the right side, slightly below the centre, which
                // leaves the gap of an e or c.
                if (outer > 1.0 || inner < 1.0 || (upper && y + 0.5 > cy) ||
                    (openRight && dx > 0.35 && dy > -0.2 && dy < 0.55)) {
                    continue;
                }
                mask[static_cast<size_t>((y + kAscent) * width + x)] = 1;
            }
        }
    }
    // A straight stroke of the given weight from (xa, ya) to (xb, yb).
    void Stroke(double xa, double ya, double xb, double yb, double weight) {
        const double lx = xb - xa;
        const double ly = yb - ya;
        const double len2 = lx * lx + ly * ly;
        for (int y = -kAscent; y < kDescent; ++y) {
            for (int x = 0; x < width; ++x) {
                const double px = x + 0.5 - xa;
                const double py = y + 0.5 - ya;
                // The pixel centre is projected onto the segment, and the projection is clamped to
                // its ends, so the stroke gets round caps. A pixel is inked when it lies within
                // weight/2 of the segment.
                const double t = std::clamp((px * lx + py * ly) / len2, 0.0, 1.0);
                const double ex = px - t * lx;
                const double ey = py - t * ly;
                if (ex * ex + ey * ey <= weight * weight / 4) {
                    mask[static_cast<size_t>((y + kAscent) * width + x)] = 1;
                }
            }
        }
    }
};

Glyph MakeGlyph(Rng& rng) {
    Glyph g;
    // Values 0..10 are possible, and 10 falls to the default case. Every later glyph depends on
    // the exact order of the draws made here.
    const int shape = rng.Range(0, 10);
    g.width = shape == 7 ? rng.Range(56, 64)
                         : (shape == 1 || shape == 6 ? rng.Range(14, 18) : rng.Range(32, 42));
    g.mask.assign(static_cast<size_t>(g.width * kGlyphRows), 0);
    const double w = g.width;
    // midX is -23, the vertical middle of the x-height band above the baseline. It is passed to
    // Fill as an int, so midX + 4 becomes row -19.
    const double midX = -kXHeight / 2.0;
    switch (shape) {
        case 0:  // round: o
            g.Ring(w / 2, midX, w / 2, kXHeight / 2.0 + 1, kStem, false, false);
            break;
        case 1:  // tall stem: l
            g.Fill(4, -kAscent, 4 + kStem, 0);
            break;
        case 2:  // arch on stems: n, h
            g.Fill(0, rng.Range(0, 1) ? -kAscent : -kXHeight, kStem, 0);
            g.Ring(w / 2, midX + 4, w / 2, kXHeight / 2.0, kStem, true, false);
            g.Fill(g.width - kStem, midX + 4, g.width, 0);
            break;
        case 3:  // bowl and ascender: b, d
            g.Ring(w / 2, midX, w / 2, kXHeight / 2.0 + 1, kStem, false, false);
            if (rng.Range(0, 1)) {
                g.Fill(0, -kAscent, kStem, 0);
            } else {
                g.Fill(g.width - kStem, -kAscent, g.width, 0);
            }
            break;
        case 4:  // bowl and descender: p, q
            g.Ring(w / 2, midX, w / 2, kXHeight / 2.0 + 1, kStem, false, false);
            if (rng.Range(0, 1)) {
                g.Fill(0, -kXHeight, kStem, kDescent);
            } else {
                g.Fill(g.width - kStem, -kXHeight, g.width, kDescent);
            }
            break;
        case 5:  // open bowl with a bar: e, c
            g.Ring(w / 2, midX, w / 2, kXHeight / 2.0 + 1, kStem, false, true);
            if (rng.Range(0, 1)) {
                g.Fill(2, static_cast<int>(midX) - kHair / 2, g.width - 2,
                       static_cast<int>(midX) + kHair / 2);
            }
            break;
        case 6:  // short stem and dot: i, j
            g.Fill(4, -kXHeight, 4 + kStem, rng.Range(0, 1) ? 0 : kDescent);
            // The dot covers rows -68..-60. That leaves rows -59..-47 empty above the stem, which
            // starts at -46.
            g.Fill(4, -kXHeight - 22, 4 + kStem, -kXHeight - 13);
            break;
        case 7:  // double arch: m
            g.Fill(0, -kXHeight, kStem, 0);
            g.Ring(w / 4, midX + 4, w / 4, kXHeight / 2.0, kStem, true, false);
            // The second arch is shifted left by half a stem so that both arches meet the shared
            // middle stem at width / 2.
            g.Ring(3 * w / 4 - kStem / 2.0, midX + 4, w / 4, kXHeight / 2.0, kStem, true, false);
            g.Fill(g.width / 2 - kStem / 2, midX + 4, g.width / 2 + kStem / 2, 0);
            g.Fill(g.width - kStem, midX + 4, g.width, 0);
            break;
        case 8:  // stem and cross bar: t, f
            g.Fill(g.width / 2 - kStem / 2, -kAscent + 10, g.width / 2 + kStem / 2, 0);
            g.Fill(2, -kXHeight, g.width - 2, -kXHeight + kHair);
            break;
        case 9:  // capital on two stems: H, N
            g.Fill(0, -kAscent, kStem, 0);
            g.Fill(g.width - kStem, -kAscent, g.width, 0);
            if (rng.Range(0, 1)) {
                g.Fill(0, -kAscent / 2 - kHair / 2, g.width, -kAscent / 2 + kHair / 2);
            } else {
                g.Stroke(kStem / 2.0, -kAscent, w - kStem / 2.0, 0, kStem);
            }
            break;
        default:  // diagonals: v, x
            g.Stroke(3, -kXHeight, w / 2, -1, kStem);
            g.Stroke(w - 3, -kXHeight, w / 2, -1, kStem * 0.8);
            if (rng.Range(0, 1)) {
                g.Stroke(3, -1, w - 3, -kXHeight, kStem * 0.8);
            }
            break;
    }
    return g;
}

const std::vector<Glyph>& Alphabet() {
    // This is built once, on first use, from a fixed seed, so every page and every run uses the
    // same 64 glyphs whatever the page Rng does.
    static const std::vector<Glyph> glyphs = [] {
        Rng rng(0x7E57u);
        std::vector<Glyph> all;
        all.reserve(kGlyphCount);
        for (int i = 0; i < kGlyphCount; ++i) {
            all.push_back(MakeGlyph(rng));
        }
        return all;
    }();
    return glyphs;
}

struct Box {
    // A box with x1 <= x0 is empty. DrawText treats an empty box as blocking no line.
    int x0, y0, x1, y1;  // half-open

    bool Contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Ink pixels are set to black in all three channels, and mask zeros leave the image untouched.
// Rows are clipped at the top and bottom and columns only at the right, so left must not be
// negative.
void DrawGlyph(const Glyph& g, int left, int baseline, int width, int height,
               std::span<uint8_t> image) {
    for (int r = 0; r < kGlyphRows; ++r) {
        const int y = baseline - kAscent + r;
        if (y < 0 || y >= height) {
            continue;
        }
        const uint8_t* m = g.mask.data() + static_cast<size_t>(r * g.width);
        uint8_t* row = image.data() + static_cast<size_t>(y) * 3 * static_cast<size_t>(width);
        for (int c = 0; c < g.width && left + c < width; ++c) {
            if (m[c] != 0) {
                std::memset(row + 3 * static_cast<size_t>(left + c), 0, 3);
            }
        }
    }
}

// Ragged-right paragraphs between the margins, skipping lines that would touch `avoid`.
void DrawText(Rng& rng, int width, int height, const Box& avoid, std::span<uint8_t> image) {
    const auto& glyphs = Alphabet();
    // The side margins are width / 16, which is 310 px at A4 width 4960.
    const int marginX = width / 16;
    const int marginTop = height / 14;
    const int marginBottom = height / 14;
    int lineInParagraph = 0;
    int paragraphLines = rng.Range(5, 14);
    // The first baseline sits kAscent below the top margin, so ascenders start at the margin. The
    // loop stops before a descender would cross the bottom margin.
    for (int baseline = marginTop + kAscent; baseline + kDescent <= height - marginBottom;
         baseline += kLinePitch) {
        // Text lines whose rows overlap the box's rows are skipped without counting toward the
        // paragraph, so a paragraph simply continues below the box.
        const bool blocked =
            baseline + kDescent > avoid.y0 && baseline - kAscent < avoid.y1 && avoid.x1 > avoid.x0;
        if (blocked) {
            continue;
        }
        // After paragraphLines lines, one baseline is left empty and a new paragraph length is
        // drawn.
        if (lineInParagraph == paragraphLines) {  // blank line between paragraphs
            lineInParagraph = 0;
            paragraphLines = rng.Range(5, 14);
            continue;
        }
        const bool last = lineInParagraph + 1 == paragraphLines;
        const int right =
            last ? marginX + (width - 2 * marginX) * rng.Range(20, 80) / 100 : width - marginX;
        // The first line of each paragraph is indented by four word spaces, 104 px.
        int x = marginX + (lineInParagraph == 0 ? 4 * kWordSpace : 0);
        for (;;) {
            const int letters = rng.Range(1, 9);
            int wordWidth = 0;
            std::array<int, 9> word{};
            for (int i = 0; i < letters; ++i) {
                word[static_cast<size_t>(i)] = rng.Range(0, kGlyphCount - 1);
                // The measured width includes a trailing letter space after the last glyph.
                wordWidth +=
                    glyphs[static_cast<size_t>(word[static_cast<size_t>(i)])].width + kLetterSpace;
            }
            // A word that does not fit ends the line. Its draws have already been taken, so the
            // layout still follows the same random sequence.
            if (x + wordWidth > right) {
                break;
            }
            for (int i = 0; i < letters; ++i) {
                const Glyph& g = glyphs[static_cast<size_t>(word[static_cast<size_t>(i)])];
                DrawGlyph(g, x, baseline, width, height, image);
                x += g.width + kLetterSpace;
            }
            x += kWordSpace;
        }
        ++lineInParagraph;
    }
}

// ---- photo ----

// A smooth curve over n samples: a few slow waves with random phases, in about -1..1.
std::vector<float> SmoothCurve(Rng& rng, int n) {
    // A negative n gives an empty curve.
    std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
    // a1 lies in [0.5, 1) and the second wave is scaled by (1 - a1) * 0.6, so the absolute value
    // stays below 1. With a1 = 0.5 it is at most 0.8.
    const double a1 = 0.5 + 0.5 * rng.Unit();
    const double f1 = 0.6 + 1.2 * rng.Unit();
    const double p1 = 2 * std::numbers::pi * rng.Unit();
    const double f2 = 2.0 + 3.0 * rng.Unit();
    const double p2 = 2 * std::numbers::pi * rng.Unit();
    for (int i = 0; i < n; ++i) {
        // t runs over [0, 1), so f1 and f2 count whole waves across the curve.
        const double t = static_cast<double>(i) / std::max(n, 1);
        v[static_cast<size_t>(i)] =
            static_cast<float>(a1 * std::sin(2 * std::numbers::pi * f1 * t + p1) +
                               (1 - a1) * 0.6 * std::sin(2 * std::numbers::pi * f2 * t + p2));
    }
    return v;
}

// Gradients over box, each channel the sum of a horizontal and a vertical curve, plus noise of
// a few levels per channel and pixel.
void DrawPhoto(Rng& rng, int width, const Box& box, std::span<uint8_t> image) {
    const int bw = box.x1 - box.x0;
    const int bh = box.y1 - box.y0;
    // An empty box returns before any draw, which leaves the Rng untouched.
    if (bw <= 0 || bh <= 0) {
        return;
    }
    std::array<std::vector<int16_t>, 3> cols;
    std::array<std::vector<int16_t>, 3> rows;
    for (size_t c = 0; c < 3; ++c) {
        // Each channel draws its base and then its two curves, in that order. Pixel values are
        // base (60..160) plus two terms of up to about ±45, clamped to 0..255. For example, 160 +
        // 40 + 40 = 240.
        const double base = 60 + 100 * rng.Unit();
        const auto cx = SmoothCurve(rng, bw);
        const auto cy = SmoothCurve(rng, bh);
        cols[c].resize(static_cast<size_t>(bw));
        rows[c].resize(static_cast<size_t>(bh));
        for (int x = 0; x < bw; ++x) {
            cols[c][static_cast<size_t>(x)] =
                static_cast<int16_t>(base + 45 * cx[static_cast<size_t>(x)]);
        }
        for (int y = 0; y < bh; ++y) {
            rows[c][static_cast<size_t>(y)] = static_cast<int16_t>(45 * cy[static_cast<size_t>(y)]);
        }
    }
    for (int y = 0; y < bh; ++y) {
        // This points at the first byte of row y inside the box. The box must lie inside a
        // width-wide image.
        uint8_t* p = image.data() + (static_cast<size_t>(box.y0 + y) * static_cast<size_t>(width) +
                                     static_cast<size_t>(box.x0)) *
                                        3;
        // One Next supplies 16 noise values, one per 4-bit step, and only the low 2 bits of each
        // step are used.
        uint64_t bits = 0;
        int left = 0;
        for (int x = 0; x < bw; ++x) {
            for (size_t c = 0; c < 3; ++c) {
                if (left == 0) {
                    bits = rng.Next();
                    left = 16;
                }
                // Noise of -2..+1 levels: visible grain, no pattern deflate could exploit.
                const int noise = static_cast<int>(bits & 3) - 2;
                bits >>= 4;
                --left;
                const int v =
                    cols[c][static_cast<size_t>(x)] + rows[c][static_cast<size_t>(y)] + noise;
                *p++ = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
    }
}

}  // namespace

std::string_view PageKindName(PageKind kind) {
    switch (kind) {
        case PageKind::kText:
            return "text";
        case PageKind::kPhoto:
            return "photo";
        case PageKind::kBlank:
            return "blank";
        case PageKind::kMixed:
            return "mixed";
    }
    // This is reached only for values outside the four enumerators.
    return "?";
}

std::optional<PageKind> ParsePageKind(std::string_view name) {
    // Names must match exactly, and case matters. Any other name gives nullopt.
    for (PageKind kind : kAllKinds) {
        if (PageKindName(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

void GeneratePage(PageKind kind, int page, int width, int height, std::span<uint8_t> image) {
    // The buffer must hold exactly 3 * width * height bytes, or std::invalid_argument is thrown
    // before anything is written.
    if (width <= 0 || height <= 0 ||
        image.size() != 3 * static_cast<size_t>(width) * static_cast<size_t>(height)) {
        throw std::invalid_argument("page image size does not match the page geometry");
    }
    // Every byte is set to white first. A blank page is nothing more than this, and the text step
    // relies on it, because it only darkens pixels.
    std::memset(image.data(), 0xFF, image.size());
    // Salt is 0 here, so the pixels depend only on kind, page and geometry.
    Rng rng(Seed(kind, page, 0));
    const Box none{0, 0, 0, 0};
    switch (kind) {
        case PageKind::kBlank:
            break;
        case PageKind::kText:
            DrawText(rng, width, height, none, image);
            break;
        case PageKind::kPhoto:
            DrawPhoto(rng, width, Box{0, 0, width, height}, image);
            break;
        case PageKind::kMixed: {
            // A block of a third of the page area across the text column, below the first
            // paragraphs.
            const int marginX = width / 16;
            const int columnWidth = width - 2 * marginX;
            const int blockHeight =
                std::min(height, static_cast<int>(static_cast<int64_t>(width) * height / 3 /
                                                  std::max(columnWidth, 1)));
            // This keeps the block inside the page. At A4 size, top = min(1754, 4344) = 1754.
            const int top = std::min(height / 4, height - blockHeight);
            const Box block{marginX, top, marginX + columnWidth, top + blockHeight};
            // Text runs first and takes its draws before the photo, and the photo then fills the
            // block that the text left free.
            DrawText(rng, width, height, block, image);
            DrawPhoto(rng, width, block, image);
            break;
        }
    }
}

std::vector<uint8_t> MakePage(PageKind kind, int page, int width, int height) {
    // Negative sizes give an empty buffer, so GeneratePage rejects them with its own exception.
    std::vector<uint8_t> image(3 * static_cast<size_t>(std::max(width, 0)) *
                               static_cast<size_t>(std::max(height, 0)));
    GeneratePage(kind, page, width, height, image);
    return image;
}

double InkCoverage(std::span<const uint8_t> image) {
    const size_t pixels = image.size() / 3;
    if (pixels == 0) {
        return 0;
    }
    size_t ink = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = image.data() + 3 * i;
        // The AND of the three channels is 0xFF only for pure white, so any pixel with a channel
        // below 255 counts as ink, including almost every photo pixel.
        ink += (p[0] & p[1] & p[2]) != 0xFF ? 1 : 0;
    }
    return static_cast<double>(ink) / static_cast<double>(pixels);
}

}  // namespace vlbench
