/*
 * Loads a printer model's papers from three tables in its directory, lists installed models, and
 * matches page sizes to papers. A paper counts only if paperinfo names it with two positive sizes
 * and both PaperDimension and ImagingArea have a line for it. A table that cannot be opened, or a
 * malformed entry or line, stops the load. A loaded Model is then searched by name (FindPaper) or
 * by size (PaperForSize), and point sizes convert to device pixels at kResolution.
 */
#include "model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <span>

#include "modelfiles.h"
#include "vlfiletool.h"

namespace vldriver {
namespace {

// A width of 595.3 matches a 595 paper; 599 does not, being 4 points off.
constexpr double kSizeTolerance = 3.0;  // points; spoolers round paper sizes differently

// The paper's line of a table, with the reason when it cannot be used. False for a paper the
// table does not list (empty error) or a table that is unusable (error set).
bool TableLine(const std::string& path, const std::string& paper, std::span<long> numbers,
               std::string& error) {
    // numbers.size() is how many numbers the line must give: 2 for PaperDimension, 4 for
    // ImagingArea. kCannotOpen leaves the switch for the shared message below.
    switch (ReadPaperLine(path.c_str(), paper, numbers)) {
        case PaperLine::kFound:
            return true;
        case PaperLine::kMissing:
            return false;
        case PaperLine::kMalformed:
            error = path + ": line for " + paper + " needs " + std::to_string(numbers.size()) +
                    " numbers";
            return false;
        case PaperLine::kCannotOpen:
            break;
    }
    error = path + ": cannot be opened";
    return false;
}

}  // namespace

std::string ModelDir(std::string_view name) {
    return ::ModelDir(name);
}

std::vector<std::string> InstalledModels() {
    std::vector<std::string> out;
    // The directory is closed on every return. "." and ".." fail IsModelName. The list is sorted
    // because readdir gives no set order.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(GetVellmarRoot()), closedir);
    if (!dir) {
        return out;
    }
    while (const dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        struct stat st {};
        if (IsModelName(name) && stat((ModelDir(name) + "/paperinfo").c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool IsModelName(std::string_view name) {
    // 1 to 31 letters, digits, '-' or '_', so no '/' or '.' reaches a path. The cast keeps
    // isalnum's argument in range.
    return !name.empty() && name.size() <= 31 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

MaybeError LoadModelPapers(const std::string& name, const std::string& dir, Model& model) {
    // Resetting first means papers from an earlier load never remain; a failed load may still hold
    // the papers found before the bad entry.
    model = Model{name, dir, {}};
    const std::string infoPath = dir + "/paperinfo";
    const std::string dimensionPath = dir + "/PaperDimension";
    const std::string areaPath = dir + "/ImagingArea";
    PaperInfoReader reader;
    if (!reader.Open(infoPath.c_str())) {
        return Fail(infoPath + ": cannot be opened");
    }
    if (!reader.ReadHeader()) {
        return Fail(infoPath + ": the four header words are missing");
    }
    PaperInfoReader::Entry entry;
    for (PaperInfoReader::Step step; (step = reader.Next(entry)) != PaperInfoReader::Step::kEnd;) {
        const std::string paper(PaperNamed(entry.word));
        if (step == PaperInfoReader::Step::kMalformed || paper.empty() || entry.width <= 0 ||
            entry.height <= 0) {
            return Fail(infoPath + ": entry \"" + entry.word +
                        "\" is not a paper name with two sizes");
        }
        std::array<long, 2> size{};
        std::array<long, 4> area{};
        std::string error;
        // The area table is asked only when the dimension table lists the paper. An error from
        // either stops the load; a paper absent from either is skipped. For a repeated name, the
        // first entry wins.
        const bool listed =
            TableLine(dimensionPath, paper, size, error) && TableLine(areaPath, paper, area, error);
        if (!error.empty()) {
            return Fail(error);
        }
        if (!listed || FindPaper(model, paper) != nullptr) {
            continue;
        }
        // Papers keep paperinfo's order: its two sizes, then the dimension pair, then the four
        // area numbers, narrowed to int.
        model.papers.push_back(
            Paper{paper, static_cast<int>(entry.width), static_cast<int>(entry.height),
                  static_cast<int>(size[0]), static_cast<int>(size[1]), static_cast<int>(area[0]),
                  static_cast<int>(area[1]), static_cast<int>(area[2]), static_cast<int>(area[3])});
    }
    if (model.papers.empty()) {
        return Fail(infoPath +
                    ": no paper is listed in all of paperinfo, PaperDimension and ImagingArea");
    }
    return {};
}

const Paper* FindPaper(const Model& model, std::string_view name) {
    for (const Paper& p : model.papers) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

const Paper* PaperForSize(const Model& model, double widthPt, double heightPt,
                          std::string_view preferred) {
    // Only papers within kSizeTolerance on both sides count. The smallest sum of differences wins;
    // on a tie the preferred name wins, otherwise the earlier paper stays. Null when nothing fits.
    const Paper* best = nullptr;
    double bestDistance = 0;
    for (const Paper& p : model.papers) {
        const double dw = std::fabs(p.width - widthPt);
        const double dh = std::fabs(p.height - heightPt);
        if (dw > kSizeTolerance || dh > kSizeTolerance) {
            continue;
        }
        const double distance = dw + dh;
        if (best == nullptr || distance < bestDistance ||
            (distance == bestDistance && p.name == preferred)) {
            best = &p;
            bestDistance = distance;
        }
    }
    return best;
}

int PointsToPixels(double points) {
    // Rounded half away from zero: 72 points is kResolution pixels.
    return static_cast<int>(std::lround(points * kResolution / 72.0));
}

}  // namespace vldriver
