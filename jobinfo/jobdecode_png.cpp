#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "jobdecode.h"

namespace vljob {

// libpng reports errors by longjmp. Every call into it is made from a State method that holds
// no object with a destructor, so the jump skips nothing but libpng's own frames.
struct PngPageWriter::State {
    std::string path;  // where the finished page goes
    std::string temp;  // the file being written, beside it
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    uint32_t height = 0;
    uint32_t rows = 0;
    size_t rowBytes = 0;
    bool done = false;
    char message[256] = "";

    ~State() {
        if (png != nullptr)
            png_destroy_write_struct(&png, &info);
        if (file != nullptr)
            std::fclose(file);
        if (!done && !temp.empty())
            unlink(temp.c_str());
    }

    static void OnError(png_structp png, png_const_charp msg) {
        auto* s = static_cast<State*>(png_get_error_ptr(png));
        std::snprintf(s->message, sizeof s->message, "%s", msg);
        png_longjmp(png, 1);
    }

    static void OnWarning(png_structp, png_const_charp) {}

    [[noreturn]] void Fail() const {
        throw std::runtime_error("cannot write " + path + ": " + message);
    }

    void Begin(const PageHeader& page) {
        if (setjmp(png_jmpbuf(png)) != 0)
            Fail();
        png_init_io(png, file);
        png_set_IHDR(png, info, page.width, page.height, 8,
                     page.IsColor() ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (page.hwResolution[0] > 0 && page.hwResolution[1] > 0) {
            // dots per inch to dots per metre, as PNG keeps them
            png_set_pHYs(png, info, static_cast<png_uint_32>(page.hwResolution[0] / 0.0254 + 0.5),
                         static_cast<png_uint_32>(page.hwResolution[1] / 0.0254 + 0.5),
                         PNG_RESOLUTION_METER);
        }
        // A printed page repeats itself from line to line far more than along a line: the
        // "up" filter alone and a light zlib level write an A4 page several times faster
        // than libpng's adaptive filtering, in files a few times larger.
        png_set_filter(png, 0, PNG_FILTER_UP);
        png_set_compression_level(png, 3);
        png_write_info(png, info);
    }

    void Rows(const uint8_t* row, uint32_t count) {
        if (setjmp(png_jmpbuf(png)) != 0)
            Fail();
        for (uint32_t i = 0; i < count; ++i)
            png_write_row(png, row);
    }

    void End() {
        if (setjmp(png_jmpbuf(png)) != 0)
            Fail();
        png_write_end(png, nullptr);
    }
};

PngPageWriter::PngPageWriter(const std::string& path, const PageHeader& page)
    : s_(std::make_unique<State>()) {
    if (page.width == 0 || page.height == 0 ||
        page.bytesPerLine != page.width * page.BytesPerPixel()) {
        throw std::runtime_error("cannot write " + path + ": not an 8-bit gray or RGB page");
    }
    // A fresh file of its own name, never a link or a file someone else left: the page is
    // written there and then renamed over whatever is at the page's name.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    s_->temp = temp;
    // A page file is made like any other file: readable by all unless the umask says otherwise.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0644 & ~mask) != 0) {
        const int err = errno;
        close(fd);
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(err));
    }
    s_->file = fdopen(fd, "wb");
    if (s_->file == nullptr) {
        close(fd);
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    s_->path = path;
    s_->height = page.height;
    s_->rowBytes = page.bytesPerLine;
    s_->png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, s_.get(), State::OnError, State::OnWarning);
    if (s_->png != nullptr)
        s_->info = png_create_info_struct(s_->png);
    if (s_->info == nullptr)
        throw std::runtime_error("cannot write " + path + ": out of memory");
    s_->Begin(page);
}

PngPageWriter::~PngPageWriter() = default;

void PngPageWriter::WriteRows(std::span<const uint8_t> row, uint32_t count) {
    if (row.size() != s_->rowBytes || count > s_->height - s_->rows) {
        throw std::runtime_error("cannot write " + s_->path + ": rows do not fit the page");
    }
    s_->Rows(row.data(), count);
    s_->rows += count;
}

void PngPageWriter::Finish() {
    if (s_->rows != s_->height) {
        throw std::runtime_error("cannot write " + s_->path + ": the page is incomplete");
    }
    s_->End();
    png_destroy_write_struct(&s_->png, &s_->info);
    FILE* file = s_->file;
    s_->file = nullptr;
    if (std::fclose(file) != 0 || std::rename(s_->temp.c_str(), s_->path.c_str()) != 0) {
        throw std::runtime_error("cannot write " + s_->path + ": " + std::strerror(errno));
    }
    s_->done = true;
}

}  // namespace vljob
