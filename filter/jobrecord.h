// The filter's job record: the command line's files and the settings of the job.
#pragma once

#include <cstdint>
#include <cstdio>

struct PjpInfo {
    FILE* fpInput;                // page images: the named input file, else stdin
    const char* pszPaperInfFile;  // "-pi", borrowed from argv
    const char* pszRcFile;        // "-rc", borrowed from argv
    int16_t nMediaType;
    int16_t nResolution;
    int16_t nPaperSize;
    int16_t nPaperWidth;    // points, PaperDimension
    int16_t nPaperHeight;   // points, PaperDimension
    int16_t nPixelWidth;    // pixels per line, paper info file
    int16_t nPixelHeight;   // lines per page, paper info file
    int64_t nBytesPerLine;  // 3 * nPixelWidth
    int16_t nInputSlot;
    int16_t nCopyCount;
    int16_t nColorMode;
    int16_t nCollate;
    int16_t nColorMatching;
    int16_t nEnhanceBlack;
    int16_t nImproveOutput;
    int16_t nBrightness;
    int16_t nContrast;
    int16_t nRedKey;
    int16_t nGreenKey;
    int16_t nBlueKey;
    int16_t nDuplex;
    int16_t nTonerSave;
    int16_t nGray;
    int16_t nThreads;  // "-j": deflate threads; 0 when not given (one stream)
};
