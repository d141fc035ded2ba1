/*
 * Reads a whole image from a descriptor, tells JPEG from PNG by its first bytes, and writes a
 * one-page PDF whose page is the image at its own resolution and orientation. For JPEG, the header
 * markers give the size, resolution and orientation, a scaled-down decode proves the data is
 * intact, and the original bytes become the image stream unchanged. For PNG, libpng decodes each
 * row, which is laid on white and deflated into the stream as it comes. PdfWriter counts every
 * byte written, so objects 1 to 4 (WritePage), image object 5 and its length object 6
 * (WriteLength) end in a matching cross-reference table. Sizes are checked on the header before
 * any pixel is decoded, and each failure returns a message for the user.
 */
#include "imagepdf.h"

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// After <cstdio>: the JPEG library's header needs FILE.
#include <jerror.h>
#include <jpeglib.h>

#include "checkedio.h"

namespace vldriver {
namespace {

// The bound ReadAll puts on the input: 512 << 20 bytes, shown to the user as kMaxInputBytes >> 20,
// that is 512 MB.
constexpr size_t kMaxInputBytes = size_t{512} << 20;

// Big-endian 16-bit value: bytes 0x01 0x2C give 300. JPEG segment lengths and the halves of PNG's
// IHDR words are read this way.
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// ---- the PDF ----

// Writes the PDF object by object, keeping each object's offset for the cross-reference table.
class PdfWriter {
  public:
    // The descriptor is only written to; it is not closed here.
    explicit PdfWriter(int fd) : fd_(fd) {}

    bool Put(std::string_view text) { return Put(text.data(), text.size()); }
    // Every byte of the PDF passes through here, so offset_ is always the file position of the
    // next byte, which Begin and Finish rely on. A failed write leaves offset_ as it was and errno
    // as WriteFull left it.
    bool Put(const void* data, size_t size) {
        if (!vlio::WriteFull(fd_, data, size)) {
            return false;
        }
        offset_ += size;
        return true;
    }
    // Grows offsets_ so that an object's number is its index; numbers never begun keep offset 0,
    // and slot 0 only backs the free entry Finish writes.
    bool Begin(int object) {
        offsets_.resize(std::max<size_t>(offsets_.size(), static_cast<size_t>(object) + 1));
        offsets_[static_cast<size_t>(object)] = offset_;
        return Put(std::to_string(object) + " 0 obj\n");
    }
    // Must come after the last Begin. The table starts at the current offset: one free entry for
    // object 0, then each object's offset in ten digits (an object at byte 15 gives "0000000015
    // 00000 n"). With objects 1 to 6, /Size is 7.
    bool Finish() {
        const size_t xref = offset_;
        std::string text = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
        for (size_t i = 1; i < offsets_.size(); ++i) {
            char line[24];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets_[i]);
            text += line;
        }
        text += "trailer\n<< /Size " + std::to_string(offsets_.size()) +
                " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return Put(text);
    }

  private:
    int fd_;
    size_t offset_ = 0;
    std::vector<size_t> offsets_;
};

// Four decimals for page sizes and matrix entries: 720 becomes "720.0000".
std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

// Objects 1 to 4: catalog, pages, the page and its content; the image is object 5 and its
// length object 6.
bool WritePage(PdfWriter& pdf, const ImageInfo& info) {
    // The content stream is q, the six matrix numbers, cm, a draw of /Im, then Q, so the image's
    // unit square is mapped onto the page by PageOf's matrix. /Length is cm.size() because the
    // stream holds exactly that text. The && chain stops at the first failed write.
    const ImagePage page = PageOf(info);
    std::string cm = "q";
    for (double v : page.matrix) {
        cm += ' ';
        cm += Number(v);
    }
    cm += " cm /Im Do Q\n";
    return pdf.Put("%PDF-1.3\n%\xe2\xe3\xcf\xd3\n") && pdf.Begin(1) &&
           pdf.Put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n") && pdf.Begin(2) &&
           pdf.Put("<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n") && pdf.Begin(3) &&
           pdf.Put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(page.width) + " " +
                   Number(page.height) +
                   "] /Resources << /XObject << /Im 5 0 R >> >> /Contents 4 0 R >>\nendobj\n") &&
           pdf.Begin(4) &&
           pdf.Put("<< /Length " + std::to_string(cm.size()) + " >>\nstream\n" + cm +
                   "endstream\nendobj\n");
}

