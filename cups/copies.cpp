#include "copies.h"

#include <algorithm>

namespace vlcups {

CopyPlan PlanCopies(int copies, bool collate, bool duplex) {
    CopyPlan plan;
    if (copies <= 1) {
        return plan;
    }
    plan.padOdd = duplex;
    if (collate) {
        plan.jobCopies = copies;
    } else if (duplex) {
        // Page by page would put a page's second copy on its own back side.
        plan.sheetCopies = copies;
    } else {
        plan.filterCopies = copies;
        plan.padOdd = false;
    }
    return plan;
}

int CopiesToMake(int headerCopies, int jobCopies, bool rasterJob) {
    return std::max(1, rasterJob ? jobCopies : headerCopies);
}

}  // namespace vlcups
