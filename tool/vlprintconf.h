// Settings tool: option listing, option application, and the run that rewrites the rc file
// (the model's files are read and written by the settings library's model-files unit).
#pragma once

#include "modelfiles.h"
#include "vlresource.h"

// Writes the option listing for the model in info->szPrinterName to standard output.
void PrintUsage(const char* programName, const RcInfo* info);
void PrintHelp();  // the --help text, which needs no model files
// Applies the option pairs of argv[1..argc-1] in order; 0 or the reported error code.
int ApplyCommandParameters(int argc, char* argv[]);
// The whole run; the result is the exit status.
int VlPrintConfMain(int argc, char* argv[]);