// kSpaces is indexed by the component count; only 1, 3 and 4 arrive here, because ReadJpegHeader
// refuses others and PNG gives 1 or 3. /Length is a reference to object 6 because the stream's
// size is known only after it is written. For inverted CMYK, /Decode flips each of the four
// components.
std::string ImageDict(const ImageInfo& info, std::string_view filter) {
    static constexpr const char* kSpaces[] = {"", "/DeviceGray", "", "/DeviceRGB", "/DeviceCMYK"};
    std::string dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(info.width) +
                       " /Height " + std::to_string(info.height) + " /ColorSpace " +
                       kSpaces[info.components] + " /BitsPerComponent 8 /Filter " +
                       std::string(filter) + " /Length 6 0 R";
    if (info.adobeInverted) {
        dict += " /Decode [1 0 1 0 1 0 1 0]";
    }
    return dict + " >>\nstream\n";
}

// Ends image object 5, then writes object 6 holding the stream's byte count, then the
// cross-reference table. The newline before endstream is not counted in length.
bool WriteLength(PdfWriter& pdf, size_t length) {
    return pdf.Put("\nendstream\nendobj\n") && pdf.Begin(6) &&
           pdf.Put(std::to_string(length) + "\nendobj\n") && pdf.Finish();
}

// Checked on the header's word, before a pixel is decoded.
MaybeError CheckSize(const ImageInfo& info) {
    // A header giving 0 on either side is refused as incomplete.
    if (info.width == 0 || info.height == 0) {
        return Fail("its header gives it no pixels (" + std::to_string(info.width) + "x" +
                    std::to_string(info.height) +
                    "). Check that the file is complete and print it again.");
    }
    // The product is taken in 64 bits. 20000x20000 passes the side limit but gives 400,000,000
    // pixels, over kMaxImagePixels (314,572,800), and is refused.
    if (info.width > kMaxImageSide || info.height > kMaxImageSide ||
        uint64_t{info.width} * info.height > kMaxImagePixels) {
        return Fail("it is " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                    " pixels, more than this printer prints (at most " +
                    std::to_string(kMaxImageSide) + " pixels on a side and " +
                    std::to_string(kMaxImagePixels) +
                    " in all). Make it smaller and print it again.");
    }
    return {};
}

// Appended to the messages about damaged or short files.
constexpr const char* kCheckComplete = ". Check that the file is complete and print it again.";

// ---- JPEG ----

