/*
 * Builds printer jobs byte by byte: test pages, PackBits line records, a PWG raster stream, a gzip
 * member, and the PJL header and trailer around it. Mix turns a seed and a position into
 * well-spread bits, so each seed gives a different but repeatable page. PwgStream merges identical
 * lines and calls PackBitsRecord for each record. BuildJob holds the whole job in memory.
 * WriteRepeatingJob streams the same parts to a file through one deflate stream.
 */
#include "jobbuild.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vltest {

namespace {

constexpr std::string_view kUel = "\x1b%-12345X";
constexpr size_t kHeaderSize = 1796;

// Writes v big-endian into four bytes that already exist; out must hold at least at + 4 bytes.
void PutBe32(std::string& out, size_t at, uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

}  // namespace

JobPage PatternPage(uint32_t width, uint32_t height, bool color, uint32_t seed) {
    JobPage page{width, height, color, {}};
    const size_t bpp = color ? 3 : 1;
    const size_t lineBytes = width * bpp;
    page.pixels.resize(lineBytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* line = page.pixels.data() + y * lineBytes;
        // One line in four on average: kind 0 copies the line above (never the first line), kind 1
        // becomes one colour across the whole width, and the rest get blocks.
        const uint32_t kind = Mix(seed * 7919u + y) % 4;
        if (y > 0 && kind == 0) {
            std::copy(line - lineBytes, line, line);  // repeats the line above
            continue;
        }
        // Blocks of 1 to 4 equal pixels (runs and literals); every few lines one long run.
        const uint32_t block = kind == 1 ? width : 1 + Mix(seed + y) % 4;
        for (uint32_t x = 0; x < width; ++x) {
            // A pixel's channels take the low bytes of v, so a gray page uses only the lowest
            // byte.
            const uint32_t v = Mix(seed ^ (y * 65537u) ^ (x / block));
            for (size_t c = 0; c < bpp; ++c)
                line[x * bpp + c] = static_cast<uint8_t>(v >> (8 * c));
        }
    }
    return page;
}

JobPage DocumentPage(uint32_t width, uint32_t height, bool color, uint32_t seed) {
    constexpr uint32_t kBlock = 60;  // lines: 30 of text, 30 of space
    JobPage page{width, height, color, {}};
    const size_t bpp = color ? 3 : 1;
    const size_t lineBytes = width * bpp;
    page.pixels.assign(lineBytes * height, 0xFF);
    std::vector<uint8_t> line(lineBytes);
    for (uint32_t y = 0; y < height; y += kBlock) {
        const uint32_t block = y / kBlock;
        // About one block in six stays white, and in colour another one in six is a band of
        // colour.
        const uint32_t kind = Mix(seed * 31u + block) % 6;
        if (kind == 0)
            continue;  // a blank block
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = Mix(seed ^ (block * 131u) ^ (x / 8));
            uint8_t px[3] = {0xFF, 0xFF, 0xFF};
            if (color && kind == 1) {
                px[0] = static_cast<uint8_t>(v);  // a band of colour
                px[1] = static_cast<uint8_t>(seed * 40);
                px[2] = static_cast<uint8_t>(block);
            } else if (v % 3 == 0) {
                px[0] = px[1] = px[2] = static_cast<uint8_t>(v >> 24 & 0x3F);  // a dark "word"
            }
            std::copy(px, px + bpp, line.begin() + static_cast<std::ptrdiff_t>(x * bpp));
        }
        // Only the first 30 lines of a 60-line block get the line; the other 30 keep the white
        // fill, and a last block that runs past height is cut off.
        for (uint32_t r = 0; r < kBlock / 2 && y + r < height; ++r) {
            std::copy(line.begin(), line.end(), page.pixels.begin() + (y + r) * lineBytes);
        }
    }
    return page;
}

std::string PackBitsRecord(std::span<const uint8_t> line, size_t bytesPerPixel, unsigned lines) {
    // The first byte holds lines - 1, so lines must be between 1 and 256.
    std::string out(1, static_cast<char>(lines - 1));
    const size_t n = line.size() / bytesPerPixel;
    const auto pixel = [&](size_t i) { return line.subspan(i * bytesPerPixel, bytesPerPixel); };
    const auto same = [&](size_t a, size_t b) { return std::ranges::equal(pixel(a), pixel(b)); };
    const auto put = [&](size_t first, size_t count) {
        const auto bytes = line.subspan(first * bytesPerPixel, count * bytesPerPixel);
        out.append(bytes.begin(), bytes.end());
    };
    size_t i = 0;
    while (i < n) {
        if (i + 1 < n && same(i, i + 1)) {
            size_t count = 2;
            // A run covers 2 to 128 equal pixels, stored as count - 1 and then a single pixel.
            while (count < 128 && i + count < n && same(i, i + count))
                ++count;
            out += static_cast<char>(count - 1);
            put(i, 1);
            i += count;
        } else {
            size_t count = 1;
            // A literal stops before a pair of equal pixels so that the pair can start a run. For
            // A A A B C the output is 2 A, then 255 B C.
            while (count < 128 && i + count < n &&
                   !(i + count + 1 < n && same(i + count, i + count + 1))) {
                ++count;
            }
            // A literal of 1 pixel gives 0, the same byte as a run of one; a literal of 3 gives
            // 254.
            out += static_cast<char>((257 - count) % 256);
            put(i, count);
            i += count;
        }
    }
    return out;
}

