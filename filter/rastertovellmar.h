// The filter's settings conversion and the program entry.
#pragma once

#include "jobrecord.h"
#include "vlresource.h"

int ConvertRc2Pjp(RcInfo* rc, PjpInfo* job);
int PrepareLPRngPrint(PjpInfo* job);

// The whole program: what main returns.
int RasterToVellmarMain(int argc, char** argv);
