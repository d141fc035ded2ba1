/*
 * Renders a PDF job with Poppler and feeds each page, in bands of rows, through the printer
 * driver's raster callbacks (start job, start page, write line, end page, end job), so a PDF
 * reaches the device the same way a raster job does. Print options come from the job. Each page is
 * scaled to fit the job's media and its raster size is written into the options' header before the
 * page starts. Failures are logged and shown as the job's message, while a cancelled job counts as
 * success.
 */
#include "pdfraster.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace vlapp {
namespace {

constexpr int kBandLines = 256;  // rendered at a time: a full 600-dpi page would be ~100 MB

struct OptionsDeleter {
    void operator()(pappl_pr_options_t* o) const { papplJobDeletePrintOptions(o); }
};

// Logs at error level, sets the job's message and returns false, so callers can return its result
// directly.
bool Fail(pappl_job_t* job, const char* message) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message);
    papplJobSetMessage(job, "%s", message);
    return false;
}

}  // namespace

bool PrintPdf(pappl_job_t* job, pappl_device_t* device, void*) {
    // A job cancelled just as it starts may have lost its file already.
    const char* filename = papplJobGetFilename(job);
    // A cancelled job returns true, since cancelling is not a failure; only a missing file on a
    // live job fails.
    if (filename == nullptr || papplJobIsCanceled(job)) {
        return papplJobIsCanceled(job) ||
               Fail(job, "The job's document is gone. Print the job again.");
    }
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(filename));
    if (!doc) {
        return Fail(job,
                    "The PDF document cannot be read. Check that the file is a complete PDF "
                    "and print it again.");
    }
    if (doc->is_locked()) {
        return Fail(job,
                    "The PDF document is protected by a password. Print it from an "
                    "application that can open it.");
    }
    const int pages = doc->pages();
    if (pages <= 0) {
        return Fail(job, "The PDF document holds no pages to print.");
    }
    pappl_printer_t* printer = papplJobGetPrinter(job);
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    std::unique_ptr<pappl_pr_options_t, OptionsDeleter> options(
        papplJobCreatePrintOptions(job, static_cast<unsigned>(pages), true));
    // Monochrome gives one gray channel and anything else gives three RGB channels; the renderer's
    // image format and the raster header below follow the same choice.
    const bool gray = options->print_color_mode == PAPPL_COLOR_MODE_MONOCHROME;
    const int channels = gray ? 1 : 3;
    // Media sizes are in hundredths of a millimetre, and times 72/2540 gives points: an A4 width
    // of 21000 becomes about 595.3 points.
    const double mediaW = options->media.size_width * 72.0 / 2540.0;
    const double mediaH = options->media.size_length * 72.0 / 2540.0;
    const double dpi = options->printer_resolution[0] > 0 ? options->printer_resolution[0] : 600;

    // A last_page of 0 means the document's end. With 10 pages, first 3 and last 0, pages 3 to 10
    // print as 8 impressions; if first exceeds last, the count is 0 and no page is rendered.
    unsigned first = std::max(1u, options->first_page);
    unsigned last =
        std::min(static_cast<unsigned>(pages),
                 options->last_page > 0 ? options->last_page : static_cast<unsigned>(pages));
    papplJobSetImpressions(job, static_cast<int>(last >= first ? last - first + 1 : 0));
    // If the driver cannot start the job, the function returns at once and the end-job callback is
    // never called.
    if (!data.rstartjob_cb(job, options.get(), device)) {
        return false;
    }
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(gray ? poppler::image::format_gray8 : poppler::image::format_rgb24);

    bool ok = true;
    std::vector<unsigned char> line;
    for (unsigned n = first; ok && n <= last && !papplJobIsCanceled(job); ++n) {
        std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(n - 1)));
        if (!page) {
            ok = Fail(job, "A page of the PDF document cannot be read. Print the job again.");
            break;
        }
        // The page is scaled to fit the job's media, keeping its proportions.
        const poppler::rectf box = page->page_rect(poppler::media_box);
        double pw = box.width();
        double ph = box.height();
        // Rotated pages swap width and height, so fitting uses the shape the page is shown in.
        if (page->orientation() == poppler::page::landscape ||
            page->orientation() == poppler::page::seascape) {
            std::swap(pw, ph);
        }
        // US Letter (612x792) on A4 (595.3x841.9) gives min(0.973, 1.063) = 0.973, so res is about
        // 583.6 dpi and the raster is 4961 by 6420. An empty box keeps scale 1.
        const double scale = pw > 0 && ph > 0 ? std::min(mediaW / pw, mediaH / ph) : 1.0;
        const double res = dpi * scale;
        const int width = std::max(1, static_cast<int>(std::lround(pw * res / 72.0)));
        const int height = std::max(1, static_cast<int>(std::lround(ph * res / 72.0)));
        auto& h = options->header;
        h.cupsWidth = static_cast<unsigned>(width);
        h.cupsHeight = static_cast<unsigned>(height);
        h.cupsBitsPerColor = 8;
        h.cupsBitsPerPixel = static_cast<unsigned>(8 * channels);
        h.cupsBytesPerLine = static_cast<unsigned>(width * channels);
        h.cupsColorSpace = gray ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB;
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.PageSize[0] = static_cast<unsigned>(std::lround(mediaW));
        h.PageSize[1] = static_cast<unsigned>(std::lround(mediaH));
        h.cupsPageSize[0] = static_cast<float>(mediaW);
        h.cupsPageSize[1] = static_cast<float>(mediaH);
        // Pages are numbered for the driver from 0 at the first printed page.
        if (!data.rstartpage_cb(job, options.get(), device, n - first)) {
            ok = false;
            break;
        }
        line.resize(static_cast<size_t>(width) * channels);
        // Each render call covers at most kBandLines rows starting at row y; the last band is
        // shorter.
        for (int y = 0; ok && y < height && !papplJobIsCanceled(job); y += kBandLines) {
            const int band = std::min(kBandLines, height - y);
            const poppler::image img =
                renderer.render_page(page.get(), res, res, 0, y, width, band);
            if (!img.is_valid()) {
                ok = Fail(job,
                          "A page of the PDF document cannot be rendered. Print the job again.");
                break;
            }
            // Rows the image lacks are sent white (0xFF), and each copy takes the smaller of the
            // line and the image row.
            const int rows = std::min(band, img.height());
            const size_t copy = std::min(line.size(), static_cast<size_t>(img.bytes_per_row()));
            for (int r = 0; ok && r < band; ++r) {
                if (r < rows) {
                    std::memcpy(line.data(),
                                img.const_data() + static_cast<size_t>(r) * img.bytes_per_row(),
                                copy);
                } else {
                    std::fill(line.begin(), line.end(), 0xFF);
                }
                ok = data.rwriteline_cb(job, options.get(), device, static_cast<unsigned>(y + r),
                                        line.data());
            }
        }
        if (ok && !data.rendpage_cb(job, options.get(), device, n - first)) {
            ok = false;
        }
        if (ok) {
            papplJobSetImpressionsCompleted(job, 1);
        }
    }
    // Once the job has started, the driver's job end is called even after a failure or a cancel.
    const bool ended = data.rendjob_cb(job, options.get(), device);
    return (ok && ended) || papplJobIsCanceled(job);
}

}  // namespace vlapp
