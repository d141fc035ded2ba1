// The filter's per-job output objects: function table, output context, device record, band buffer.
#pragma once

#include <cstdint>

struct PjpInfo;

struct WinDevmode {
    int64_t nPageFileNo;    // page files begun in this job
    int64_t nPrintedPages;  // pages that received a page header
};

struct SendContext {
    int16_t nBandHeight;
    WinDevmode* pDevmode;
    uint16_t nBlankFlags;  // bit 0: the current page is blank
};

inline constexpr uint16_t kBlankPageFlag = 0x0001;

struct FunTable {
    int (*BeginJob)(PjpInfo*, SendContext*);
    int (*EndJob)(SendContext*);
    int (*BeginPage)(PjpInfo*, SendContext*);
    int (*EndPage)(PjpInfo*, SendContext*);
    int (*SendBandData)(PjpInfo*, SendContext*);
    void (*Reserved)();  // sixth slot, never bound
};

extern FunTable fun_table;
extern uint8_t* Planes[4];  // only Planes[0], the band buffer, is used
extern int64_t gOnePageByte;
extern WinDevmode* tmppdev;

int SetFunctionTable();
void ResetFunctionTable();
int CreateSendBuf(SendContext* ctx);
void DestroySendBuf();
// Band buffer of lines * bytesPerLine bytes at Planes[0], size in gOnePageByte; 0, or 1 after
// "Invalid Parameter(s).\n" (bytesPerLine 0) or "ERROR: Insufficient memory!\n".
// One storage serves the whole job: it is zero-filled when first allocated (or grown), but a
// reused band still holds the previous page. The caller must fill all gOnePageByte bytes
// before the band is sent, whitening (0xFF) whatever part a short read leaves unfilled, so
// that no page shows what an earlier one left.
int CreateBandBuf(int64_t bytesPerLine, int16_t lines);
// Clears Planes[0] (a second call does nothing); the storage is kept for the next band.
void DestroyBandBuf();
