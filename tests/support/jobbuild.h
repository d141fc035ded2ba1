// Printer jobs built from known pixels, for testing the job decoder and vljobinfo.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vltest {

struct JobPage {
    uint32_t width = 0;
    uint32_t height = 0;
    bool color = true;
    std::vector<uint8_t> pixels;  // height lines of width pixels: R, G, B (colour) or gray bytes
};

// A page of runs, literals, repeated lines and long runs, different for every seed.
JobPage PatternPage(uint32_t width, uint32_t height, bool color, uint32_t seed);

// A page that compresses like a printed document: white, with blocks of "text" lines (runs of
// dark pixels) and, in colour, a coloured band now and then. Cheap to make at full A4 size.
JobPage DocumentPage(uint32_t width, uint32_t height, bool color, uint32_t seed);

// One line record: repeat byte (lines - 1), then the pixels as greedy PackBits.
std::string PackBitsRecord(std::span<const uint8_t> line, size_t bytesPerPixel, unsigned lines = 1);
// The 1796-byte page header of a page (600 dpi, A4 page size).
std::string PageHeaderBytes(const JobPage& page);
// "RaS2", then per page its header and line records, identical lines merged.
std::string PwgStream(const std::vector<JobPage>& pages);
// One gzip member made the way the filter makes it.
std::string GzipMember(std::string_view data);

struct JobText {
    std::optional<std::string> owner;
    std::optional<std::string> title;
};

struct BuiltJob {
    std::string header;   // PJL header through the ENTER LANGUAGE line
    std::string member;   // the gzip member
    std::string trailer;  // PJL trailer
    std::string Bytes() const { return header + member + trailer; }
};

std::string PjlHeader(const JobText& text, bool color);
std::string PjlTrailer(const JobText& text);
BuiltJob BuildJob(const std::vector<JobPage>& pages, const JobText& text = {});

// Writes a job of count pages, pages[0], pages[1], ... over and over, straight to a file and
// compressing as it goes: for jobs far larger than memory should hold. pjlHeader replaces the
// PjlHeader(text) when it is not empty.
void WriteRepeatingJob(const std::string& path, const std::vector<JobPage>& pages, size_t count,
                       const JobText& text = {}, const std::string& pjlHeader = {});

}  // namespace vltest
