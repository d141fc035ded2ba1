// Blank-page skipping: with VLSkipBlank ON, pages whose image is entirely white are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

struct PjpInfo;
struct SendContext;

// True when size > 0 and every byte is 0xFF; stops at the first byte that is not.
bool IsWhiteImage(const uint8_t* image, size_t size);

// The check for a given VLSkipBlank item (null: no such parameter, flags left alone).
// 1: drop the page (blank flag set); 0: print it (blank flag cleared).
int CheckBlankPage(const char* skipBlank, const uint8_t* image, int64_t size, SendContext* ctx);

// Selected item name of a selection setting in g_rcInfo, or null.
const char* GetOption(const char* key);

// The check on the page in the band buffer, with the job's VLSkipBlank setting.
int skipBlankPagePrint(PjpInfo* job, SendContext* ctx);