std::string PageHeaderBytes(const JobPage& page) {
    std::string h(kHeaderSize, '\0');
    h.replace(0, 9, "PwgRaster");
    h.replace(128, 4, "auto");
    PutBe32(h, 276, 600);
    PutBe32(h, 280, 600);
    PutBe32(h, 352, 595);
    PutBe32(h, 356, 842);
    PutBe32(h, 372, page.width);
    PutBe32(h, 376, page.height);
    PutBe32(h, 384, 8);
    // Colour pages are 24 bits a pixel in 3 colours; gray pages are 8 bits in 1. Bytes per line
    // follow from the width.
    PutBe32(h, 388, page.color ? 24 : 8);
    PutBe32(h, 392, page.width * (page.color ? 3 : 1));
    PutBe32(h, 400, page.color ? 19 : 18);
    PutBe32(h, 420, page.color ? 3 : 1);
    return h;
}

std::string PwgStream(const std::vector<JobPage>& pages) {
    std::string out = "RaS2";
    for (const JobPage& page : pages) {
        out += PageHeaderBytes(page);
        const size_t bpp = page.color ? 3 : 1;
        const size_t lineBytes = page.width * bpp;
        const auto line = [&](uint32_t y) {
            return std::span(page.pixels).subspan(y * lineBytes, lineBytes);
        };
        for (uint32_t y = 0; y < page.height;) {
            unsigned lines = 1;
            // The repeat byte allows at most 256 lines, so 300 identical lines become records of
            // 256 and 44.
            while (lines < 256 && y + lines < page.height &&
                   std::ranges::equal(line(y), line(y + lines))) {
                ++lines;
            }
            out += PackBitsRecord(line(y), bpp, lines);
            y += lines;
        }
    }
    return out;
}

std::string GzipMember(std::string_view data) {
    z_stream z{};
    // A window of 31 is 15 plus 16, which makes zlib write a gzip wrapper rather than a zlib one.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound sizes out so that one Z_FINISH call can finish the member; the uInt casts hold
    // only for data under 4 GB.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

std::string PjlHeader(const JobText& text, bool color) {
    const auto quoted = [](const std::string& v) { return "\"" + v + "\"\n"; };
    std::string h = std::string(kUel) + "@PJL \n@PJL SET HOLD=OFF\n";
    if (text.owner)
        h += "@PJL SET USERNAME=" + quoted(*text.owner);
    if (text.title)
        h += "@PJL SET JOBNAME=" + quoted(*text.title);
    // USERNAME and LOGINUSER appear only with an owner, JOBNAME and JOB NAME only with a title.
    if (text.owner)
        h += "@PJL SET LOGINUSER=" + quoted(*text.owner);
    if (text.title)
        h += "@PJL JOB NAME=" + quoted(*text.title);
    h += "@PJL SET SPECIALRED=0x000000\n@PJL SET STRINGCODESET=UTF8\n@PJL SET PAPER=A4\n";
    h += color ? "@PJL SET RENDERMODE=COLOR\n" : "@PJL SET RENDERMODE=GRAYSCALE\n";
    h += "@PJL SET COLORADAPT=OFF\n@PJL SET ECONOPRINT=OFF\n@PJL SET APTMODE=OFF\n"
         "@PJL SET DUPLEX=OFF\n@PJL SET MEDIATYPE=REGULAR\n@PJL SET MANUALFEED=OFF\n"
         "@PJL SET SOURCETRAY=AUTO\n@PJL SET LESSPAPERCURL=OFF\n@PJL SET FIXINTENSITYUP=OFF\n"
         "@PJL SET COLORMODE=AUTO\n@PJL SET FIDELITY=TRUE\n@PJL ENTER LANGUAGE=PWGRASTER\n";
    return h;
}

std::string PjlTrailer(const JobText& text) {
    std::string t(kUel);
    if (text.title)
        t += "@PJL EOJ NAME=\"" + *text.title + "\"\n";
    // The closing UEL and line feed are what SplitPrinterJobs looks for between jobs.
    return t + std::string(kUel) + "\n";
}

BuiltJob BuildJob(const std::vector<JobPage>& pages, const JobText& text) {
    // With no pages the header says colour and the stream is just "RaS2".
    const bool color = pages.empty() || pages.front().color;
    return {PjlHeader(text, color), GzipMember(PwgStream(pages)), PjlTrailer(text)};
}

}  // namespace vltest

namespace vltest {

void WriteRepeatingJob(const std::string& path, const std::vector<JobPage>& pages, size_t count,
                       const JobText& text, const std::string& pjlHeader) {
    std::vector<std::string> streams;
    for (const JobPage& page : pages)
        streams.push_back(PwgStream({page}).substr(4));  // without the sync word
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        throw std::runtime_error("cannot create " + path);
    const std::string header =
        pjlHeader.empty() ? PjlHeader(text, pages.empty() || pages.front().color) : pjlHeader;
    std::fwrite(header.data(), 1, header.size(), out);
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fclose(out);
        throw std::runtime_error("deflateInit2 failed");
    }
    std::vector<unsigned char> buf(1 << 16);
    const auto feed = [&](std::string_view data, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        int rc = Z_OK;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            std::fwrite(buf.data(), 1, buf.size() - z.avail_out, out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    feed("RaS2", Z_NO_FLUSH);
    for (size_t i = 0; i < count; ++i)
        feed(streams[i % streams.size()], Z_NO_FLUSH);
    feed({}, Z_FINISH);
    deflateEnd(&z);
    const std::string trailer = PjlTrailer(text);
    std::fwrite(trailer.data(), 1, trailer.size(), out);
    if (std::fclose(out) != 0)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace vltest
