// Pages as the renderer writes them: binary PNM images back to back (P6 RGB or P5 gray, 8 bits),
// read from a descriptor header by header and line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vldriver {

class PnmStream {
  public:
    explicit PnmStream(int fd) : fd_(fd) {}

    enum class Next { kPage, kEnd, kBad };
    // Reads the next page's header; kEnd at the end of the input, kBad for anything that is not
    // an 8-bit P5 or P6 header of a sane size.
    Next NextPage();
    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }

    // Reads count whole lines of the page into dst; false when the input ends first.
    bool ReadLines(uint8_t* dst, int count);

  private:
    int Get();
    bool Number(int& out);

    int fd_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(size_t{1} << 16);
    size_t pos_ = 0;
    size_t end_ = 0;
    int width_ = 0;
    int height_ = 0;
    int channels_ = 3;
};

}  // namespace vldriver
