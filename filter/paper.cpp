/*
 * Fills a job's paper geometry for the rc file's PageSize. GetPaperInf takes the raster size in
 * pixels from the paper info file. GetImagingArea takes the paper size in points from the model's
 * PaperDimension file after checking its ImagingArea file. Each returns 0 or an error code: 1 for
 * an unopenable file, and 6, 7, 13 or 14 for a bad or missing paper line.
 */
#include "paper.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "modelfiles.h"
#include "vlerror.h"
#include "vlfiletool.h"

namespace {

// Keeps pixel counts within int16_t so the casts below keep the value: 4960 passes, while 40000 or
// -1 is refused.
bool FitsPixelCount(long v) {
    return v >= 0 && v <= INT16_MAX;
}

// Codes 13 (ImagingArea) and 14 (PaperDimension): the line of the paper cannot be read.
int BadModelFile(int code, const char* paperName, const std::string& path) {
    std::fprintf(stderr, "Error: %s :invalid format found in %s !!\n",
                 paperName != nullptr ? paperName : "", path.c_str());
    return code;
}

}  // namespace

int GetPaperInf(const char* path, PjpInfo* job) {
    // The paper name comes from the global g_rcInfo, not from a parameter. A missing PageSize is
    // looked up as an empty name.
    const char* paperName = GetKeyValue("PageSize", &g_rcInfo);
    std::string_view paper = paperName != nullptr ? paperName : "";

    PaperInfoReader reader;
    if (!reader.Open(path)) {
        return VlError(1, path);
    }
    if (!reader.ReadHeader()) {
        return VlError(6, paperName);
    }
    PaperInfoReader::Entry entry;
    // Entries are scanned in file order and the first one naming the paper wins. Running out gives
    // code 7, and a malformed entry gives code 6.
    for (;;) {
        switch (reader.Next(entry)) {
            case PaperInfoReader::Step::kEnd:
                return VlError(7, paperName);
            case PaperInfoReader::Step::kMalformed:
                return VlError(6, paperName);
            case PaperInfoReader::Step::kEntry:
                break;
        }
        if (NamesPaper(entry.word, paper)) {
            // A size that does not fit the record cannot describe a page.
            if (!FitsPixelCount(entry.width) || !FitsPixelCount(entry.height)) {
                return VlError(6, paperName);
            }
            job->nPixelWidth = static_cast<int16_t>(entry.width);
            job->nPixelHeight = static_cast<int16_t>(entry.height);
            return 0;
        }
    }
}

int GetImagingArea(PjpInfo* job, RcInfo* rc) {
    const char* paperName = GetKeyValue("PageSize", rc);
    std::string_view paper = paperName != nullptr ? paperName : "";
    const std::string areaPath = ModelFilePath(rc->szPrinterName, "ImagingArea");
    const std::string dimensionPath = ModelFilePath(rc->szPrinterName, "PaperDimension");

    std::array<long, 4> area{};
    const PaperLine areaLine = ReadPaperLine(areaPath.c_str(), paper, area);
    // ImagingArea is checked first, so its open or format error is reported before PaperDimension
    // is read.
    if (areaLine == PaperLine::kCannotOpen) {
        return VlError(1, areaPath.c_str());
    }
    if (areaLine == PaperLine::kMalformed) {
        return BadModelFile(13, paperName, areaPath);
    }

    std::array<long, 2> size{};
    switch (ReadPaperLine(dimensionPath.c_str(), paper, size)) {
        case PaperLine::kCannotOpen:
            return VlError(1, dimensionPath.c_str());
        case PaperLine::kMalformed:
            return BadModelFile(14, paperName, dimensionPath);
        case PaperLine::kFound:
            job->nPaperWidth = static_cast<int16_t>(size[0]);
            job->nPaperHeight = static_cast<int16_t>(size[1]);
            return 0;
        case PaperLine::kMissing:
            break;
    }
    // When PaperDimension lacks the paper, the result is 0 if ImagingArea listed it, with
    // nPaperWidth and nPaperHeight left untouched; otherwise it is code 7.
    return areaLine == PaperLine::kFound ? 0 : VlError(7, paperName);
}
