// The page functions bound into the function table (the job functions are in pjl.h).
#pragma once

struct PjpInfo;
struct SendContext;

int MBeginPage(PjpInfo* job, SendContext* ctx);     // page file, blank check, page header
int MSendBandData(PjpInfo* job, SendContext* ctx);  // line records of the page
int MEndPage(PjpInfo* job, SendContext* ctx);       // nothing to do
