// The printer's test page: a one-page PDF drawn for its default paper, printed through the same
// path as any PDF job.
#pragma once

#include <string>

namespace vlapp {

struct TestPageInfo {
    double widthPt = 595.276;  // paper size in points
    double heightPt = 841.89;
    double marginPt = 12;  // the widest unprintable edge
    std::string model;     // "VLC3500"
    std::string printer;   // the printer's name
    std::string paper;     // PWG media name
    std::string when;      // date and time of printing
};

// The PDF document. Text is written in the standard Helvetica font: bytes outside printable
// ASCII become '?'.
std::string TestPagePdf(const TestPageInfo& info);

}  // namespace vlapp
