// The job driver: page loop, uncollated copies through a temporary raster file, cancel.
#pragma once

struct PjpInfo;
struct SendContext;

int SendRasterDoc(PjpInfo* job);
int BeginPageData(PjpInfo* job, int pageNumber, SendContext* ctx);
int SendPageData(PjpInfo* job, SendContext* ctx);
int EndPageData(PjpInfo* job, SendContext* ctx);
void sendNULLData();
