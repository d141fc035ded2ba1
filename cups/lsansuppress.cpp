// Leak checks in sanitizer builds: libcups 2.4 keeps a few strings of the PPD cache that
// cupsMarkOptions builds and never frees them. They are not ours to fix, so the leak checker
// of a program that reads PPDs leaves libcups's own allocations alone.
#include "vlsanitizer.h"

#if defined(VL_ADDRESS_SANITIZER)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcups.so\n";
}
#endif
