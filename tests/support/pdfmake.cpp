/*
 * Builds small PDF files as text. MakePdf turns each PdfPage into a page dictionary plus a content
 * stream of filled rectangles, and keeps a list of object bodies in which object 1 is the catalog
 * and object 2 the page tree. Object 2 is left empty until every page has been added, because it
 * needs the full list of kids and their count. PdfFromObjects then numbers the bodies from 1,
 * writes them one after another and records each byte offset for the xref table and the trailer.
 */
#include "pdfmake.h"

#include <cstdio>

namespace vltest {
namespace {

std::string Num(double v) {
    char buf[32];
    // Every coordinate is written with two decimals, so 595 becomes "595.00" and 40.333 becomes
    // "40.33".
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string Rect(double x, double y, double w, double h) {
    return Num(x) + " " + Num(y) + " " + Num(w) + " " + Num(h) + " re f\n";
}

// Patches in the page's box: a light background, the mark at the top left, red and blue in the
// middle, green at the bottom right and a CMYK patch.
std::string Content(const PdfPage& p) {
    // Patches are placed inside the CropBox when there is one, otherwise inside the MediaBox from
    // the origin; "re f" fills a rectangle given as x y width height.
    const std::array<double, 4> b = p.crop.value_or(std::array<double, 4>{0, 0, p.width, p.height});
    const double w = b[2] - b[0];
    const double h = b[3] - b[1];
    std::string c = "0.85 g " + Rect(b[0], b[1], w, h);
    // The black mark is 48 points square, 24 in from the left edge of the box, and its top lies at
    // b[3] - 72 + 48, which is 24 below the top edge.
    c += "0 g " + Rect(b[0] + 24, b[3] - 72, 48, 48);
    c += "1 0 0 rg " + Rect(b[0] + w * 0.2, b[1] + h * 0.45, w * 0.25, h * 0.1);
    c += "0 0 1 rg " + Rect(b[0] + w * 0.55, b[1] + h * 0.45, w * 0.25, h * 0.1);
    c += "0 0.6 0 rg " + Rect(b[2] - 96, b[1] + 24, 72, 48);
    c += "0.2 0.6 0 0 k " + Rect(b[0] + w * 0.4, b[1] + h * 0.2, w * 0.2, h * 0.1);
    return c;
}

}  // namespace

std::string MakePdf(const std::vector<PdfPage>& pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (const PdfPage& p : pages) {
        // Objects are numbered from 1, so the dictionary pushed next gets number size + 1 and its
        // content stream the number after it. For the first page, objects holds 2 entries, so the
        // page is 3 and its contents are 4.
        const size_t pageObject = objects.size() + 1;
        const std::string content = Content(p);
        std::string dict = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Num(p.width) + " " +
                           Num(p.height) + "]";
        if (p.crop) {
            dict += " /CropBox [" + Num((*p.crop)[0]) + " " + Num((*p.crop)[1]) + " " +
                    Num((*p.crop)[2]) + " " + Num((*p.crop)[3]) + "]";
        }
        if (p.rotate != 0) {
            dict += " /Rotate " + std::to_string(p.rotate);
        }
        dict += " /Contents " + std::to_string(pageObject + 1) + " 0 R >>";
        objects.push_back(dict);
        // /Length is the byte count of the content text, which ends in a newline before
        // "endstream".
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "endstream");
        kids += std::to_string(pageObject) + " 0 R ";
    }
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return PdfFromObjects(objects);
}

std::string PdfFromObjects(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The xref covers objects.size() + 1 entries, because entry 0 is the head of the free list
    // with generation 65535.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[24];
        // Each xref entry is 20 bytes: a 10-digit offset, a space, the 5-digit generation, a
        // space, 'n', a space and a newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace vltest
