#include "paper.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "checkedio.h"
#include "vlerror.h"
#include "vlfiletool.h"

namespace {

using vlio::File;

constexpr int kHeaderWords = 4;
constexpr size_t kHeaderWordMax = 63;
constexpr size_t kEntryNameMax = 1023;
constexpr size_t kModelNameMax = 255;
constexpr int kModelLineSize = 1024;

bool IsSpace(int c) {
    return c != EOF && std::isspace(static_cast<unsigned char>(c));
}

// Reads whitespace-separated words and decimal numbers from a stream, the way the
// formatted-input conversions "%Ns" and "%d" do, without their overflow hazards.
class StreamScanner {
  public:
    explicit StreamScanner(FILE* fp) : fp_(fp) {}

    bool Word(std::string& out, size_t max) {
        SkipSpace();
        out.clear();
        int c;
        while (out.size() < max && (c = std::getc(fp_)) != EOF) {
            if (IsSpace(c)) {
                std::ungetc(c, fp_);
                break;
            }
            out.push_back(static_cast<char>(c));
        }
        return !out.empty();
    }

    // A number that does not fit `long` saturates, which every caller rejects anyway.
    bool Number(long& out) {
        SkipSpace();
        std::string text;
        int c;
        while ((c = std::getc(fp_)) != EOF &&
               (std::isdigit(c) || (text.empty() && (c == '+' || c == '-')))) {
            text.push_back(static_cast<char>(c));
        }
        if (c != EOF)
            std::ungetc(c, fp_);
        return vlio::ParseDecimal(text, out);
    }

    void SkipSpace() {
        int c;
        while ((c = std::getc(fp_)) != EOF && IsSpace(c)) {
        }
        if (c != EOF)
            std::ungetc(c, fp_);
    }

    bool AtEnd() { return std::feof(fp_) != 0; }

  private:
    FILE* fp_;
};

// The same conversions over one line of a model file.
class LineScanner {
  public:
    explicit LineScanner(std::string_view line) : s_(line) {}

    bool Word(size_t max) {
        SkipSpace();
        size_t n = 0;
        while (n < max && pos_ < s_.size() && !IsSpace(s_[pos_])) {
            ++pos_;
            ++n;
        }
        return n > 0;
    }

    bool Number(long& out) {
        SkipSpace();
        const size_t used = vlio::ScanDecimal(s_.substr(pos_), out);
        pos_ += used;
        return used > 0;
    }

  private:
    void SkipSpace() {
        while (pos_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[pos_]))) {
            ++pos_;
        }
    }
    std::string_view s_;
    size_t pos_ = 0;
};

// The paper's entry or line: its name directly followed by a colon.
bool NamesPaper(std::string_view text, std::string_view paper) {
    return text.size() > paper.size() && text.substr(0, paper.size()) == paper &&
           text[paper.size()] == ':';
}

bool FitsPixelCount(long v) {
    return v >= 0 && v <= INT16_MAX;
}

std::string ModelFilePath(const RcInfo* rc, const char* file) {
    return std::string(GetVellmarRoot()) + "/" + rc->szPrinterName + "/bin/inf/" + file;
}

// Reads a model file line by line (a line break ends a line and is dropped; a longer
// line comes in pieces) until the paper's line; returns false when there is none.
bool FindPaperLine(FILE* fp, std::string_view paper, std::string& line) {
    char buf[kModelLineSize];
    while (std::fgets(buf, sizeof buf, fp) != nullptr) {
        std::string_view piece(buf);
        if (!piece.empty() && piece.back() == '\n')
            piece.remove_suffix(1);
        if (NamesPaper(piece, paper)) {
            line.assign(piece);
            return true;
        }
    }
    return false;
}

// Codes 13 (ImagingArea) and 14 (PaperDimension): the line of the paper cannot be read.
int BadModelFile(int code, const char* paperName, const std::string& path) {
    std::fprintf(stderr, "Error: %s :invalid format found in %s !!\n",
                 paperName != nullptr ? paperName : "", path.c_str());
    return code;
}

}  // namespace

const char* GetOption(const char* key) {
    return GetKeyValue(key, &g_rcInfo);
}

int GetPaperInf(const char* path, PjpInfo* job) {
    const char* paperName = GetOption("PageSize");
    std::string_view paper = paperName != nullptr ? paperName : "";

    File fp(std::fopen(path, "r"));
    if (!fp) {
        return VlError(1, path);
    }
    StreamScanner in(fp.get());
    std::string word;
    for (int i = 0; i < kHeaderWords; ++i) {
        if (!in.Word(word, kHeaderWordMax)) {
            return VlError(6, paperName);
        }
    }
    in.SkipSpace();
    while (!in.AtEnd()) {
        long width = 0;
        long height = 0;
        if (!in.Word(word, kEntryNameMax) || !in.Number(width) || !in.Number(height)) {
            return VlError(6, paperName);
        }
        in.SkipSpace();
        if (NamesPaper(word, paper)) {
            // A size that does not fit the record cannot describe a page.
            if (!FitsPixelCount(width) || !FitsPixelCount(height)) {
                return VlError(6, paperName);
            }
            job->nPixelWidth = static_cast<int16_t>(width);
            job->nPixelHeight = static_cast<int16_t>(height);
            return 0;
        }
    }
    return VlError(7, paperName);
}

int GetImagingArea(PjpInfo* job, RcInfo* rc) {
    const char* paperName = GetKeyValue("PageSize", rc);
    std::string_view paper = paperName != nullptr ? paperName : "";
    std::string areaPath = ModelFilePath(rc, "ImagingArea");
    std::string dimensionPath = ModelFilePath(rc, "PaperDimension");
    std::string line;

    bool inImagingArea = false;
    {
        File fp(std::fopen(areaPath.c_str(), "r"));
        if (!fp) {
            return VlError(1, areaPath.c_str());
        }
        if (FindPaperLine(fp.get(), paper, line)) {
            inImagingArea = true;
            LineScanner in(line);
            long v = 0;
            if (!in.Word(kModelNameMax) || !in.Number(v) || !in.Number(v) || !in.Number(v) ||
                !in.Number(v)) {
                return BadModelFile(13, paperName, areaPath);
            }
        }
    }

    File fp(std::fopen(dimensionPath.c_str(), "r"));
    if (!fp) {
        return VlError(1, dimensionPath.c_str());
    }
    if (FindPaperLine(fp.get(), paper, line)) {
        LineScanner in(line);
        long width = 0;
        long height = 0;
        if (!in.Word(kModelNameMax) || !in.Number(width) || !in.Number(height)) {
            return BadModelFile(14, paperName, dimensionPath);
        }
        job->nPaperWidth = static_cast<int16_t>(width);
        job->nPaperHeight = static_cast<int16_t>(height);
        return 0;
    }
    if (!inImagingArea) {
        return VlError(7, paperName);
    }
    return 0;
}
