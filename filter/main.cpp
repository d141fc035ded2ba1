/*
 * Entry point: passes the command line to RasterToVellmarMain and returns its status.
 */
#include "rastertovellmar.h"

int main(int argc, char** argv) { return RasterToVellmarMain(argc, argv); }
