// Settings tool: function list, option listing, option application and the rc file rewrite.
#pragma once

#include "vlresource.h"

// Reads the model's function list into the enable flags and numeric ranges; 0 or code 1.
int LoadFuncFile(const char* path, RcInfo* info);
// Writes the option listing for the model in info->szPrinterName to standard output.
void PrintUsage(const char* programName, const RcInfo* info);
void PrintHelp();  // the --help text, which needs no model files
// Applies the option pairs of argv[1..argc-1] in order; 0 or the reported error code.
int ApplyCommandParameters(int argc, char* argv[]);
// Replaces the rc file at path (at its target when path is a symbolic link) with the settings
// of info, keeping its owner, group and mode (0644 for a new file); 0, or 1 after a message
// naming the rc file and the reason.
int WriteRcFile(const char* path, const RcInfo* info);
// The whole run; the result is the exit status.
int VlPrintConfMain(int argc, char* argv[]);
