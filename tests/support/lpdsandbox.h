// Running the LPD input filter as a spooler runs it: model roots (the bundled model, or one
// with small papers so that pages are a few hundred pixels), documents of every kind made with
// Ghostscript, the filter started with its document as a file on standard input, and the
// printer job it writes read back page by page.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace vltest {

// build/bin/vellmar-lpdfilter and its link for the bundled model.
std::string LpdFilterBin();
std::string LpdFilterLink();

// Copies the filter with the programs it runs beside it (the print filter, the image converter)
// into dir, mode 0755, with the bundled model's link, for a spooler whose user cannot reach the
// build tree; returns the link's path.
std::string InstallLpdFilter(const std::string& dir);

// <root>/VLC3500/bin/inf with the bundled model's files.
void WriteBundledModel(const std::string& root);

// The bundled model's function list and rc file, with A4 and Letter made small: A4 is 36 x 48
// points (a 300 x 400 pixel canvas, printable area 3 points in from every edge), Letter 42 x 54.
void WriteSmallModel(const std::string& root);
inline constexpr int kSmallA4Width = 300;
inline constexpr int kSmallA4Height = 400;
inline constexpr int kSmallLetterWidth = 350;
inline constexpr int kSmallLetterHeight = 450;

// Documents made with Ghostscript in dir, each page of width x height points: a two-page PDF
// and PostScript file (page 1 mid gray, page 2 dark gray, each with a black square near its
// top-left corner), a colour PNG and a gray JPEG of page 1. Empty paths when Ghostscript
// cannot make them.
struct LpdDocuments {
    std::string pdf;
    std::string ps;
    std::string png;
    std::string jpeg;
};
LpdDocuments MakeDocuments(const std::string& dir, int width, int height, int pages = 2);

// The levels of the documents' pages at their centre (first channel; the colour PNG's is its
// red).
inline constexpr int kPage1Level = 128;
inline constexpr int kPage2Level = 64;
inline constexpr int kImageRed = 191;

// A binary PPM page of the given size: gray level with a black square from 10% to 25% of each
// side (top-left), P6, or P5 when gray.
std::string PnmPage(int width, int height, uint8_t level, bool gray = false);

// The filter run as a spooler runs it: the document as a regular file on standard input,
// standard output into a file, in a process group of its own (as LPRng's worker runs it).
struct LpdRun {
    std::string argv0;              // the program's name as it sees it
    std::vector<std::string> args;  // the spooler's arguments
    std::string document;           // path, opened as standard input
    std::map<std::string, std::optional<std::string>> env;
};
RunResult RunLpdFilter(const LpdRun& run, const std::string& outputPath);

// Starts the filter with its output on outFd (a pipe or socket the test reads), in a process
// group of its own; standard error goes to errPath. Its pid (and process group).
pid_t StartLpdFilter(const LpdRun& run, int outFd, const std::string& errPath);
// Waits for it: exit status, or -1 with termSignal set.
RunResult WaitLpdFilter(pid_t pid);

// Processes whose environment holds entry ("VELLMAR_ROOT=/tmp/x"): the filter and everything
// it started pass their environment on.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry);

// One page of a printer job as a test sees it.
struct LpdPage {
    uint32_t width = 0;
    uint32_t height = 0;
    bool color = false;
    int center = -1;  // first channel at the centre
    bool markTopLeft = false;
    bool markBottomRight = false;
};
struct LpdPrinted {
    std::vector<std::pair<std::string, std::string>> pjl;
    std::optional<std::string> jobName;
    std::optional<std::string> userName;
    std::vector<LpdPage> pages;
    std::string Pjl(const std::string& key) const;  // "" when missing
};
// Decodes a whole printer job (throws vljob::JobError when it is damaged); mark is the distance
// in pixels from each corner at which the square is looked for.
LpdPrinted ReadLpdJob(const std::string& data, uint32_t mark);

}  // namespace vltest
