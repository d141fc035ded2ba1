// vlpagegen KIND COUNT [WIDTH HEIGHT]: COUNT binary PPM (P6) pages of one kind on stdout.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "pagegen.h"

namespace {

// Only a complete decimal int is accepted: "12x" fails because from_chars stops before the x, and
// a value beyond int's range fails with result_out_of_range.
bool ParseInt(std::string_view text, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

int Usage() {
    std::fputs(
        "usage: vlpagegen KIND COUNT [WIDTH HEIGHT]\n"
        "  KIND: text, photo, blank or mixed; the default size is A4 at 600 dpi (4960 7016)\n",
        stderr);
    // Exit status 2 marks bad arguments, apart from the 1 returned for write and allocation
    // failures.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        return Usage();
    }
    const auto kind = vlbench::ParsePageKind(argv[1]);
    int count = 0;
    int width = vlbench::kA4Width;
    int height = vlbench::kA4Height;
    // A COUNT of 0 passes these checks and writes nothing. Width and height are checked even when
    // they keep the A4 defaults.
    if (!kind || !ParseInt(argv[2], count) || count < 0 ||
        (argc == 5 && (!ParseInt(argv[3], width) || !ParseInt(argv[4], height))) || width <= 0 ||
        height <= 0) {
        return Usage();
    }
    try {
        // A single RGB buffer serves every page. The sizes are widened to size_t before
        // multiplying, so large dimensions cannot overflow int, and a failed allocation throws
        // into the catch below.
        std::vector<uint8_t> image(3 * static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int page = 0; page < count; ++page) {
            vlbench::GeneratePage(*kind, page, width, height, image);
            // Each page carries its own P6 header, so the output is a plain concatenation of
            // images that a reader can take one at a time.
            if (std::fprintf(stdout, "P6\n%d %d\n255\n", width, height) < 0 ||
                std::fwrite(image.data(), 1, image.size(), stdout) != image.size()) {
                std::fputs("vlpagegen: write error\n", stderr);
                return 1;
            }
        }
        // Buffered output can fail only when it is flushed, so the flush is checked before
        // reporting success.
        if (std::fflush(stdout) != 0) {
            std::fputs("vlpagegen: write error\n", stderr);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vlpagegen: %s\n", e.what());
        return 1;
    }
    return 0;
}
