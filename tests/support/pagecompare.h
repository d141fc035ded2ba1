// Two printer jobs compared page by page, as a person holding the sheets would: the same number
// of pages in the same order, each the same size, its ink in the same place (within a pixel),
// and flat areas of the same colour (within a few levels); edges may differ by rounding.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vltest {

struct PageComparison {
    unsigned width[2] = {0, 0};
    unsigned height[2] = {0, 0};
    bool color[2] = {false, false};
    std::array<int, 4> ink[2] = {};  // x0 y0 x1 y1 of the non-white pixels, inclusive
    int boxDelta = 0;                // largest difference of the ink boxes' edges
    int flatDelta = 0;               // largest difference away from the reference's edges
};

struct JobComparison {
    std::vector<PageComparison> pages;
    size_t pageCount[2] = {0, 0};
    // Empty when the jobs agree within boxPixels and levels, else what differs.
    std::string Differences(int boxPixels, int levels) const;
};

// Decodes both jobs (throws vljob::JobError when one is damaged) and compares them.
JobComparison CompareJobs(std::string_view reference, std::string_view candidate);

}  // namespace vltest
