// The PJL envelope around the job's raster stream: header and job set-up, trailer, and the
// raw standard-output writer they use.
#pragma once

#include <cstddef>

struct PjpInfo;
struct SendContext;

// Writes len bytes to stdout as one item: 1 written, 0 not; len 0 writes nothing and gives 1.
int pswrite(const void* data, size_t len);

int MBeginJob(PjpInfo* job, SendContext* ctx);  // PJL header, job counters, compressor
int MEndJob(SendContext* ctx);                  // end of the gzip stream, PJL trailer
