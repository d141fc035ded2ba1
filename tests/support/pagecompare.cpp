/*
 * Compares two printer jobs page by page without holding whole pages. CompareJobs advances both
 * JobReaders in step, and for each pair of pages with matching size and colour mode, ComparePage
 * streams lines from both through LineCursors. It tracks each page's box of non-white bytes and
 * keeps a three-line window to measure differences only where the reference is locally flat.
 * Differences turns the page counts, sizes, boxes and flat deltas into one text line per finding
 * above the given tolerances, or "" when there are none.
 */
#include "pagecompare.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <sstream>

#include "jobdecode.h"

namespace vltest {
namespace {

// The lines of the reader's current page, one at a time.
class LineCursor {
  public:
    explicit LineCursor(vljob::JobReader& reader) : reader_(reader) {}
    // The next line; empty at the end of the page.
    std::vector<uint8_t> Next() {
        // A run stands for count identical lines; the loop fetches runs until one has lines left,
        // so a run with count 0 is skipped.
        while (left_ == 0) {
            if (!reader_.NextLines(run_)) {
                return {};
            }
            // The pixels are copied because run_ is overwritten by the next NextLines.
            line_.assign(run_.pixels.begin(), run_.pixels.end());
            left_ = run_.count;
        }
        --left_;
        // Returns a copy, so the caller may move it into its window.
        return line_;
    }

