// What a test reads off a printed page: the pixel at its centre and whether a dark mark sits
// near its top-left or its bottom-right corner (which shows a page turned half round).
#pragma once

#include <cstdint>

#include "jobdecode.h"

namespace vltest {

struct PageProbe {
    int center = -1;  // first channel at the page centre; -1 on a page too small to probe
    bool markTopLeft = false;
    bool markBottomRight = false;
};

// Reads the lines of the reader's current page. mark is the distance in pixels of the mark's
// probe point from each corner; a pixel below 32 counts as the mark.
PageProbe ProbePage(vljob::JobReader& reader, uint32_t mark);

}  // namespace vltest
