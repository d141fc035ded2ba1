// Uniquely named temporary files in $TMPDIR (or /tmp).
#pragma once

#include <cstddef>

// Creates the file exclusively with mode 0600; returns its descriptor or -1. buf gets the name.
int myTempFd(char* buf, size_t size);
// The directory myTempFd uses: $TMPDIR, else /tmp.
const char* myTempDir();
