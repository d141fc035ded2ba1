#include "send.h"

#include <cstdio>
#include <memory>
#include <new>

#include "Mfunc.h"

FunTable fun_table{};
uint8_t* Planes[4] = {nullptr, nullptr, nullptr, nullptr};
int64_t gOnePageByte = 0;
WinDevmode* tmppdev = nullptr;

namespace {

struct SendState {
    std::unique_ptr<WinDevmode> devmode;  // lives until the process ends
    // The band storage outlives DestroyBandBuf so that every page of the job reuses it.
    std::unique_ptr<uint8_t[]> band;
    int64_t bandCapacity = 0;
} g_send;

}  // namespace

int SetFunctionTable() {
    fun_table = FunTable{MBeginJob, MEndJob, MBeginPage, MEndPage, MSendBandData, nullptr};
    return 0;
}

void ResetFunctionTable() {
    fun_table = FunTable{};
}

int CreateSendBuf(SendContext* ctx) {
    if (!g_send.devmode) {
        try {
            g_send.devmode = std::make_unique<WinDevmode>();
        } catch (const std::bad_alloc&) {
            return 1;
        }
    }
    *g_send.devmode = WinDevmode{};
    ctx->pDevmode = g_send.devmode.get();
    tmppdev = g_send.devmode.get();
    return 0;
}

void DestroySendBuf() {}

int CreateBandBuf(int64_t bytesPerLine, int16_t lines) {
    if (bytesPerLine == 0) {
        std::fputs("Invalid Parameter(s).\n", stderr);
        return 1;
    }
    const int64_t size = bytesPerLine * lines;
    gOnePageByte = size;
    if (size > g_send.bandCapacity) {
        // Give the old storage back first: only one page image is ever held.
        g_send.band.reset();
        g_send.bandCapacity = 0;
        try {
            g_send.band = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            std::fputs("ERROR: Insufficient memory!\n", stderr);
            return 1;
        }
        g_send.bandCapacity = size;
    } else if (size < 0) {
        std::fputs("ERROR: Insufficient memory!\n", stderr);
        return 1;
    }
    Planes[0] = g_send.band.get();
    return 0;
}

void DestroyBandBuf() {
    Planes[0] = nullptr;
}