// Reads the markers up to the frame header: size, components, resolution, orientation.
MaybeError ReadJpegHeader(const std::vector<uint8_t>& data, ImageInfo& info) {
    // Starts after the start-of-image marker that ImageToPdf checked. Each round needs four bytes:
    // the marker and its length.
    size_t i = 2;
    bool exifResolution = false;  // EXIF's resolution wins over JFIF's density
    while (i + 4 <= data.size()) {
        if (data[i] != 0xFF) {
            return Fail(std::string("it is damaged (no marker where one belongs)") +
                        kCheckComplete);
        }
        const uint8_t marker = data[i + 1];
        // A 0xFF where a marker code belongs is a fill byte, skipped one byte at a time.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        // The length counts its own two bytes but not the marker. The body is length - 2 bytes at
        // i + 4, and the next marker is at i + 2 + length: a segment at 2 with length 16 has 14
        // body bytes, and the next marker is at 20.
        const size_t length = Be16(&data[i + 2]);
        if (length < 2 || i + 2 + length > data.size()) {
            return Fail(std::string("it ends early") + kCheckComplete);
        }
        const uint8_t* seg = &data[i + 4];
        const size_t n = length - 2;
        // Units 1 take the densities as they are; units 2 multiply them by 2.54, so 118 becomes
        // 299.72. This is skipped once an EXIF segment has set the resolution.
        if (marker == 0xE0 && n >= 12 && std::memcmp(seg, "JFIF\0", 5) == 0) {
            const int units = seg[7];
            const double x = Be16(seg + 8);
            const double y = Be16(seg + 10);
            if ((units == 1 || units == 2) && x > 0 && y > 0 && !exifResolution) {
                info.xPpi = units == 1 ? x : x * 2.54;
                info.yPpi = units == 1 ? y : y * 2.54;
            }
        } else if (marker == 0xE1 && n > 6 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
            // ReadExif works on a copy with xPpi 0, so a positive xPpi afterwards shows that the
            // EXIF block gave a resolution. Only that resolution and the orientation are taken
            // back.
            ImageInfo exif = info;
            exif.xPpi = 0;
            ReadExif(seg + 6, n - 6, exif);
            info.orientation = exif.orientation;
            if (exif.xPpi > 0) {
                info.xPpi = exif.xPpi;
                info.yPpi = exif.yPpi;
                exifResolution = true;
            }
        } else if (marker == 0xEE && n >= 12 && std::memcmp(seg, "Adobe", 5) == 0) {
            // The flag is kept later only when the frame has four components.
            info.adobeInverted = true;
        } else if ((marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC) {
            // These markers are taken as frame headers: byte 0 is the sample precision, then
            // height, width and component count. The loop returns at the first one, so no segment
            // after it is read.
            if (n < 6 || seg[0] != 8) {
                return Fail(
                    "its samples are not of 8 bits, which this printer does not print. Save it as "
                    "an 8-bit JPEG or as PNG and print it again.");
            }
            info.height = Be16(seg + 1);
            info.width = Be16(seg + 3);
            info.components = seg[5];
            if (info.components != 1 && info.components != 3 && info.components != 4) {
                return Fail("it has " + std::to_string(info.components) +
                            " colour components, which this printer does not print (it prints "
                            "gray, RGB and CMYK). Save it as RGB and print it again.");
            }
            info.adobeInverted = info.adobeInverted && info.components == 4;
            return CheckSize(info);
        }
        i += 2 + length;
    }
    // The data ran out before any frame header.
    return Fail(std::string("it ends before its frame header") + kCheckComplete);
}

// The JPEG library's failures, and its warnings that the data ends before the image does, end
// the decoding by longjmp with the library's message.
struct JpegErrors {
    // JpegFailed casts the library's err pointer, which points at manager, back to JpegErrors, so
    // manager has to stay the first member.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // Filled by JpegFailed before the jump, and read by JpegToPdf for the user's message.
    char message[JMSG_LENGTH_MAX];
};

// Serves as error_exit and for the two fatal warnings. It never returns: the longjmp lands at the
// setjmp in DecodeJpeg.
[[noreturn]] void JpegFailed(j_common_ptr jpeg) {
    auto* errors = reinterpret_cast<JpegErrors*>(jpeg->err);
    jpeg->err->format_message(jpeg, errors->message);
    std::longjmp(errors->jump, 1);
}

// Negative levels are warnings. The premature-end and hit-marker warnings become failures; every
// other message is dropped.
void JpegMessage(j_common_ptr jpeg, int level) {
    // Other warnings (stray bytes between segments) leave an image that prints.
    const int code = jpeg->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
        JpegFailed(jpeg);
    }
}

// Decodes the image at an eighth of its size, which still reads every bit of its data, so that
// damage shows here rather than as a gray page. No C++ object lives in this frame: the library
// leaves it by longjmp.
bool DecodeJpeg(const std::vector<uint8_t>& data, JpegErrors& errors) {
    jpeg_decompress_struct jpeg;
    // jpeg_std_error fills the manager with defaults; the two handlers are then replaced.
    jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegFailed;
    errors.manager.emit_message = JpegMessage;
    jpeg_create_decompress(&jpeg);
    // Every later library failure lands here with the message already in errors.message. The
    // decompressor is destroyed to release its memory.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&jpeg);
        return false;
    }
    jpeg_mem_src(&jpeg, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&jpeg, TRUE);
    jpeg.scale_num = 1;
    jpeg.scale_denom = 8;
    // The decoded pixels are thrown away, so the faster DCT and plain upsampling cost nothing that
    // prints.
    jpeg.dct_method = JDCT_IFAST;
    jpeg.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&jpeg);
    // One row buffer from the image pool, released by the library with the decompressor. Each
    // scanline overwrites it.
    JSAMPARRAY row = (*jpeg.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&jpeg), JPOOL_IMAGE,
                                               jpeg.output_width * jpeg.output_components, 1);
    while (jpeg.output_scanline < jpeg.output_height) {
        jpeg_read_scanlines(&jpeg, row, 1);
    }
    jpeg_finish_decompress(&jpeg);
    jpeg_destroy_decompress(&jpeg);
    return true;
}