  private:
    vljob::JobReader& reader_;
    vljob::LineRun run_;
    std::vector<uint8_t> line_;
    uint32_t left_ = 0;
};

void GrowInk(std::array<int, 4>& ink, const std::vector<uint8_t>& line, int y) {
    for (size_t x = 0; x < line.size(); ++x) {
        // Bytes below 250 count as ink. x is a byte index, so on colour pages the horizontal edges
        // stay in bytes until ComparePage divides them by 3.
        if (line[x] < 250) {
            const int px = static_cast<int>(x);
            ink = {std::min(ink[0], px), std::min(ink[1], y), std::max(ink[2], px),
                   std::max(ink[3], y)};
        }
    }
}

// Whether byte x of the middle line lies in a flat area: its neighbours (one pixel away, bpp
// bytes) in all four directions hold the same value.
bool Flat(const std::deque<std::vector<uint8_t>>& ref, size_t x, size_t bpp) {
    const std::vector<uint8_t>& mid = ref[1];
    // Bytes within one pixel of either end lack a left or right neighbour and are never called
    // flat. Equal means within 2 levels, so 100 is flat among neighbours from 98 to 102.
    if (x < bpp || x + bpp >= mid.size()) {
        return false;
    }
    const int v = mid[x];
    return std::abs(ref[0][x] - v) <= 2 && std::abs(ref[2][x] - v) <= 2 &&
           std::abs(mid[x - bpp] - v) <= 2 && std::abs(mid[x + bpp] - v) <= 2;
}

PageComparison ComparePage(vljob::JobReader& ref, vljob::JobReader& cand) {
    PageComparison p;
    vljob::JobReader* readers[2] = {&ref, &cand};
    for (int i = 0; i < 2; ++i) {
        const vljob::PageHeader& h = readers[i]->header();
        p.width[i] = h.width;
        p.height[i] = h.height;
        p.color[i] = h.IsColor();
        // Ink starts as an empty box, minimum edges at 1 << 30 and maximum edges at -1, so a page
        // without ink keeps these values.
        p.ink[i] = {1 << 30, 1 << 30, -1, -1};
    }
    // Pages of different size or mode return with only header fields set; no lines are read from
    // either.
    if (p.width[0] != p.width[1] || p.height[0] != p.height[1] || p.color[0] != p.color[1]) {
        return p;
    }
    const size_t bpp = p.color[0] ? 3 : 1;
    LineCursor a(ref);
    LineCursor b(cand);
    std::deque<std::vector<uint8_t>> window;  // reference lines y-1, y, y+1
    std::deque<std::vector<uint8_t>> candWindow;
    // Stops when either page runs out of lines.
    for (int y = 0;; ++y) {
        std::vector<uint8_t> la = a.Next();
        std::vector<uint8_t> lb = b.Next();
        if (la.empty() || lb.empty()) {
            break;
        }
        GrowInk(p.ink[0], la, y);
        GrowInk(p.ink[1], lb, y);
        window.push_back(std::move(la));
        candWindow.push_back(std::move(lb));
        // Comparison starts once three lines are buffered and always judges the middle one, so the
        // page's first and last lines are never compared.
        if (window.size() < 3) {
            continue;
        }
        for (size_t x = 0; x < window[1].size(); ++x) {
            // Only bytes that differ and lie in a flat part of the reference count, so a
            // difference at an edge in the reference is ignored.
            if (window[1][x] != candWindow[1][x] && Flat(window, x, bpp)) {
                p.flatDelta = std::max(p.flatDelta, std::abs(window[1][x] - candWindow[1][x]));
            }
        }
        window.pop_front();
        candWindow.pop_front();
    }
    for (int i = 0; i < 4; ++i) {
        // Edges in bytes across: a pixel holds bpp of them.
        const int scale = i % 2 == 0 ? static_cast<int>(bpp) : 1;
        // For a colour page a left edge at byte 30 against 36 gives 6 / 3 = 2 pixels; vertical
        // edges are already in lines.
        p.boxDelta = std::max(p.boxDelta, std::abs(p.ink[0][i] - p.ink[1][i]) / scale);
        p.ink[0][i] /= scale;
        p.ink[1][i] /= scale;
    }
    return p;
}

}  // namespace

JobComparison CompareJobs(std::string_view reference, std::string_view candidate) {
    JobComparison c;
    vljob::JobReader ref(reference);
    vljob::JobReader cand(candidate);
    bool more[2] = {true, true};
    for (;;) {
        // Once a reader reports no more pages, more stays false and NextPage is not called on it
        // again while the other keeps counting: 3 pages against 2 give pageCount {3, 2} and two
        // entries in pages.
        more[0] = more[0] && ref.NextPage();
        more[1] = more[1] && cand.NextPage();
        c.pageCount[0] += more[0] ? 1 : 0;
        c.pageCount[1] += more[1] ? 1 : 0;
        if (!more[0] && !more[1]) {
            return c;
        }
        if (more[0] && more[1]) {
            // Runs before the next NextPage, while both readers stand at the pages being compared.
            c.pages.push_back(ComparePage(ref, cand));
        }
    }
}

std::string JobComparison::Differences(int boxPixels, int levels) const {
    std::ostringstream out;
    if (pageCount[0] != pageCount[1]) {
        out << "pages: " << pageCount[0] << " against " << pageCount[1] << "\n";
    }
    auto box = [](std::ostream& os, const std::array<int, 4>& b) -> std::ostream& {
        return os << "[" << b[0] << "," << b[1] << ".." << b[2] << "," << b[3] << "]";
    };
    for (size_t i = 0; i < pages.size(); ++i) {
        const PageComparison& p = pages[i];
        // A size or mode mismatch gets one line and skips the other checks for that page, whose
        // ink and flat values were never measured.
        if (p.width[0] != p.width[1] || p.height[0] != p.height[1] || p.color[0] != p.color[1]) {
            out << "page " << i + 1 << ": " << p.width[0] << "x" << p.height[0]
                << (p.color[0] ? " colour" : " gray") << " against " << p.width[1] << "x"
                << p.height[1] << (p.color[1] ? " colour" : " gray") << "\n";
            continue;
        }
        // Tolerances are inclusive: a boxDelta equal to boxPixels, or a flatDelta equal to levels,
        // adds no line.
        if (p.boxDelta > boxPixels) {
            box(out << "page " << i + 1 << ": ink ", p.ink[0]) << " against ";
            box(out, p.ink[1]) << "\n";
        }
        if (p.flatDelta > levels) {
            out << "page " << i + 1 << ": flat colours differ by " << p.flatDelta << " levels\n";
        }
    }
    return out.str();
}

}  // namespace vltest
