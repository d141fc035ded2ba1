#include "Mfunc.h"

#include "blankpage.h"
#include "cancel.h"
#include "jobrecord.h"
#include "pwgraster.h"
#include "send.h"
#include "spool.h"

namespace {

bool IsColor(const PjpInfo& job) {
    return job.nColorMode != 0;
}

// Long-edge duplex turns every second printed page, counting copies, not blank pages.
bool IsBackSide(const PjpInfo& job, const WinDevmode& dev) {
    return job.nDuplex == 2 && dev.nPrintedPages % 2 == 0;
}

}  // namespace

int MBeginPage(PjpInfo* job, SendContext* ctx) {
    FILE* fin = SpoolBeginPageFile(ctx->pDevmode);
    if (fin == nullptr) {
        return 1;
    }
    if (skipBlankPagePrint(job, ctx) != 0) {
        return 0;
    }
    ++ctx->pDevmode->nPrintedPages;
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