// Both checks run before PdfWriter exists, so a refused image writes nothing to out. The original
// bytes are the /DCTDecode stream, so the stream length is data.size().
MaybeError JpegToPdf(const std::vector<uint8_t>& data, int out) {
    ImageInfo info;
    if (MaybeError e = ReadJpegHeader(data, info)) {
        return e;
    }
    JpegErrors errors{};
    if (!DecodeJpeg(data, errors)) {
        return Fail("it is damaged (" + std::string(errors.message) + ")" + kCheckComplete);
    }
    PdfWriter pdf(out);
    if (!WritePage(pdf, info) || !pdf.Begin(5) || !pdf.Put(ImageDict(info, "/DCTDecode")) ||
        !pdf.Put(data.data(), data.size()) || !WriteLength(pdf, data.size())) {
        // errno comes from the write that failed.
        return Fail(std::string("its page cannot be written (") + std::strerror(errno) +
                    "). Check the free space in the temporary directory and print it again.");
    }
    return {};
}

// ---- PNG ----

struct PngInput {
    // The vector is borrowed; pos is the next byte to hand to libpng.
    const std::vector<uint8_t>* data;
    size_t pos;
};

// A read past the end goes through png_error to PngError, which jumps out; no bytes are copied.
void ReadPng(png_structp png, png_bytep dst, png_size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (in->pos + n > in->data->size()) {
        png_error(png, "the image ends early");
    }
    std::memcpy(dst, in->data->data() + in->pos, n);
    in->pos += n;
}

