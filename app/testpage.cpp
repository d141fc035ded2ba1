/*
 * Builds a one-page PDF test page as a string. Content draws the page's drawing operators: a
 * frame, a heading, three info lines, seven colour patches, an eleven-step gray ramp, a mid-gray
 * square and a footer, with every number passed through Num and every text through Literal.
 * TestPagePdf wraps that stream in five objects (catalog, page tree, page, font, content) and
 * records each object's byte offset, so that the cross-reference table and startxref point at the
 * exact bytes.
 */
#include "testpage.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace vlapp {
namespace {

// Numbers in PDF syntax whatever the locale: two decimals at most.
std::string Num(double v) {
    char buf[32];
    // Fixed format with precision 2 does not depend on the locale, so 595.276 always becomes
    // "595.28" and never "595,28". to_chars writes no terminator: r.ptr marks the end of the text.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

// A PDF literal string in Helvetica's standard encoding.
std::string Literal(const std::string& text) {
    std::string out = "(";
    for (char c : text) {
        // Parentheses and backslashes would end or break a PDF literal string, so they are
        // escaped: "a(b" becomes "(a\(b)".
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c >= 0x20 && c < 0x7f) {
            out += c;
        } else {
            out += '?';
        }
    }
    return out + ")";
}

struct Rgb {
    double r, g, b;
};

// Sets the fill colour with rg, then fills a rectangle whose lower-left corner is (x, y) in
// points.
std::string Fill(const Rgb& c, double x, double y, double w, double h) {
    return Num(c.r) + " " + Num(c.g) + " " + Num(c.b) + " rg " + Num(x) + " " + Num(y) + " " +
           Num(w) + " " + Num(h) + " re f\n";
}

std::string Text(double size, double x, double y, const std::string& text) {
    return "BT /F1 " + Num(size) + " Tf " + Num(x) + " " + Num(y) + " Td " + Literal(text) +
           " Tj ET\n";
}

std::string Content(const TestPageInfo& p) {
    const double w = p.widthPt;
    const double h = p.heightPt;
    // With the default A4 width of 595.276 and a margin of 12, the frame sits at 18, the text
    // starts at left = 48, and inner = 595.276 - 96 = 499.276.
    const double edge = p.marginPt + 6;  // the frame, inside the unprintable edge
    const double left = p.marginPt + 36;
    const double inner = w - 2 * left;
    std::string c = "0 g 0 G 2 w " + Num(edge) + " " + Num(edge) + " " + Num(w - 2 * edge) + " " +
                    Num(h - 2 * edge) + " re S\n";
    // PDF's origin is the bottom-left corner, so y starts near the top and is lowered after each
    // item.
    double y = h - p.marginPt - 60;
    c += "0 g\n" + Text(24, left, y, "Vellmar " + p.model + " test page");
    for (const std::string& line :
         {"Printer: " + p.printer, "Paper: " + p.paper, "Printed: " + p.when}) {
        y -= 20;
        c += Text(12, left, y, line);
    }
    // Colour patches: the three inks, black, and the three mixes.
    static const Rgb kPatches[] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 0},
                                   {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Seven patches share the inner width: 499.276 / 7 is about 71.3 points each.
    const double patch = inner / 7;
    y -= 90;
    for (int i = 0; i < 7; ++i) {
        c += Fill(kPatches[i], left + i * patch, y, patch, 60);
    }
    // A gray ramp from black to white in eleven steps.
    const double step = inner / 11;
    y -= 70;
    // i runs from 0 to 10 inclusive, giving eleven steps with v = 0.0 (black) up to 1.0 (white).
    for (int i = 0; i <= 10; ++i) {
        const double v = i / 10.0;
        c += Fill({v, v, v}, left + i * step, y, step, 40);
    }
    // Mid gray in the middle of the page.
    c += Fill({0.5, 0.5, 0.5}, w / 2 - 50, h / 2 - 50, 100, 100);
    c += "0 g\n" + Text(10, left, p.marginPt + 24,
                        "If the patches, the ramp and the frame are whole, the printer works.");
    return c;
}

}  // namespace

std::string TestPagePdf(const TestPageInfo& info) {
    const std::string content = Content(info);
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Num(info.widthPt) + " " +
            Num(info.heightPt) + "] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    // Each offset is taken before the "N 0 obj" header is appended, because a cross-reference
    // entry must point at that header.
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Entry 0 is the free-list head, so the table holds one entry more than there are objects: 6
    // here.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[24];
        // Each entry must be exactly 20 bytes: a 10-digit offset, a 5-digit generation, "n" and a
        // space-newline ending. The 24-byte buffer holds those 20 bytes plus the terminator.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    // /Size counts entry 0 as well, and startxref gives the byte offset of the "xref" keyword
    // recorded above.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace vlapp
