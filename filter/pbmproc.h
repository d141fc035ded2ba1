// Page image input: the header of each binary PPM page.
#pragma once

#include <cstdio>
#include <string>

// The width, height and maximum words of a page header, as written.
struct PpmHeaderWords {
    std::string width;
    std::string height;
    std::string maxValue;
};

// 0: header read, stream at the first pixel byte; 1: input ended; -1: invalid header.
int ReadPpmFileHeader(FILE* fp);
// The same, and on 0 the header's words in *words.
int ReadPpmFileHeader(FILE* fp, PpmHeaderWords* words);

// True when a decimal width, height or maximum of the header differs from the paper's raster
// (width x height, maximum 255); words that are not decimal numbers are not looked at.
bool PpmHeaderMismatch(const PpmHeaderWords& words, long width, long height);
