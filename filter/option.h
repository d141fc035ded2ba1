// The filter's command line: "-pi" paper info, "-rc" rc file, optional input file.
#pragma once

#include "rastertovellmar.h"

int InterpretParameters(int argc, char** argv, PjpInfo* job);
