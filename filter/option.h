// The filter's command line: "-pi" paper info, "-rc" rc file, "-j" compression threads,
// optional input file; "--help" and "--version" in place of the input file.
#pragma once

#include "jobrecord.h"
#include "vlresource.h"

// InterpretParameters' result after "--help" or "--version": nothing more to do, status 0.
constexpr int kParamsDone = -1;

int InterpretParameters(int argc, char** argv, PjpInfo* job);
