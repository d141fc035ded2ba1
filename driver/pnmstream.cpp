/*
 * Reads PNM pages from a descriptor through a 64 KiB buffer. Get hands out header bytes one at a
 * time and refills the buffer when it runs dry. Number parses header fields from those bytes, and
 * NextPage checks the magic, the size and the maximum value. ReadLines first takes the pixel bytes
 * the header reads already buffered, then reads the rest straight into the caller's memory. Header
 * and pixel reads therefore share one position and must alternate page by page.
 */
#include "pnmstream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vldriver {
namespace {

constexpr int kMaxSide = 65535;  // larger than any paper at 1200 dpi

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// -1 stands for both end of input and a read error; a read interrupted by a signal is retried.
int PnmStream::Get() {
    if (pos_ == end_) {
        ssize_t n;
        do {
            n = read(fd_, buf_.data(), buf_.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            return -1;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
    }
    return buf_[pos_++];
}

// A decimal number after white space and comments; the one white space byte after it is taken.
bool PnmStream::Number(int& out) {
    int c = Get();
    // A '#' starts a comment that runs to the line end; the newline that ends it is then skipped
    // like any other white space.
    while (IsSpace(c) || c == '#') {
        if (c == '#') {
            while (c != '\n' && c != -1) {
                c = Get();
            }
        }
        c = Get();
    }
    long value = 0;
    bool any = false;
    for (; c >= '0' && c <= '9'; c = Get()) {
        value = value * 10 + (c - '0');
        any = true;
        // Checked after each digit, so value never grows much past the limit and cannot overflow;
        // "70000" fails at its fifth digit.
        if (value > kMaxSide) {
            return false;
        }
    }
    out = static_cast<int>(value);
    // The white space byte after the digits is consumed here, so after the maximum value the next
    // byte read is the first pixel byte.
    return any && IsSpace(c);
}

PnmStream::Next PnmStream::NextPage() {
    const int p = Get();
    if (p == -1) {
        return Next::kEnd;
    }
    const int kind = Get();
    int maxValue = 0;
    // No sign is parsed, so a zero width or height can only come from "0" and is rejected here.
    if (p != 'P' || (kind != '5' && kind != '6') || !Number(width_) || !Number(height_) ||
        !Number(maxValue) || maxValue != 255 || width_ == 0 || height_ == 0) {
        return Next::kBad;
    }
    channels_ = kind == '6' ? 3 : 1;
    return Next::kPage;
}

bool PnmStream::ReadLines(uint8_t* dst, int count) {
    size_t want =
        static_cast<size_t>(width_) * static_cast<size_t>(channels_) * static_cast<size_t>(count);
    // The header reads may have pulled the start of the pixel data into the buffer; those bytes
    // are copied first.
    const size_t buffered = std::min(want, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, buffered);
    pos_ += buffered;
    dst += buffered;
    want -= buffered;
    while (want > 0) {
        const ssize_t n = read(fd_, dst, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        dst += n;
        want -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace vldriver
