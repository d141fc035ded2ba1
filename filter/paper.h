// Paper geometry: the paper info file and the model's ImagingArea and PaperDimension files.
#pragma once

#include "jobrecord.h"
#include "vlresource.h"

int GetPaperInf(const char* path, PjpInfo* job);
int GetImagingArea(PjpInfo* job, RcInfo* rc);
