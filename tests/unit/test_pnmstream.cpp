// The renderer's page stream: binary PNM pages back to back, read header by header and line by
// line from a pipe, as the renderer's child writes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "pnmstream.h"

namespace vldriver {
namespace {

using namespace std::string_literals;

// A pipe whose far end a thread fills with data, chunk bytes at a time (so that headers and
// lines arrive split), then closes.
class Feed {
  public:
    explicit Feed(std::string data, size_t chunk = size_t{1} << 20) {
        signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not end the test
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_ = fds[0];
        writer_ = std::thread([w = fds[1], data = std::move(data), chunk] {
            for (size_t at = 0; at < data.size();) {
                const ssize_t n = write(w, data.data() + at, std::min(chunk, data.size() - at));
                if (n <= 0) {
                    break;
                }
                at += static_cast<size_t>(n);
            }
            close(w);
        });
    }
    ~Feed() {
        close(read_);  // a writer still writing gets EPIPE and stops
        writer_.join();
    }
    int fd() const { return read_; }

  private:
    int read_ = -1;
    std::thread writer_;
};

std::string Pixels(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xFF);
    }
    return s;
}

struct Page {
    std::string header;
    int width, height, channels;
};

// Pages with every header layout a writer may use, back to back, read in whole and in pieces.
TEST(PnmStream, ReadsPagesBackToBack) {
    const Page pages[] = {
        {"P6\n3 2\n255\n", 3, 2, 3},
        {"P5 4 3 255\n", 4, 3, 1},
        {"P6\r\n# made by a scanner\r\n5\t1\r\n255\r", 5, 1, 3},
        {"P5\n# width\n2 # then height\n#\n2\n# max\n255\n", 2, 2, 1},
        // Pixel bytes that look like white space and digits right after the header.
        {"P5\n4 1\n255\n", 4, 1, 1},
        // Lines longer than the reader's buffer.
        {"P6 30000 3 255\n", 30000, 3, 3},
    };
    std::string stream;
    std::vector<std::string> data;
    for (size_t i = 0; i < std::size(pages); ++i) {
        const Page& p = pages[i];
        data.push_back(i == 4 ? "\n 9#"s
                              : Pixels(size_t(p.width) * size_t(p.height) * size_t(p.channels),
                                       static_cast<int>(i)));
        stream += p.header + data.back();
    }
    for (size_t chunk : {size_t{1} << 20, size_t{7}, size_t{1}}) {
        SCOPED_TRACE(chunk);
        Feed feed(stream, chunk);
        PnmStream in(feed.fd());
        for (size_t i = 0; i < std::size(pages); ++i) {
            const Page& p = pages[i];
            SCOPED_TRACE(i);
            ASSERT_EQ(in.NextPage(), PnmStream::Next::kPage);
            EXPECT_EQ(in.width(), p.width);
            EXPECT_EQ(in.height(), p.height);
            EXPECT_EQ(in.channels(), p.channels);
            // The first line alone, then the rest at once.
            const size_t line = size_t(p.width) * size_t(p.channels);
            std::string got(line * size_t(p.height), '\0');
            auto* dst = reinterpret_cast<uint8_t*>(got.data());
            ASSERT_TRUE(in.ReadLines(dst, 1));
            if (p.height > 1) {
                ASSERT_TRUE(in.ReadLines(dst + line, p.height - 1));
            }
            EXPECT_TRUE(got == data[i]);
        }
        EXPECT_EQ(in.NextPage(), PnmStream::Next::kEnd);
    }
}

TEST(PnmStream, EmptyStreamEnds) {
    Feed feed("");
    PnmStream in(feed.fd());
    EXPECT_EQ(in.NextPage(), PnmStream::Next::kEnd);
}

// Headers that are not 8-bit P5 or P6 of a sane size: told apart, nothing allocated for them.
TEST(PnmStream, RefusesOtherAndInsaneHeaders) {
    const std::string bad[] = {
        "P4\n8 1\n\xff",                  // bitmap
        "P3\n1 1\n255\n0 0 0\n",          // ASCII pixels
        "P2\n1 1\n255\n0\n",              // ASCII gray
        "P7\nWIDTH 1\n",                  // PAM
        "P6\n1 1\n65535\n\0\0\0\0\0\0"s,  // 16 bits
        "P6\n1 1\n15\n\0\0\0"s,
        "P6\n0 1\n255\n",  // no pixels
        "P6\n1 0\n255\n",
        "P6\n-1 1\n255\n",
        "P6\n4294967297 1\n255\n",  // wraps in 32 bits
        "P6\n99999999999999999999999999 99999999999999999999999 255\n",
        "P6\n65536 65536\n255\n",
        "P6\n1 200000\n255\n",
        "P6\n1 1 255",  // ends in the header
        "P6\n1",
        "P6",
        "P",
        "P6\n1x 1\n255\n",  // junk after a number
        "P6\n1 1\n255x\0\0\0"s,
        "%PDF-1.4\n",
        "\0\0\0\0"s,
    };
    for (const std::string& s : bad) {
        SCOPED_TRACE(s);
        Feed feed(s);
        PnmStream in(feed.fd());
        EXPECT_EQ(in.NextPage(), PnmStream::Next::kBad);
    }
}

// A page cut short: the lines that are there read, the rest says so; a page after a good one
// that is damaged is told apart from the end.
TEST(PnmStream, TruncatedPages) {
    const std::string whole = "P6\n4 4\n255\n" + Pixels(4 * 4 * 3, 1);
    {
        Feed feed(whole.substr(0, whole.size() - 5));
        PnmStream in(feed.fd());
        ASSERT_EQ(in.NextPage(), PnmStream::Next::kPage);
        std::vector<uint8_t> line(4 * 3 * 4);
        EXPECT_TRUE(in.ReadLines(line.data(), 3));
        EXPECT_FALSE(in.ReadLines(line.data(), 1));
    }
    {
        Feed feed(whole + "P6\n4 4\n");
        PnmStream in(feed.fd());
        ASSERT_EQ(in.NextPage(), PnmStream::Next::kPage);
        std::vector<uint8_t> page(4 * 3 * 4);
        EXPECT_TRUE(in.ReadLines(page.data(), 4));
        EXPECT_EQ(in.NextPage(), PnmStream::Next::kBad);
    }
    {
        // Header only.
        Feed feed("P5\n100 100\n255\n");
        PnmStream in(feed.fd());
        ASSERT_EQ(in.NextPage(), PnmStream::Next::kPage);
        std::vector<uint8_t> line(100);
        EXPECT_FALSE(in.ReadLines(line.data(), 1));
    }
}

}  // namespace
}  // namespace vldriver
