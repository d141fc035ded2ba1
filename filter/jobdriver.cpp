#include "jobdriver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Mfunc.h"
#include "cancel.h"
#include "pbmproc.h"
#include "pdeflate.h"
#include "rastertovellmar.h"
#include "send.h"
#include "spool.h"
#include "tempfile.h"
#include "vlerror.h"

namespace {

constexpr int kNullDataSize = 5768;
constexpr size_t kReadChunk = size_t{4} << 20;  // bounded so a cancel is noticed promptly

struct CopyState {
    int nCopies = 1;
    int iCopy = 0;
    int fdPageData = -1;  // temporary raster file for uncollated copies
    char tempFilename[1024] = {};
};
CopyState g_copies;

void CloseTempRaster() {
    if (g_copies.fdPageData >= 0) {
        close(g_copies.fdPageData);
        unlink(g_copies.tempFilename);
        g_copies.fdPageData = -1;
    }
}

[[noreturn]] void RunCancel(SendContext* ctx) {
    // Compression workers finish their block and end; what they leave, the job end below
    // compresses on this thread, after the zero bytes.
    PdeflateStopWorkers();
    sendNULLData();
    signal(SIGTERM, SIG_IGN);
    fun_table.EndJob(ctx);
    std::fflush(stdout);
    DestroyBandBuf();
    CloseTempRaster();
    SpoolRemoveAll();
    std::exit(0);
}

void CheckCancel(SendContext* ctx) {
    if (CancelRequested()) {
        RunCancel(ctx);
    }
}

// Reads up to n bytes of pixel data from the input, waiting for them in a way that a cancel
// can interrupt. Returns the bytes read; fewer than n only at the end of the input.
size_t ReadPixels(FILE* fp, uint8_t* dst, size_t n, SendContext* ctx) {
    int fd = fileno(fp);
    size_t got = 0;
    while (got < n) {
        if (!CancelWaitReadable(fd)) {
            RunCancel(ctx);
        }
        ssize_t r = read(fd, dst + got, std::min(n - got, kReadChunk));
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    CheckCancel(ctx);
    return got;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads the band of a further copy back; false when the file ends early or fails.
bool ReadBack(int fd, uint8_t* dst, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, dst, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return false;
        dst += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

void sendNULLData() {
    static constexpr unsigned char kZeros[kNullDataSize] = {};
    pswrite(kZeros, sizeof kZeros);
}

int BeginPageData(PjpInfo* job, int pageNumber, SendContext* ctx) {
    CancelArm();
    if (pageNumber == 1) {
        int rv = fun_table.BeginJob(job, ctx);
        if (rv != 0) {
            std::fputs("ERROR: Initializing printer for new job failed.\n", stderr);
            return rv;
        }
    }
    CheckCancel(ctx);
    return 0;
}

int SendPageData(PjpInfo* job, SendContext* ctx) {
    if (job->nPixelHeight == 0) {
        return 0;
    }
    int status = 0;
    for (uint32_t done = 0; done < static_cast<uint32_t>(job->nPixelHeight);) {
        if (CreateBandBuf(job->nBytesPerLine, ctx->nBandHeight) != 0) {
            return 1;
        }
        auto bandBytes = static_cast<size_t>(gOnePageByte);
        uint8_t* band = Planes[0];
        if (g_copies.iCopy > 0) {
            if (g_copies.fdPageData == -1) {
                DestroyBandBuf();
                return 1;
            }
            if (!ReadBack(g_copies.fdPageData, band, bandBytes)) {
                std::fputs("ERROR: Reading raster data from temporary file failed!\n", stderr);
                DestroyBandBuf();
                return 1;
            }
        } else {
            size_t got = ReadPixels(job->fpInput, band, bandBytes, ctx);
            if (got == 0) {
                std::fputs("ERROR:   Reading pixels failed\n", stderr);
                DestroyBandBuf();
                return status;
            }
            // A short last page is printed with its missing bytes as zero.
            std::memset(band + got, 0, bandBytes - got);
            if (g_copies.fdPageData >= 0 && !WriteAll(g_copies.fdPageData, band, bandBytes)) {
                std::fputs(
                    "ERROR: Writing raster data to temporary file failed,just ONE copy will be "
                    "printed!\n",
                    stderr);
                CloseTempRaster();
            }
        }
        if (status != 0) {
            DestroyBandBuf();
            return status;
        }
        int rv = fun_table.BeginPage(job, ctx);
        if (rv != 0) {
            std::fputs("ERROR: Initializing the printer for new page failed.\n", stderr);
            DestroyBandBuf();
            return rv;
        }
        CheckCancel(ctx);
        status = fun_table.SendBandData(job, ctx);
        CheckCancel(ctx);
        DestroyBandBuf();
        done += static_cast<uint32_t>(static_cast<uint16_t>(ctx->nBandHeight));
        if (ctx->nBandHeight <= 0) {
            break;  // a band of no lines would never finish the page
        }
    }
    return status;
}

int EndPageData(PjpInfo* job, SendContext* ctx) {
    CheckCancel(ctx);
    int rv = fun_table.EndPage(job, ctx);
    if (rv == 0) {
        std::fflush(stdout);
        CheckCancel(ctx);
        CancelDisarm();
    }
    return rv;
}

int SendRasterDoc(PjpInfo* job) {
    SendContext ctx{};
    SetFunctionTable();
    if (CreateSendBuf(&ctx) != 0) {
        std::fputs("molloc fasle\n", stderr);
        return 1;
    }
    // Unbuffered, so that after each page header the pixel data can be read straight from
    // the descriptor without bytes hiding in a stdio buffer.
    std::setvbuf(job->fpInput, nullptr, _IONBF, 0);
    // The compressed stream leaves in 1 KiB blocks; gather them into large writes (the page
    // end still flushes). Without a buffer of its own stdio would use 4 KiB.
    // Static storage with no destructor: stdio may still flush it while the process exits.
    static char stdoutBuffer[size_t{1} << 20];
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);

    for (int page = 0;; ++page) {
        int header = ReadPpmFileHeader(job->fpInput);
        if (header == -1) {
            VlError(10, nullptr);
        }
        if (header != 0) {
            if (page == 0) {
                DestroySendBuf();
                ResetFunctionTable();
                std::fputs("ERROR: No pages found!\n", stderr);
                return 1;
            }
            break;
        }
        if (page == 0) {
            g_copies.nCopies =
                (job->nCollate == 1) ? 1 : (job->nCopyCount >= 2 ? job->nCopyCount : 1);
        }
        const bool spooling = job->nCollate == 0 && g_copies.nCopies >= 2;
        bool failed = false;
        for (g_copies.iCopy = 0; g_copies.iCopy < g_copies.nCopies; ++g_copies.iCopy) {
            if (spooling) {
                if (g_copies.iCopy == 0) {
                    g_copies.fdPageData =
                        myTempFd(g_copies.tempFilename, sizeof g_copies.tempFilename);
                    if (g_copies.fdPageData < 0) {
                        std::fputs("ERROR: Unable to create a temporay file\n", stderr);
                    }
                } else if (g_copies.fdPageData >= 0) {
                    lseek(g_copies.fdPageData, 0, SEEK_SET);
                }
            }
            // Only number 1 means anything (it begins the job); keep the count from overflowing.
            long long number = static_cast<long long>(page) * g_copies.nCopies + g_copies.iCopy + 1;
            if (BeginPageData(job, static_cast<int>(std::min<long long>(number, INT_MAX)), &ctx) !=
                0) {
                failed = true;
                break;
            }
            int rv = SendPageData(job, &ctx);
            EndPageData(job, &ctx);
            if (spooling && g_copies.iCopy == g_copies.nCopies - 1) {
                CloseTempRaster();
            }
            if (rv != 0) {
                failed = true;
                break;
            }
        }
        if (failed) {
            break;
        }
    }

    CloseTempRaster();
    MEndJob(&ctx);
    std::fflush(stdout);
    DestroySendBuf();
    ResetFunctionTable();
    if (std::ferror(stdout)) {
        // The job did not reach the spooler; saying it is ready would lose it silently.
        std::fputs("ERROR: Writing the printer job to standard output failed\n", stderr);
        return 1;
    }
    std::fputs("INFO: The printer is ready to print.\n", stderr);
    return 0;
}
