#include "Mfunc.h"

#include "blankpage.h"
#include "cancel.h"
#include "jobrecord.h"
#include "pwgraster.h"
#include "send.h"
#include "spool.h"

namespace {

// A blank front of a duplex sheet waits for its back: the sheet goes only when both are blank,
// so every page keeps its side. Being all white, the front is remade when it has to print.
struct Sides {
    bool pendingFront = false;
};
Sides g_sides;

bool IsDuplex(const PjpInfo& job) {
    return job.nDuplex == 1 || job.nDuplex == 2;
}

bool IsColor(const PjpInfo& job) {
    return job.nColorMode != 0;
}

// Long-edge duplex turns every second printed page, counting copies; blank pages are only
// dropped by whole sheets, so this stays the side the page was meant for.
bool IsBackSide(const PjpInfo& job, const WinDevmode& dev) {
    return job.nDuplex == 2 && dev.nPrintedPages % 2 == 0;
}

}  // namespace

int MBeginPage(PjpInfo* job, SendContext* ctx) {
    FILE* fin = SpoolBeginPageFile(ctx->pDevmode);
    if (fin == nullptr) {
        return 1;
    }
    WinDevmode& dev = *ctx->pDevmode;
    if (dev.nPageFileNo == 1) {
        g_sides.pendingFront = false;  // a new job; a front still held by the last one is dropped
    }
    const bool blank = skipBlankPagePrint(job, ctx) != 0;
    if (IsDuplex(*job)) {
        const bool back = g_sides.pendingFront || dev.nPrintedPages % 2 == 1;
        if (!back) {
            if (blank) {
                g_sides.pendingFront = true;
                return 0;
            }
        } else if (g_sides.pendingFront) {
            g_sides.pendingFront = false;
            if (blank) {
                return 0;  // the whole sheet is blank
            }
            // The back has content: its blank front prints first, as a front.
            ++dev.nPrintedPages;
            if (WritePwgPageHeader(fin, *job, IsColor(*job)) != 0 ||
                EncodePwgWhitePage(fin, job->nPixelWidth, job->nPixelHeight, IsColor(*job),
                                   CancelRequested) == kPageFailed) {
                return SpoolClosePageFile() != 0 ? 1 : 0;  // the page file is no more
            }
        } else if (blank) {
            ctx->nBlankFlags &= static_cast<uint16_t>(~kBlankPageFlag);  // its front printed
        }
    } else if (blank) {
        return 0;
    }
    ++dev.nPrintedPages;
    if (WritePwgPageHeader(fin, *job, IsColor(*job)) != 0 && SpoolClosePageFile() != 0) {
        return 1;  // the page file failed and the page is dropped
    }
    return 0;
}

int MSendBandData(PjpInfo* job, SendContext* ctx) {
    FILE* fin = SpoolCurrentPageFile();
    if (fin == nullptr) {
        return 0;
    }
    // Never read past the band, whatever the geometry says.
    const int64_t needed = 3 * int64_t{job->nPixelWidth} * job->nPixelHeight;
    const bool inBand = Planes[0] != nullptr && needed <= gOnePageByte;
    if ((ctx->nBlankFlags & kBlankPageFlag) == 0 && inBand) {
        EncodePwgPage(fin, Planes[0], job->nPixelWidth, job->nPixelHeight, IsColor(*job),
                      IsBackSide(*job, *ctx->pDevmode), CancelRequested);
    }
    return SpoolClosePageFile() == 0 ? 0 : 1;
}

int MEndPage(PjpInfo* /*job*/, SendContext* /*ctx*/) {
    return 0;
}
