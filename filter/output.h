// The printer job's way out: standard output, which a cancel may stop waiting for.
#pragma once

#include <cstdio>

// The stream the job is written to: stdout until JobOutGuard() ran, then a stream on the same
// descriptor whose writes a cancel can end (the caller sets its buffer).
FILE* JobOut();

// Before the job's first byte. From then on a write waits for a slow printer as long as it
// takes, and SIGTERM (while caught) can interrupt the wait. Once a cancel is asked, the output
// gets a few more seconds; after that every write fails at once, so that a printer that stopped
// reading cannot hold the job's end.
void JobOutGuard();