// The decoder's message, kept for the error; then back to where the decoder was called.
void PngError(png_structp png, png_const_charp message) {
    // The error pointer is PngToPdf's 128-byte message; longer messages are cut to 127 characters.
    std::snprintf(static_cast<char*>(png_get_error_ptr(png)), 128, "%s", message);
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Where decoded rows go: deflated into the image stream.
struct PngOutput {
    // pdf receives the compressed bytes, length counts them for object 6, buf is the 64 KiB output
    // chunk, and failed marks a deflate or write failure, so PngToPdf can tell it from a damaged
    // image.
    PdfWriter* pdf;
    z_stream z;
    size_t length = 0;
    std::vector<uint8_t> buf = std::vector<uint8_t>(size_t{1} << 16);
    bool failed = false;
};

// Feeds size bytes in and writes out each chunk deflate produced. It loops while deflate fills the
// whole buffer, and for Z_FINISH until Z_STREAM_END. 150 KiB of output leaves as 65536, 65536 and
// the rest. With Z_NO_FLUSH a round often writes nothing.
bool Deflate(PngOutput& o, const uint8_t* data, size_t size, int flush) {
    o.z.next_in = const_cast<uint8_t*>(data);
    o.z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    do {
        o.z.next_out = o.buf.data();
        o.z.avail_out = static_cast<uInt>(o.buf.size());
        rc = deflate(&o.z, flush);
        const size_t n = o.buf.size() - o.z.avail_out;
        if (rc == Z_STREAM_ERROR || !o.pdf->Put(o.buf.data(), n)) {
            return false;
        }
        o.length += n;
    } while (o.z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
}

// A decoded row (gray or RGB, with alpha when the image has it) laid on white into out.
void Flatten(const uint8_t* in, uint8_t* out, const ImageInfo& info, bool alpha) {
    // Each channel becomes (v·a + 255·(255 − a) + 127) / 255, the pixel over white. With v 0 and a
    // 128: (0 + 32385 + 127) / 255 = 127. Without alpha, a is 255 and v is unchanged. With alpha,
    // the input stride is c + 1.
    const int c = info.components;
    for (uint32_t x = 0; x < info.width; ++x) {
        const uint8_t* px = in + x * static_cast<uint32_t>(c + (alpha ? 1 : 0));
        const int a = alpha ? px[c] : 255;
        for (int k = 0; k < c; ++k) {
            out[x * static_cast<uint32_t>(c) + static_cast<uint32_t>(k)] =
                static_cast<uint8_t>((px[k] * a + 255 * (255 - a) + 127) / 255);
        }
    }
}

struct PngImage {
    // Owns the decoder's structures for all of PngToPdf, so every early return frees them.
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngImage() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Reads the header and sets the decoder to give 8-bit gray or RGB, with alpha where the image
// has transparency. No C++ object lives in this frame: libpng leaves it by longjmp.
bool ReadPngHeader(PngImage& p, ImageInfo& info, bool& alpha, bool& interlaced) {
    // Errors from png_read_info on land here, with the message already stored by PngError.
    if (setjmp(png_jmpbuf(p.png))) {
        return false;
    }
    png_read_info(p.png, p.info);
    // Expand turns a palette into RGB, low-depth gray into 8 bits and transparency into alpha.
    // strip_16 lowers 16-bit samples to 8. Interlace handling makes full rows come out.
    // update_info makes the getters below report this transformed format.
    png_set_expand(p.png);
    png_set_strip_16(p.png);
    png_set_interlace_handling(p.png);
    png_read_update_info(p.png, p.info);
    info.width = png_get_image_width(p.png, p.info);
    info.height = png_get_image_height(p.png, p.info);
    const int type = png_get_color_type(p.png, p.info);
    info.components = (type & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
    alpha = (type & PNG_COLOR_MASK_ALPHA) != 0;
    interlaced = png_get_interlace_type(p.png, p.info) != PNG_INTERLACE_NONE;
    png_uint_32 ppmX = 0;
    png_uint_32 ppmY = 0;
    int unit = 0;
    // Only a per-metre resolution is used: 11811 per metre times 0.0254 gives about 300 ppi.
    // Otherwise the default of 200 stays.
    if (png_get_pHYs(p.png, p.info, &ppmX, &ppmY, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
        ppmX > 0 && ppmY > 0) {
        info.xPpi = ppmX * 0.0254;
        info.yPpi = ppmY * 0.0254;
    }
    png_uint_32 exifLength = 0;
    png_bytep exif = nullptr;
    // ReadExif writes into info directly, so an eXIf chunk's orientation and resolution override
    // pHYs.
    if (png_get_eXIf_1(p.png, p.info, &exifLength, &exif) != 0 && exif != nullptr) {
        ReadExif(exif, exifLength, info);
    }
    return true;
}

// Decodes the rows into rows (all of them for an interlaced image, one at a time otherwise,
// deflated as they come).
bool DecodeRows(PngImage& p, std::vector<png_bytep>& rows, PngOutput& out, uint8_t* flat,
                const ImageInfo& info, bool alpha, bool interlaced) {
    // The jump buffer needs a frame that is still live while rows are read; ReadPngHeader's frame
    // has already returned.
    if (setjmp(png_jmpbuf(p.png))) {
        return false;
    }
    const size_t flatBytes = size_t{info.width} * static_cast<size_t>(info.components);
    // An interlaced image is read whole into rows before any row is used. Otherwise a single
    // buffer is reused for each row. A failed deflate or write sets out.failed and ends the loop.
    if (interlaced) {
        png_read_image(p.png, rows.data());
    }
    for (uint32_t y = 0; y < info.height && !out.failed; ++y) {
        png_bytep row = interlaced ? rows[y] : rows[0];
        if (!interlaced) {
            png_read_row(p.png, row, nullptr);
        }
        Flatten(row, flat, info, alpha);
        out.failed = !Deflate(out, flat, flatBytes, Z_NO_FLUSH);
    }
    return !out.failed;
}

// The size the header claims, checked before the decoder sees the image.
MaybeError CheckPngHeader(const std::vector<uint8_t>& data) {
    // The signature, then the IHDR chunk: its length, its type, width and height.
    if (data.size() < 24 || std::memcmp(&data[12], "IHDR", 4) != 0) {
        return Fail(std::string("it ends before its header") + kCheckComplete);
    }
    ImageInfo info;
    // Width and height are the four bytes at 16 and 20, each built from two halves: 00 00 07 80
    // gives 1920. Checking them here refuses a huge claimed size before libpng allocates anything.
    info.width = uint32_t{Be16(&data[16])} << 16 | Be16(&data[18]);
    info.height = uint32_t{Be16(&data[20])} << 16 | Be16(&data[22]);
    return CheckSize(info);
}

MaybeError PngToPdf(const std::vector<uint8_t>& data, int out) {
    if (MaybeError e = CheckPngHeader(data)) {
        return e;
    }
    // libpng writes its failure text here through PngError; the default stays when no text came.
    char message[128] = "the image cannot be read";
    PngImage p;
    p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, PngError, PngWarning);
    // If creating png failed, info stays null, so one test covers both.
    p.info = p.png != nullptr ? png_create_info_struct(p.png) : nullptr;
    if (p.info == nullptr) {
        return Fail("the PNG decoder cannot be set up. Print it again.");
    }
    PngInput in{&data, 0};
    png_set_read_fn(p.png, &in, ReadPng);
    // libpng itself refuses rows or columns over kMaxImageSide while reading the header.
    png_set_user_limits(p.png, kMaxImageSide, kMaxImageSide);
    ImageInfo info;
    bool alpha = false;
    bool interlaced = false;
    if (!ReadPngHeader(p, info, alpha, interlaced)) {
        return Fail("it is damaged (" + std::string(message) + ")" + kCheckComplete);
    }
    // Checked again on the size the decoder reports.
    if (MaybeError e = CheckSize(info)) {
        return e;
    }
    // rowBytes is measured after the transforms: a 1000-pixel RGBA row is 4000 bytes. An
    // interlaced image keeps all of its rows in memory; any other image keeps one.
    const size_t rowBytes = png_get_rowbytes(p.png, p.info);
    std::vector<uint8_t> pixels(rowBytes * (interlaced ? info.height : 1));
    std::vector<png_bytep> rows(interlaced ? info.height : 1);
    for (size_t y = 0; y < rows.size(); ++y) {
        rows[y] = pixels.data() + y * rowBytes;
    }
    // One row without alpha, as it goes to deflate.
    std::vector<uint8_t> flat(size_t{info.width} * static_cast<size_t>(info.components));
    PdfWriter pdf(out);
    // z starts zeroed, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    PngOutput o{&pdf, {}};
    if (deflateInit(&o.z, Z_DEFAULT_COMPRESSION) != Z_OK) {
        return Fail("the compression of its page cannot be set up. Print it again.");
    }
    // The page objects and image dictionary come first, then the rows are decoded and deflated,
    // then the deflate is finished, then the length object and table are written. Each step runs
    // only after the one before succeeded.
    const bool written =
        WritePage(pdf, info) && pdf.Begin(5) && pdf.Put(ImageDict(info, "/FlateDecode"));
    const bool decoded = written && DecodeRows(p, rows, o, flat.data(), info, alpha, interlaced);
    const bool finished = decoded && Deflate(o, nullptr, 0, Z_FINISH) && WriteLength(pdf, o.length);
    // Runs on every path once deflateInit succeeded.
    deflateEnd(&o.z);
    // The image was written but not decoded, and no write failed: libpng refused the data. Every
    // other failure gets the write message with errno.
    if (written && !decoded && !o.failed) {
        return Fail("it is damaged (" + std::string(message) + ")" + kCheckComplete);
    }
    if (!finished) {
        return Fail(std::string("its page cannot be written (") + std::strerror(errno) +
                    "). Check the free space in the temporary directory and print it again.");
    }
    return {};
}

// Reads all of in, up to the bound.
MaybeError ReadAll(int in, std::vector<uint8_t>& data) {
    // Appending one 64 KiB chunk at a time. A short count is taken as the end of input. Exactly
    // kMaxInputBytes is accepted; one byte more is refused.
    uint8_t buf[1 << 16];
    for (;;) {
        int error = 0;
        const size_t n = vlio::ReadFull(in, buf, sizeof buf, &error);
        if (error != 0) {
            return Fail(std::string("it cannot be read (") + std::strerror(error) +
                        "). Print it again.");
        }
        if (data.size() + n > kMaxInputBytes) {
            return Fail("its file is larger than " + std::to_string(kMaxInputBytes >> 20) +
                        " MB, more than this printer prints. Make it smaller and print it again.");
        }
        data.insert(data.end(), buf, buf + n);
        if (n < sizeof buf) {
            return {};
        }
    }
}

}  // namespace

// A TIFF header (byte order, then the first IFD's offset at 4) and only that first IFD are read.
// Each 12-byte entry has its tag at 0 and its value, or the offset of a rational, at 8. A rational
// with a zero denominator counts as 0.
void ReadExif(const uint8_t* data, size_t size, ImageInfo& info) {
    if (size < 8) {
        return;
    }
    // "II" is read little-endian and "MM" big-endian; anything else leaves info alone.
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M')) {
        return;
    }
    const auto u16 = [&](size_t at) -> uint32_t {
        return little ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
    };
    const auto u32 = [&](size_t at) -> uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const uint32_t ifd = u32(4);
    // There must be room for the two-byte entry count. Subtracting from size avoids overflowing
    // ifd + 2.
    if (ifd > size || size - ifd < 2) {
        return;
    }
    const uint32_t count = u16(ifd);
    double x = 0;
    double y = 0;
    uint32_t unit = 2;  // inches
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + size_t{i} * 12;
        // An entry past the end stops the reading: an orientation already set stays, but no
        // resolution is stored.
        if (entry + 12 > size) {
            return;
        }
        const uint32_t tag = u16(entry);
        const auto rational = [&]() -> double {
            const uint32_t at = u32(entry + 8);
            if (at > size || size - at < 8 || u32(at + 4) == 0) {
                return 0;
            }
            return static_cast<double>(u32(at)) / u32(at + 4);
        };
        if (tag == 0x0112) {
            const uint32_t o = u16(entry + 8);
            // Values outside 1..8 keep the previous orientation.
            info.orientation = o >= 1 && o <= 8 ? static_cast<int>(o) : info.orientation;
        } else if (tag == 0x011A) {
            x = rational();
        } else if (tag == 0x011B) {
            y = rational();
        } else if (tag == 0x0128) {
            // When absent, the unit stays 2.
            unit = u16(entry + 8);
        }
    }
    // The integer part, in inches.
    const double perInch = unit == 3 ? 2.54 : unit == 2 ? 1.0 : 0.0;
    // Unit 3 multiplies by 2.54: 118.11 truncates to 118 and gives 299.72. Any unit other than 2
    // or 3 gives 0 and leaves info alone. Both values must be at least 1 after truncation.
    if (perInch > 0 && static_cast<int>(x) > 0 && static_cast<int>(y) > 0) {
        info.xPpi = static_cast<int>(x) * perInch;
        info.yPpi = static_cast<int>(y) * perInch;
    }
}

// Pixels times 72 over ppi gives points: 2000 pixels at 200 ppi is 720 pt. For orientations 5 to
// 8, the page is h wide and w tall. In case 6, image point (u, v) goes to (h·v, w − w·u), so the
// image's top edge runs down the page's right side. Values outside 2..8 take the default.
ImagePage PageOf(const ImageInfo& info) {
    const double w = info.width * 72.0 / info.xPpi;
    const double h = info.height * 72.0 / info.yPpi;
    switch (info.orientation) {
        case 2:  // mirrored left to right
            return {{-w, 0, 0, h, w, 0}, w, h};
        case 3:  // turned half round
            return {{-w, 0, 0, -h, w, h}, w, h};
        case 4:  // mirrored top to bottom
            return {{w, 0, 0, -h, 0, h}, w, h};
        case 5:  // mirrored along the diagonal
            return {{0, -w, -h, 0, h, w}, h, w};
        case 6:  // shown turned a quarter clockwise
            return {{0, -w, h, 0, 0, w}, h, w};
        case 7:  // mirrored along the other diagonal
            return {{0, w, h, 0, 0, 0}, h, w};
        case 8:  // shown turned a quarter anticlockwise
            return {{0, w, -h, 0, h, 0}, h, w};
        default:
            return {{w, 0, 0, h, 0, 0}, w, h};
    }
}

MaybeError ImageToPdf(int in, int out) {
    std::vector<uint8_t> data;
    if (MaybeError e = ReadAll(in, data)) {
        return e;
    }
    // The whole input is in memory before either decoder starts. JPEG is known by FF D8 FF, PNG by
    // its eight-byte signature.
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        return JpegToPdf(data, out);
    }
    if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
        return PngToPdf(data, out);
    }
    return Fail("it is neither a JPEG nor a PNG image. Print it from a program that reads it.");
}

}  // namespace vldriver
