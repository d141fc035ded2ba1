// vlimagetopdf: a JPEG or PNG image on standard input as a one-page PDF on standard output. The
// driver runs it as a child process, under limits, so that a hostile image hurts no server.
#include <unistd.h>

#include <cstdio>

#include "imagepdf.h"

int main() {
    if (const vldriver::MaybeError e = vldriver::ImageToPdf(STDIN_FILENO, STDOUT_FILENO)) {
        std::fprintf(stderr, "ERROR: %s\n", e->message.c_str());
        return 1;
    }
    return 0;
}
