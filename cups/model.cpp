/*
 * Loads a model's paper list from three text files in its directory and looks papers up by name or
 * by size. LoadModelPapers reads PaperDimension (two numbers per paper) and ImagingArea (four)
 * into maps. It then walks paperinfo and keeps, in paperinfo's order, each paper found in both
 * maps. FindPaper and PaperForSize search that list and return pointers into model.papers, valid
 * while the list is unchanged.
 */
#include "model.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "vlfiletool.h"

namespace vlcups {
namespace {

constexpr double kSizeTolerance = 3.0;  // points; spoolers round paper sizes differently

// "Name: n n ..." lines; '#' starts a comment line. Returns name -> numbers.
bool ReadTable(const std::string& path, size_t count, std::map<std::string, std::vector<int>>& out,
               std::string& error) {
    // The first error stops reading. A repeated name keeps its first line because emplace does not
    // replace, and words after the needed count are ignored.
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        // Blank lines and lines whose first word starts with '#' are skipped. A lone ":" fails the
        // length check below.
        if (!(words >> name) || name[0] == '#') {
            continue;
        }
        if (name.size() < 2 || name.back() != ':') {
            error = path + ": line \"" + line + "\" does not start with a paper name and a colon";
            return false;
        }
        name.pop_back();
        std::vector<int> numbers(count);
        for (int& n : numbers) {
            if (!(words >> n)) {
                error =
                    path + ": line for " + name + " needs " + std::to_string(count) + " numbers";
                return false;
            }
        }
        out.emplace(name, numbers);
    }
    return true;
}

}  // namespace

std::string ModelDir(std::string_view name) {
    return std::string(GetVellmarRoot()) + "/" + std::string(name) + "/bin/inf";
}

// model is reset first, so after any error it holds only the name and directory, with no papers.
std::string LoadModelPapers(const std::string& name, const std::string& dir, Model& model) {
    model = Model{name, dir, {}};
    std::string error;
    std::map<std::string, std::vector<int>> dimension;
    std::map<std::string, std::vector<int>> area;
    if (!ReadTable(dir + "/PaperDimension", 2, dimension, error) ||
        !ReadTable(dir + "/ImagingArea", 4, area, error)) {
        return error;
    }
    const std::string infoPath = dir + "/paperinfo";
    std::ifstream info(infoPath);
    if (!info) {
        return infoPath + ": cannot be opened";
    }
    std::string word;
    // paperinfo starts with four words that are read and discarded. Each entry after them is a
    // name ending in ':' and two positive integers, as in "X: 10 20".
    for (int i = 0; i < 4; ++i) {
        if (!(info >> word)) {
            return infoPath + ": the four header words are missing";
        }
    }
    int width = 0;
    int height = 0;
    while (info >> word) {
        if (!(info >> width >> height) || word.size() < 2 || word.back() != ':' || width <= 0 ||
            height <= 0) {
            return infoPath + ": entry \"" + word + "\" is not a paper name with two sizes";
        }
        word.pop_back();
        auto d = dimension.find(word);
        auto a = area.find(word);
        // A paperinfo entry missing from either table is skipped rather than treated as an error.
        // Only an empty result fails.
        if (d == dimension.end() || a == area.end()) {
            continue;
        }
        const std::vector<int>& ar = a->second;
        model.papers.push_back(
            Paper{word, width, height, d->second[0], d->second[1], ar[0], ar[1], ar[2], ar[3]});
    }
    if (model.papers.empty()) {
        return infoPath +
               ": no paper is listed in all of paperinfo, PaperDimension and ImagingArea";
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

// Only papers within kSizeTolerance points in both width and height qualify. The smallest sum of
// differences wins, and ties go to the paper named preferred. For 595.3 × 841.9 against 595 × 842
// and 596 × 842, the distances are 0.4 and 0.8, so the first paper wins.
const Paper* PaperForSize(const Model& model, double widthPt, double heightPt,
                          std::string_view preferred) {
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

// Rounds to the nearest pixel at kResolution per inch, with halves rounded away from zero.
int PointsToPixels(double points) {
    return static_cast<int>(std::lround(points * kResolution / 72.0));
}

}  // namespace vlcups
