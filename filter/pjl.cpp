/*
 * Builds the PJL text that wraps a job's raster stream, and writes the opening and closing parts
 * to JobOut(). BuildHeader reads the environment variables PASSWORD, OWNER, TITLE, VLREDVAL and
 * OUTPUTTRAY, together with fields of the job record, and emits one SET line per setting, ending
 * with ENTER LANGUAGE=PWGRASTER. MBeginJob writes that header, resets the page counters and starts
 * the spool and compressor, so it must run before any page data. MEndJob ends the spool and then
 * writes the trailer.
 */
#include "pjl.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gzstream.h"
#include "jobrecord.h"
#include "output.h"
#include "send.h"
#include "spool.h"

namespace {

constexpr std::string_view kUel = "\x1B%-12345X";

// A variable counts as set when it exists and is not empty.
const char* EnvValue(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The submitter controls these values; a quote or a line break in them would end the PJL
// string or command and let the rest through as commands of its own.
std::string QuotedValue(const char* value) {
    // Control bytes are dropped and a double quote becomes a single quote. For example, a"b
    // followed by a line break comes out as "a'b" plus a newline.
    std::string out = "\"";
    for (const char* p = value; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (IsControl(c))
            continue;
        out.push_back(c == '"' ? '\'' : static_cast<char>(c));
    }
    out += "\"\n";
    return out;
}

// Only control bytes are dropped here: quotes pass through unchanged, and no surrounding quotes
// are added.
std::string UnquotedValue(const char* value) {
    std::string out;
    for (const char* p = value; *p != '\0'; ++p) {
        if (!IsControl(static_cast<unsigned char>(*p)))
            out.push_back(*p);
    }
    out += "\n";
    return out;
}

// Non-numeric text parses as 0 and gives 0xFFFF. The value is clamped to 0..168 and split as v =
// 13q + r. For v = 27, q = 2 and r = 1, giving 0xFFFF - 0x800 - 0x10 = 0xF7EF. The top value 168
// gives 0x9F9F, so every result has exactly four hex digits.
int SpecialRed(const char* text) {
    errno = 0;
    long parsed = std::strtol(text, nullptr, 10);
    if (errno == ERANGE && parsed == LONG_MAX) {
        parsed = 168;  // beyond a long: as large as any other large value
    }
    auto v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(parsed)));
    v = v < 0 ? 0 : (v > 168 ? 168 : v);
    int q = v / 13;
    int r = v % 13;
    return 0xFFFF - (r << 11) - (q << 3);
}

// Any code not listed, including negative ones, falls back to LETTER.
const char* PaperName(int16_t code) {
    switch (code) {
        case 1:
            return "LETTER";
        case 5:
            return "LEGAL";
        case 7:
            return "EXECUTIVE";
        case 9:
            return "A4";
        case 11:
            return "A5";
        case 13:
            return "B5";
        case 14:
            return "FOLIO";
        case 20:
            return "COM10";
        case 27:
            return "DL";
        case 28:
            return "C5";
        case 34:
            return "JISB5";
        case 35:
            return "B6";
        case 37:
            return "MONARCH";
        case 43:
            return "POSTCARD";
        case 61:
            return "A5L";
        case 69:
            return "JISB6";
        case 70:
            return "A6";
        case 73:
            return "JENVCHOU3";
        case 74:
            return "A4SHORT";
        case 75:
            return "ROC16K";
        case 76:
            return "SIXTEENK184X260";
        case 77:
            return "SIXTEENK195X270";
        case 78:
            return "MEXICANLEGAL";
        case 79:
            return "INDIALEGAL";
        case 91:
            return "ENVYOU4";
        case 261:
            return "P3X5";
        default:
            return "LETTER";
    }
}

const char* MediaName(int16_t code) {
    constexpr const char* kNames[] = {"REGULAR",  "THIN",  "THICK",     "THICK2",  "REGULAR",
                                      "RECYCLED", "BOND",  "ENVELOPES", "ENVTHIN", "ENVTHICK",
                                      "POSTCARD", "LABEL", "GLOSSY"};
    // Casting to unsigned turns negative codes into large values, so they fall through to the
    // default along with any code past the table. Index 4 also maps to REGULAR.
    auto u = static_cast<uint16_t>(code);
    return u < std::size(kNames) ? kNames[u] : "REGULAR";
}

const char* TrayName(int16_t code) {
    constexpr const char* kNames[] = {"AUTO",  "TRAY1", "TRAY2", "TRAY3",
                                      "TRAY4", "TRAY5", "MPTRAY"};
    auto u = static_cast<uint16_t>(code);
    return u < std::size(kNames) ? kNames[u] : "AUTO";
}

const char* OnOff(bool on) {
    return on ? "ON\n" : "OFF\n";
}

// The longest prefix passed in plus a full int and newline fit well within 50 bytes.
std::string Number(const char* prefix, int value) {
    char buf[50];
    std::snprintf(buf, sizeof buf, "%s%d\n", prefix, value);
    return buf;
}

