// Paper geometry: the paper info file and the model's ImagingArea and PaperDimension files.
#pragma once

#include "rastertovellmar.h"

int GetPaperInf(const char* path, PjpInfo* job);
int GetImagingArea(PjpInfo* job, RcInfo* rc);
// Selected item name of a selection setting in g_rcInfo, or null.
const char* GetOption(const char* key);
