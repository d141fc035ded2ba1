// The output functions bound into the function table, and the raw standard-output writer.
#pragma once

#include <cstddef>

struct PjpInfo;
struct SendContext;

// Writes len bytes to stdout as one item: 1 written, 0 not; len 0 writes nothing and gives 1.
int pswrite(const void* data, size_t len);

int MBeginJob(PjpInfo* job, SendContext* ctx);      // PJL header, job counters, compressor
int MEndJob(SendContext* ctx);                      // end of the gzip stream, PJL trailer
int MBeginPage(PjpInfo* job, SendContext* ctx);     // page file, blank check, page header
int MSendBandData(PjpInfo* job, SendContext* ctx);  // line records of the page
int MEndPage(PjpInfo* job, SendContext* ctx);       // nothing to do