std::string BuildHeader(const PjpInfo& job) {
    std::string h(kUel);
    h += "@PJL \n";
    // A non-empty PASSWORD makes the job a private stored one, with the password as the hold key
    // after control bytes are removed.
    if (const char* password = EnvValue("PASSWORD")) {
        h += "@PJL SET HOLD=STORE\n@PJL SET HOLDTYPE=PRIVATE\n@PJL SET HOLDKEY=";
        h += UnquotedValue(password);
    } else {
        h += "@PJL SET HOLD=OFF\n";
    }
    const char* owner = EnvValue("OWNER");
    const char* title = EnvValue("TITLE");
    if (owner)
        h += "@PJL SET USERNAME=" + QuotedValue(owner);
    if (title)
        h += "@PJL SET JOBNAME=" + QuotedValue(title);
    if (owner)
        h += "@PJL SET LOGINUSER=" + QuotedValue(owner);
    if (title)
        h += "@PJL JOB NAME=" + QuotedValue(title);

    // With VLREDVAL unset or empty, the line reads 0x000000. Otherwise four hex digits from
    // SpecialRed follow the 0x00 prefix.
    char red[8] = "0000";
    if (const char* redval = EnvValue("VLREDVAL")) {
        std::snprintf(red, sizeof red, "%4X", SpecialRed(redval));
    }
    h += std::string("@PJL SET SPECIALRED=0x00") + red + "\n";
    h += "@PJL SET STRINGCODESET=UTF8\n";
    h += std::string("@PJL SET PAPER=") + PaperName(job.nPaperSize) + "\n";

    h += job.nColorMode == 0 ? "@PJL SET RENDERMODE=GRAYSCALE\n" : "@PJL SET RENDERMODE=COLOR\n";
    h += job.nColorMode == 2 ? "@PJL SET COLORADAPT=ON\n" : "@PJL SET COLORADAPT=OFF\n";
    h += job.nTonerSave != 0 ? "@PJL SET ECONOMODE=ON\n" : "@PJL SET ECONOPRINT=OFF\n";
    h += std::string("@PJL SET APTMODE=") + OnOff(job.nResolution == 2);
    h += std::string("@PJL SET DUPLEX=") + OnOff(job.nDuplex == 1 || job.nDuplex == 2);
    h += std::string("@PJL SET MEDIATYPE=") + MediaName(job.nMediaType) + "\n";

    // Slot 7 means manual feed, and then no SOURCETRAY line is sent. Other slots go through
    // TrayName, where unknown values become AUTO.
    if (static_cast<uint16_t>(job.nInputSlot) == 7) {
        h += "@PJL SET MANUALFEED=ON\n";
    } else {
        h += "@PJL SET MANUALFEED=OFF\n";
        h += std::string("@PJL SET SOURCETRAY=") + TrayName(job.nInputSlot) + "\n";
    }
    // An unset OUTPUTTRAY adds no line. The exact value OFF selects the upper bin with no
    // finishing, and any other value selects AUTO.
    if (const char* tray = EnvValue("OUTPUTTRAY")) {
        h += std::string_view(tray) == "OFF" ? "@PJL SET OUTBIN=UPPER\n@PJL SET FINISH=NONE\n"
                                             : "@PJL SET OUTBIN=AUTO\n";
    }
    h += std::string("@PJL SET LESSPAPERCURL=") + OnOff(job.nImproveOutput == 1);
    h += std::string("@PJL SET FIXINTENSITYUP=") + OnOff(job.nImproveOutput == 2);

    switch (job.nColorMatching) {
        case 3:
            h += "@PJL SET COLORMODE=AUTO\n";
            break;
        case 2:
            h += "@PJL SET COLORMODE=VIVID\n";
            break;
        case 1:
            h += "@PJL SET COLORMODE=NORMAL\n";
            break;
        default:
            h += "@PJL SET COLORMODE=NONE\n";
            break;
    }
    // With COLORMODE=AUTO, the gray, black, brightness, contrast and density settings are all left
    // out.
    if (job.nColorMatching != 3) {
        h += std::string("@PJL SET IMPROVEGRAY=") + OnOff(job.nGray != 0);
        h += std::string("@PJL SET UCRGCRFORIMAGE=") + OnOff(job.nEnhanceBlack != 0);
        h += Number("@PJL SET BRIGHTNESS=", job.nBrightness);
        h += Number("@PJL SET CONTRAST=", job.nContrast);
        h += Number("@PJL SET DENSITYRED=", job.nRedKey);
        h += Number("@PJL SET DENSITYGREEN=", job.nGreenKey);
        h += Number("@PJL SET DENSITYBLUE=", job.nBlueKey);
    }
    h += "@PJL SET FIDELITY=TRUE\n";
    h += "@PJL ENTER LANGUAGE=PWGRASTER\n";
    return h;
}

}  // namespace

int pswrite(const void* data, size_t len) {
    // fwrite returns 0 when the size is 0, so an empty write is reported as success before the
    // call is made.
    if (len == 0) {
        return 1;
    }
    return std::fwrite(data, len, 1, JobOut()) == 1 ? 1 : 0;
}

int MBeginJob(PjpInfo* job, SendContext* ctx) {
    std::string header = BuildHeader(*job);
    pswrite(header.data(), header.size());

    // The band height is set to the page's full pixel height, and the file and page counters
    // restart at 0 for the new job.
    ctx->nBandHeight = job->nPixelHeight;
    ctx->pDevmode->nPageFileNo = 0;
    ctx->pDevmode->nPrintedPages = 0;
    SpoolBeginJob();
    GzSetThreads(job->nThreads);
    do_compress_init();
    return 0;
}

int MEndJob(SendContext* ctx) {
    // The spool is ended before the trailer is built, so the trailer is the last thing written.
    // The title is quoted in the same way as the header's JOB NAME, so the two names match.
    SpoolEndJob(ctx->pDevmode);
    std::string trailer(kUel);
    if (const char* title = EnvValue("TITLE")) {
        trailer += "@PJL EOJ NAME=" + QuotedValue(title);
    }
    trailer += kUel;
    trailer += "\n";
    pswrite(trailer.data(), trailer.size());
    return 0;
}
