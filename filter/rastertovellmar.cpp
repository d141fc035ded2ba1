/*
 * Runs the filter for one job: it reads the command line into a job record and loads the rc
 * settings file into the shared g_rcInfo. It then converts that file's rows into the record's
 * print fields and hands the record to SendRasterDoc. Each step returns 0 to go on, and any other
 * code ends the run with that code.
 */
#include "rastertovellmar.h"

#include <cstdio>

#include "jobdriver.h"
#include "jobfiles.h"
#include "option.h"
#include "paper.h"
#include "vlfiletool.h"

// Listed settings are mapped through GetPjpInnerValue and narrowed to int16_t, while numeric ones
// below are copied as stored.
int ConvertRc2Pjp(RcInfo* rc, PjpInfo* job) {
    job->nMediaType = static_cast<int16_t>(GetPjpInnerValue(kRowMediaType, rc));
    job->nResolution = static_cast<int16_t>(GetPjpInnerValue(kRowResolution, rc));
    job->nPaperSize = static_cast<int16_t>(GetPjpInnerValue(kRowPageSize, rc));
    job->nInputSlot = static_cast<int16_t>(GetPjpInnerValue(kRowInputSlot, rc));
    job->nColorMode = static_cast<int16_t>(GetPjpInnerValue(kRowMonoColor, rc));
    job->nCollate = static_cast<int16_t>(GetPjpInnerValue(kRowCollate, rc));
    job->nColorMatching = static_cast<int16_t>(GetPjpInnerValue(kRowColorMatching, rc));
    job->nEnhanceBlack = static_cast<int16_t>(GetPjpInnerValue(kRowEnhanceBlkPrt, rc));
    job->nImproveOutput = static_cast<int16_t>(GetPjpInnerValue(kRowImproveOutput, rc));
    job->nDuplex = static_cast<int16_t>(GetPjpInnerValue(kRowDuplex, rc));
    job->nTonerSave = static_cast<int16_t>(GetPjpInnerValue(kRowTonerSaveMode, rc));
    job->nGray = static_cast<int16_t>(GetPjpInnerValue(kRowGray, rc));

    // Numbers are taken as the rc file gave them; the filter checks no ranges.
    job->nCopyCount = rc->pParams[kRowCopies].nValue;
    job->nBrightness = rc->pParams[kRowBrightness].nValue;
    job->nContrast = rc->pParams[kRowContrast].nValue;
    job->nRedKey = rc->pParams[kRowRedKey].nValue;
    job->nGreenKey = rc->pParams[kRowGreenKey].nValue;
    job->nBlueKey = rc->pParams[kRowBlueKey].nValue;

    if (int rv = GetPaperInf(job->pszPaperInfFile, job); rv != 0) {
        return rv;
    }
    if (int rv = GetImagingArea(job, rc); rv != 0) {
        return rv;
    }
    // The pixel width comes from GetImagingArea, so this must follow it; three bytes per pixel,
    // e.g. 4960 pixels give 14880 bytes per line.
    job->nBytesPerLine = static_cast<int64_t>(job->nPixelWidth * 3);
    return 0;
}

int PrepareLPRngPrint(PjpInfo* job) {
    if (int rv = LoadRcFile(job->pszRcFile, &g_rcInfo); rv != 0) {
        return rv;
    }
    return ConvertRc2Pjp(&g_rcInfo, job);
}

int RasterToVellmarMain(int argc, char** argv) {
    // With stderr unbuffered, each message reaches the log at once, even if the process ends
    // abruptly.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    JobFilesInstall();
    PjpInfo job{};
    if (int rv = InterpretParameters(argc, argv, &job); rv != 0) {
        // kParamsDone means the parameters were fully handled and there is nothing to print, so
        // the program exits with 0.
        return rv == kParamsDone ? 0 : rv;
    }
    if (int rv = PrepareLPRngPrint(&job); rv != 0) {
        return rv;
    }
    return SendRasterDoc(&job);
}
