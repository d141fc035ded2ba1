// Page image input: the header of each binary PPM page.
#pragma once

#include <cstdio>

// 0: header read, stream at the first pixel byte; 1: input ended; -1: invalid header.
int ReadPpmFileHeader(FILE* fp);
