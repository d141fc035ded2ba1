// Deterministic page images (P6 pixels, RGB) of four kinds for benchmarks and sample jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vlbench {

// A4 at 600 dpi, as the bundled model's paper info gives it.
inline constexpr int kA4Width = 4960;
inline constexpr int kA4Height = 7016;

enum class PageKind {
    kText,   // lines of black glyph-like marks on white, about 10% coverage
    kPhoto,  // smooth colour gradients with mild noise over the whole page
    kBlank,  // white
    kMixed,  // text with a photo block over a third of the page
};

inline constexpr PageKind kAllKinds[] = {PageKind::kText, PageKind::kPhoto, PageKind::kBlank,
                                         PageKind::kMixed};

std::string_view PageKindName(PageKind kind);
std::optional<PageKind> ParsePageKind(std::string_view name);

// Fills image (3 * width * height bytes, top line first) with page `page` of a job. The same
// arguments always give the same pixels; pages of one job differ from each other.
void GeneratePage(PageKind kind, int page, int width, int height, std::span<uint8_t> image);

std::vector<uint8_t> MakePage(PageKind kind, int page, int width = kA4Width,
                              int height = kA4Height);

// Share of pixels that are not white, for checking the generator.
double InkCoverage(std::span<const uint8_t> image);

}  // namespace vlbench
