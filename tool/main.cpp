/*
 * Hands the whole run to VlPrintConfMain and returns its status.
 */
#include "vlprintconf.h"

int main(int argc, char* argv[]) {
    return VlPrintConfMain(argc, argv);
}
