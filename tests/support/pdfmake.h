// Small PDF documents for printing tests: pages of any size, a CropBox and /Rotate where asked,
// each with flat colour patches and a black mark near the top-left corner of its box (so that a
// turned page shows).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vltest {

struct PdfPage {
    double width = 595;  // MediaBox, points
    double height = 842;
    std::optional<std::array<double, 4>> crop;  // CropBox x0 y0 x1 y1
    int rotate = 0;                             // /Rotate
};

// The PDF's text.
std::string MakePdf(const std::vector<PdfPage>& pages);
// A PDF of these objects, numbered from 1 (the first is the catalog), with its xref table.
std::string PdfFromObjects(const std::vector<std::string>& objects);

}  // namespace vltest
