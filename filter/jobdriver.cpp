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
#include <string>

#include "Mfunc.h"
#include "cancel.h"
#include "checkedio.h"
#include "jobfiles.h"
#include "jobrecord.h"
#include "output.h"
#include "pbmproc.h"
#include "pdeflate.h"
#include "pjl.h"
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
    // Temporary raster file for uncollated copies: one per job, rewound for every copy. Its
    // name is removed as soon as it exists, so the file goes with the descriptor whatever
    // ends the job.
    int fdPageData = -1;
    bool fromMemory = false;  // the file failed once: copies come from the page in memory
    bool pageEmpty = false;   // the page being copied had no pixel data
    int inputPage = 0;        // the input page in the band, from 1
    bool cutShort = false;    // a page ended early: the job is printed but reported damaged
};
CopyState g_copies;

void CloseTempRaster() {
    if (g_copies.fdPageData >= 0) {
        close(g_copies.fdPageData);
        g_copies.fdPageData = -1;
    }
}

// Every copy still prints: the band keeps the page, which is where the file got it from.
void TempRasterFailed(const char* what, const char* reason) {
    std::fprintf(stderr, "WARNING: %s: %s; the copies are made from memory\n", what, reason);
    CloseTempRaster();
    g_copies.fromMemory = true;
}

// Before each copy of a page: the file at its start, created on first use.
void RewindTempRaster() {
    if (g_copies.fromMemory) {
        return;
    }
    if (g_copies.fdPageData < 0) {
        char name[1024];
        JobFileSignalsBlocked blocked;
        const int fd = myTempFd(name, sizeof name);
        if (fd < 0) {
            const std::string what =
                std::string("Cannot create a temporary raster file in ") + myTempDir();
            TempRasterFailed(what.c_str(), std::strerror(errno));
            return;
        }
        unlink(name);
        g_copies.fdPageData = fd;
        return;
    }
    if (lseek(g_copies.fdPageData, 0, SEEK_SET) != 0) {
        TempRasterFailed("Cannot rewind the temporary raster file", std::strerror(errno));
    }
}

[[noreturn]] void RunCancel(SendContext* ctx) {
    // Compression workers finish their block and end; what they leave, the job end below
    // compresses on this thread, after the zero bytes.
    PdeflateStopWorkers();
    sendNULLData();
    signal(SIGTERM, SIG_IGN);
    fun_table.EndJob(ctx);
    std::fflush(JobOut());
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

// The pixels of the current copy in the band. A page is one band, so the band still holds
// the page for every further copy; the temporary file is read back only while it works.
// False when the page has no pixel data.
bool FillBand(PjpInfo* job, SendContext* ctx, uint8_t* band, size_t bandBytes) {
    const int fd = g_copies.fdPageData;
    if (g_copies.iCopy > 0) {
        if (fd >= 0) {
            int error = 0;
            if (vlio::ReadFull(fd, band, bandBytes, &error) != bandBytes) {
                TempRasterFailed("Cannot read the temporary raster file back",
                                 error != 0 ? std::strerror(error) : "it ends early");
            }
        }
        return true;
    }
    size_t got = ReadPixels(job->fpInput, band, bandBytes, ctx);
    if (got == 0) {
        std::fputs("ERROR:   Reading pixels failed\n", stderr);
        g_copies.pageEmpty = true;
        return false;
    }
    if (got < bandBytes) {
        // What is missing prints as paper, never as toner; the spooler learns of the damage
        // from the status.
        std::memset(band + got, 0xFF, bandBytes - got);
        std::fprintf(stderr, "ERROR: Page %d ends early: the missing lines are printed white\n",
                     g_copies.inputPage);
        g_copies.cutShort = true;
    }
    if (fd >= 0 && !vlio::WriteFull(fd, band, bandBytes)) {
        TempRasterFailed("Cannot write the temporary raster file", std::strerror(errno));
    }
    return true;
}

bool ReportPageMismatch(const PjpInfo& job, const PpmHeaderWords& words, int pageNumber) {
    if (!PpmHeaderMismatch(words, job.nPixelWidth, job.nPixelHeight)) {
        return false;
    }
    std::fprintf(stderr,
                 "ERROR: Page %d is %sx%s pixels (maximum %s); the paper needs %dx%d pixels "
                 "(maximum 255)\n",
                 pageNumber, words.width.c_str(), words.height.c_str(), words.maxValue.c_str(),
                 job.nPixelWidth, job.nPixelHeight);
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
        if (!FillBand(job, ctx, Planes[0], bandBytes)) {
            DestroyBandBuf();
            return status;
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
        std::fflush(JobOut());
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
    JobOutGuard();
    std::setvbuf(JobOut(), stdoutBuffer, _IOFBF, sizeof stdoutBuffer);

    for (int page = 0;; ++page) {
        PpmHeaderWords words;
        int header = ReadPpmFileHeader(job->fpInput, &words);
        if (header == -1) {
            VlError(10, nullptr);
        } else if (header == 0 && ReportPageMismatch(*job, words, page + 1)) {
            // Read as the paper's raster, the page would take bytes of the next or print
            // padding: the input ends here, as at an invalid header.
            header = -1;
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
        g_copies.pageEmpty = false;
        g_copies.inputPage = page + 1;
        bool failed = false;
        for (g_copies.iCopy = 0; g_copies.iCopy < g_copies.nCopies; ++g_copies.iCopy) {
            if (g_copies.pageEmpty) {
                break;  // nothing to copy
            }
            // Only number 1 means anything (it begins the job); keep the count from overflowing.
            long long number = static_cast<long long>(page) * g_copies.nCopies + g_copies.iCopy + 1;
            if (BeginPageData(job, static_cast<int>(std::min<long long>(number, INT_MAX)), &ctx) !=
                0) {
                failed = true;
                break;
            }
            if (spooling) {
                // Only now, with a cancel caught: a file made before would outlive a SIGTERM.
                RewindTempRaster();
            }
            int rv = SendPageData(job, &ctx);
            EndPageData(job, &ctx);
            if (rv != 0) {
                failed = true;
                break;
            }
        }
        if (failed || std::ferror(JobOut()) != 0) {
            break;  // an output that failed takes no more pages
        }
    }

    CloseTempRaster();
    // A cancel at the job's end may still stop a stalled output; the end is written either way.
    CancelArm();
    MEndJob(&ctx);
    std::fflush(JobOut());
    DestroySendBuf();
    ResetFunctionTable();
    if (std::ferror(JobOut()) != 0 && CancelRequested()) {
        return 0;  // cancelled with the output stalled: it was given up, as asked
    }
    if (std::ferror(JobOut())) {
        // The job did not reach the spooler; saying it is ready would lose it silently.
        std::fputs("ERROR: Writing the printer job to standard output failed\n", stderr);
        return 1;
    }
    if (SpoolFailed() || g_copies.cutShort) {
        // A page was lost or damaged; the stream and the trailer still ended the job cleanly.
        return 1;
    }
    std::fputs("INFO: The printer is ready to print.\n", stderr);
    return 0;
}
