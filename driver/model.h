// A model's paper tables: raster canvas, paper size and printable area of each paper, and where
// the installed models live.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vldriver {

inline constexpr int kResolution = 600;  // dots per inch of every bundled model

struct Paper {
    std::string name;  // PageSize item name ("A4")
    int pixelWidth = 0;
    int pixelHeight = 0;  // raster canvas from the paper info file
    int width = 0;
    int height = 0;  // points, PaperDimension
    int left = 0;
    int bottom = 0;
    int right = 0;
    int top = 0;  // points, ImagingArea
};

struct Model {
    std::string name;
    std::string dir;            // <root>/<MODEL>/bin/inf
    std::vector<Paper> papers;  // paper info order; only papers all three tables list
};

// Reads paperinfo, PaperDimension and ImagingArea from dir. The error names the file and what
// is wrong with it.
MaybeError LoadModelPapers(const std::string& name, const std::string& dir, Model& model);

// The installed model directory: GetVellmarRoot() + "/<MODEL>/bin/inf".
std::string ModelDir(std::string_view name);

// Models installed under the model root (directories with a paper info file), sorted.
std::vector<std::string> InstalledModels();

// A model's name becomes a directory name: letters, digits, '-' and '_' only, 31 at most.
bool IsModelName(std::string_view name);

const Paper* FindPaper(const Model& model, std::string_view name);

// The paper whose size matches a page of widthPt x heightPt points within a few points;
// preferred wins among equal matches. Null when none is close.
const Paper* PaperForSize(const Model& model, double widthPt, double heightPt,
                          std::string_view preferred);

// Points to pixels at the model's resolution, rounded.
int PointsToPixels(double points);

}  // namespace vldriver
