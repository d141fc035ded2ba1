/*
 * Tells a document's format from its first bytes, checked in a fixed order with the PDF search
 * last. FormatName gives each format its text for messages.
 */
#include "docformat.h"

namespace vldriver {

DocFormat SniffFormat(std::string_view head) {
    // PostScript, possibly behind a ^D or a DOS EPS binary header.
    if (head.starts_with("%!") || head.starts_with("\x04%!") ||
        head.starts_with("\xc5\xd0\xd3\xc6")) {
        return DocFormat::kPostScript;
    }
    if (head.starts_with("\x89PNG\r\n\x1a\n")) {
        return DocFormat::kPng;
    }
    if (head.size() >= 3 && head.starts_with("\xff\xd8\xff")) {
        return DocFormat::kJpeg;
    }
    // Only binary gray (P5) and color (P6) PNM followed by whitespace count; other PNM kinds are
    // unknown.
    if (head.size() >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '6') &&
        (head[2] == ' ' || head[2] == '\n' || head[2] == '\t' || head[2] == '\r')) {
        return DocFormat::kPnm;
    }
    if (head.starts_with("RaS2")) {
        return DocFormat::kPwgRaster;
    }
    if (head.starts_with("UNIRAST")) {
        return DocFormat::kAppleRaster;
    }
    // Last: an image's metadata may quote a PDF header within its first 1024 bytes.
    if (head.substr(0, 1024).find("%PDF-") != std::string_view::npos) {
        return DocFormat::kPdf;
    }
    return DocFormat::kUnknown;
}

std::string_view FormatName(DocFormat format) {
    switch (format) {
        case DocFormat::kPdf:
            return "PDF";
        case DocFormat::kPostScript:
            return "PostScript";
        case DocFormat::kPng:
            return "PNG image";
        case DocFormat::kJpeg:
            return "JPEG image";
        case DocFormat::kPnm:
            return "PNM image";
        case DocFormat::kPwgRaster:
            return "PWG raster";
        case DocFormat::kAppleRaster:
            return "Apple raster";
        case DocFormat::kUnknown:
            break;
    }
    // Reached for kUnknown and any value outside the enum.
    return "unknown";
}

}  // namespace vldriver
