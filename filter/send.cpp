#include "send.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "Mfunc.h"
#include "pjl.h"

FunTable fun_table{};
uint8_t* Planes[4] = {nullptr, nullptr, nullptr, nullptr};
int64_t gOnePageByte = 0;
WinDevmode* tmppdev = nullptr;

namespace {

// Page-sized band storage from the kernel: on 2 MiB pages where the system allows them, and
// faulted in by one call instead of one fault per 4 KiB page (page faults are what a fresh
// 100 MiB buffer costs most). Fresh anonymous memory reads as zero.
struct MappedBand {
    void* base = nullptr;
    size_t length = 0;
    ~MappedBand() {
        if (base != nullptr)
            munmap(base, length);
    }
};
constexpr size_t kHugePage = size_t{2} << 20;
#ifdef MADV_POPULATE_WRITE
constexpr int kMadvPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kMadvPopulateWrite = 23;  // Linux 5.14; older headers lack the name
#endif

std::unique_ptr<MappedBand> MapBand(size_t size) {
    auto band = std::make_unique<MappedBand>();
    band->length = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
    void* p =
        mmap(nullptr, band->length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    band->base = p;
    return band;
}

uint8_t* AlignedStart(const MappedBand& band) {
    auto a = reinterpret_cast<uintptr_t>(band.base);
    a = (a + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    return reinterpret_cast<uint8_t*>(a);
}

struct SendState {
    std::unique_ptr<WinDevmode> devmode;  // lives until the process ends
    // The band storage outlives DestroyBandBuf so that every page of the job reuses it.
    std::unique_ptr<MappedBand> band;
    uint8_t* bandStart = nullptr;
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
        g_send.band = MapBand(static_cast<size_t>(size));
        if (!g_send.band) {
            std::fputs("ERROR: Insufficient memory!\n", stderr);
            return 1;
        }
        g_send.bandStart = AlignedStart(*g_send.band);
        // Both are hints: an older kernel refuses them and the pages fault in one by one.
        madvise(g_send.bandStart, static_cast<size_t>(size), MADV_HUGEPAGE);
        madvise(g_send.bandStart, static_cast<size_t>(size), kMadvPopulateWrite);
        g_send.bandCapacity = size;
    } else if (size < 0) {
        std::fputs("ERROR: Insufficient memory!\n", stderr);
        return 1;
    }
    Planes[0] = g_send.bandStart;
    return 0;
}

void DestroyBandBuf() {
    Planes[0] = nullptr;
}
