/*
 * Checks and takes apart the PJL envelope of a PWG raster job. The header is the universal exit
 * language sequence followed by @PJL lines, ending with the line that enters PWGRASTER. The
 * compressed body comes next, and the trailer is that sequence, an optional EOJ NAME line, and the
 * sequence again. PjlHeaderEnd and ParsePjlHeader cut lines with the same LineCutter, so a quoted
 * name holding line feeds is one line to both. PjlTrailerStart finds the trailer from the end of
 * the data. SplitPjl and ReadEnvelope join these steps into a parsed envelope whose trailer name
 * must equal the header's job name.
 */
#include <string>

#include "jobdecode.h"

namespace vljob {

namespace {

constexpr std::string_view kPjl = "@PJL";
constexpr std::string_view kSet = "@PJL SET ";
constexpr std::string_view kJobName = "@PJL JOB NAME=";
constexpr std::string_view kEnterPrefix = "@PJL ENTER LANGUAGE=";
// The prefix takes in the opening quote, so the name starts right after it.
constexpr std::string_view kEojPrefix = "@PJL EOJ NAME=\"";

// Appended to error messages, which report positions as offsets in the whole job file.
std::string At(uint64_t offset) {
    return " (file offset " + std::to_string(offset) + ")";
}

// Names are written in quotes byte for byte and may hold line feeds, so a quoted name runs to
// the first quote that ends a line.
constexpr std::string_view kQuotedPrefixes[] = {
    "@PJL SET USERNAME=\"",
    "@PJL SET JOBNAME=\"",
    "@PJL SET LOGINUSER=\"",
    "@PJL JOB NAME=\"",
};

// Values of these SET keys lose their quotes; JOB NAME is unquoted by its own branch.
bool IsQuotedKey(std::string_view key) {
    return key == "USERNAME" || key == "JOBNAME" || key == "LOGINUSER";
}

struct Line {
    std::string_view text;  // without the line feed
    size_t next = 0;        // offset after the line feed
};

// Cuts text into lines. Every search resumes where the last one stopped, so hostile input
// costs linear time.
class LineCutter {
  public:
    explicit LineCutter(std::string_view text, size_t pos) : text_(text), pos_(pos) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    size_t pos() const { return pos_; }
    std::string_view rest() const { return text_.substr(pos_); }

    // Returns nullopt, leaving pos unchanged, when no line feed remains. After a quoted prefix,
    // the line runs to the first quote followed by a line feed, if there is one. For example, @PJL
    // JOB NAME="a, a line feed, b", a line feed gives one line that holds both parts of the name.
    // Without such a quote, the line ends at the first line feed.
    std::optional<Line> Next() {
        const size_t nl = text_.find('\n', pos_);
        if (nl == std::string_view::npos)
            return std::nullopt;
        size_t end = nl;
        for (std::string_view prefix : kQuotedPrefixes) {
            if (rest().starts_with(prefix)) {
                const size_t close = QuoteAtLineEnd(pos_ + prefix.size());
                if (close != std::string_view::npos)
                    end = close + 1;
                break;
            }
        }
        // The text leaves out the line feed, and the next line starts after it.
        Line line{text_.substr(pos_, end - pos_), end + 1};
        pos_ = end + 1;
        return line;
    }

  private:
    // Lines only move forward: a search that found nothing stays valid for every later line,
    // one that found a quote stays valid until a line starts past it.
    size_t QuoteAtLineEnd(size_t from) {
        // A cached npos means no quote-and-line-feed exists anywhere ahead. A cached position is
        // searched again only once a value starts past it. This keeps the total work linear
        // however many quoted lines there are.
        if (!quoteSearched_ || (quoteAt_ != std::string_view::npos && from > quoteAt_)) {
            quoteAt_ = text_.find("\"\n", from);
            quoteSearched_ = true;
        }
        return quoteAt_;
    }

    std::string_view text_;
    size_t pos_;
    bool quoteSearched_ = false;
    size_t quoteAt_ = std::string_view::npos;
};

// A quoted value loses its quotes.
std::string Unquote(std::string_view value) {
    // A lone quote, or a value quoted at only one end, is kept as it stands.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return std::string(value.substr(1, value.size() - 2));
    }
    return std::string(value);
}

// A header line as an error message quotes it: a secret's value stays out.
std::string Shown(std::string_view line) {
    // The key ends at the first '=' or space. For a secret key, the line is cut after the key and
    // its value is shown as asterisks. Any other line is cut to 80 bytes.
    if (line.starts_with(kSet)) {
        const std::string_view rest = line.substr(kSet.size());
        const std::string_view key = rest.substr(0, rest.find_first_of("= "));
        if (IsSecretSetting(key))
            return Printable(line.substr(0, kSet.size() + key.size())) + "=****";
    }
    return Printable(line.substr(0, 80));
}

// A key is one or more uppercase letters, digits or underscores.
bool IsKey(std::string_view key) {
    if (key.empty())
        return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// Returns the first setting with this key in the order the header gave them, so later duplicates
// are not found.
const std::string* PjlHeader::Find(std::string_view key) const {
    for (const auto& [k, v] : settings) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

// Throws on empty input or input without the exit sequence. Otherwise returns the offset just past
// the first line-start text equal to kEnterLanguage, or npos if the header runs out of complete
// lines first.
size_t PjlHeaderEnd(std::string_view text) {
    if (text.empty())
        throw JobError("the job file is empty");
    if (!text.starts_with(kUel)) {
        throw JobError(
            "the job does not start with the PJL universal exit language sequence (ESC "
            "%-12345X)");
    }
    // The header ends at the first line that switches the language. Lines are cut as the
    // header parser cuts them, so a quoted name holding line feeds is passed over whole.
    for (LineCutter lines(text, kUel.size()); !lines.AtEnd();) {
        if (lines.rest().starts_with(kEnterLanguage))
            return lines.pos() + kEnterLanguage.size();
        // The last line has no line feed, so no later line can start.
        if (!lines.Next())
            break;
    }
    return std::string_view::npos;
}

// The tail must end with the exit sequence and a line feed. If a second exit sequence stands right
// before them, the trailer is empty of commands and starts there. Otherwise the last exit sequence
// followed by an EOJ prefix at or before that point starts the trailer, as long as the text before
// the end mark ends with a quote and a line feed. fileOffset is the tail's offset in the file and
// is used only for messages.
size_t PjlTrailerStart(std::string_view tail, uint64_t fileOffset) {
    // The trailer is read from the end: the compressed data before it may hold any byte.
    const std::string endMark = std::string(kUel) + "\n";
    if (!tail.ends_with(endMark)) {
        throw JobError("the job does not end with the PJL trailer (ESC %-12345X and a line feed)" +
                       At(fileOffset + tail.size()) +
                       ": it is truncated or has extra bytes at its end");
    }
    const size_t last = tail.size() - endMark.size();
    // The length check keeps a tail made of the end mark alone from reading before its start.
    if (last >= kUel.size() && tail.substr(last - kUel.size(), kUel.size()) == kUel) {
        return last - kUel.size();
    }
    const std::string eoj = std::string(kUel) + std::string(kEojPrefix);
    const size_t p = tail.rfind(eoj, last);
    if (p != std::string_view::npos && tail.substr(0, last).ends_with("\"\n"))
        return p;
    throw JobError(
        "the PJL trailer is damaged: the final ESC %-12345X follows neither a second "
        "ESC %-12345X nor an \"@PJL EOJ NAME=\" line" +
        At(fileOffset + last));
}

// Returns the header, the body and the trailer as views into job. The trailer's offset is relative
// to the rest, and headerEnd is passed so that messages give file offsets.
PjlSplit SplitPjl(std::string_view job) {
    const size_t headerEnd = PjlHeaderEnd(job);
    if (headerEnd == std::string_view::npos) {
        throw JobError(
            "the PJL header has no \"@PJL ENTER LANGUAGE=PWGRASTER\" line: the job is "
            "truncated or is not a PWG raster job");
    }
    const std::string_view rest = job.substr(headerEnd);
    const size_t trailerStart = PjlTrailerStart(rest, headerEnd);
    return {job.substr(0, headerEnd), rest.substr(0, trailerStart), rest.substr(trailerStart)};
}

// Only HOLDKEY is treated as a secret.
bool IsSecretSetting(std::string_view key) {
    return key == "HOLDKEY";
}

// Each line must be the bare @PJL, a SET KEY=VALUE, a quoted JOB NAME, or ENTER
// LANGUAGE=PWGRASTER. The ENTER line must come last and must end with a line feed.
PjlHeader ParsePjlHeader(std::string_view header) {
    if (!header.starts_with(kUel)) {
        throw JobError("the PJL header does not start with ESC %-12345X" + At(0));
    }
    PjlHeader out;
    bool entered = false;
    int lineNo = 0;
    for (LineCutter lines(header, kUel.size()); !lines.AtEnd();) {
        ++lineNo;
        // The header is the start of the job, so this line offset is also its file offset.
        const size_t pos = lines.pos();
        if (entered) {
            // Reached only when a line follows the ENTER LANGUAGE line.
            throw JobError("the PJL header goes on after the ENTER LANGUAGE line" + At(pos));
        }
        const auto line = lines.Next();
        if (!line) {
            throw JobError("line " + std::to_string(lineNo) +
                           " of the PJL header has no line feed" + At(pos));
        }
        const std::string_view text = line->text;
        const auto bad = [&](const std::string& what) {
            return JobError("line " + std::to_string(lineNo) + " of the PJL header " + what +
                            ": \"" + Shown(text) + "\"" + At(pos));
        };
        if (!text.starts_with(kPjl))
            throw bad("does not start with @PJL");
        if (text == "@PJL " || text == "@PJL") {
            // the empty command that opens the header
        } else if (text.starts_with(kSet)) {
            const std::string_view kv = text.substr(kSet.size());
            const size_t eq = kv.find('=');
            if (eq == std::string_view::npos || !IsKey(kv.substr(0, eq))) {
                throw bad("is not a KEY=VALUE setting");
            }
            std::string key(kv.substr(0, eq));
            const std::string_view raw = kv.substr(eq + 1);
            // Values of other keys are kept byte for byte, quotes included.
            std::string value = IsQuotedKey(key) ? Unquote(raw) : std::string(raw);
            // A repeated USERNAME leaves its last value in userName, while every copy goes into
            // settings.
            if (key == "USERNAME")
                out.userName = value;
            out.settings.emplace_back(std::move(key), std::move(value));
        } else if (text.starts_with(kJobName)) {
            const std::string_view v = text.substr(kJobName.size());
            // The name must be quoted at both ends; the quotes are what let LineCutter take a name
            // holding line feeds.
            if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
                throw bad("has a job name without quotes");
            }
            out.jobName = Unquote(v);
        } else if (text.starts_with(kEnterPrefix)) {
            const std::string_view lang = text.substr(kEnterPrefix.size());
            if (lang != "PWGRASTER") {
                throw bad("switches to the language \"" + Printable(lang) + "\", not PWGRASTER");
            }
            entered = true;
        } else {
            throw bad("is not a PJL command of a PWG raster job");
        }
    }
    if (!entered)
        throw JobError("the PJL header has no ENTER LANGUAGE line");
    return out;
}

// The size check rejects a trailer of only the exit sequence and a line feed, where the leading
// and final sequences would overlap. An empty middle means no EOJ name and gives nullopt.
// Otherwise the middle must be exactly one EOJ NAME line, and the name between its quotes is
// returned.
std::optional<std::string> ParsePjlTrailer(std::string_view trailer) {
    const std::string endMark = std::string(kUel) + "\n";
    if (!trailer.starts_with(kUel) || !trailer.ends_with(endMark) ||
        trailer.size() < kUel.size() + endMark.size()) {
        throw JobError("the PJL trailer is not ESC %-12345X ... ESC %-12345X and a line feed");
    }
    const std::string_view middle =
        trailer.substr(kUel.size(), trailer.size() - kUel.size() - endMark.size());
    if (middle.empty())
        return std::nullopt;
    // The size check keeps the closing quote apart from the prefix's opening quote.
    if (!middle.starts_with(kEojPrefix) || !middle.ends_with("\"\n") ||
        middle.size() < kEojPrefix.size() + 2) {
        throw JobError("the PJL trailer holds \"" + Printable(middle.substr(0, 80)) +
                       "\" where only an \"@PJL EOJ NAME=\" line may stand");
    }
    return std::string(middle.substr(kEojPrefix.size(), middle.size() - kEojPrefix.size() - 2));
}

void CheckEojName(const PjlHeader& header, const std::optional<std::string>& eojName) {
    // Both absent counts as a match; a name on only one side does not.
    if (header.jobName == eojName)
        return;
    const auto show = [](const std::optional<std::string>& name) {
        return name ? "\"" + Printable(*name) + "\"" : std::string("none");
    };
    throw JobError("the job name of the PJL header (" + show(header.jobName) +
                   ") does not match the EOJ name of the trailer (" + show(eojName) + ")");
}

// Only even-numbered pages of a DUPLEX=ON job can be turned, so pages 2 and 4 can be, while pages
// 1 and 3 stay upright. With no BINDING, the page is turned if the edge is long. LONGEDGE turns
// it, and any other binding value leaves it unturned.
PageTurn TurnOfPage(const PjlHeader& header, int pageNumber) {
    const std::string* duplex = header.Find("DUPLEX");
    if (duplex == nullptr || *duplex != "ON" || pageNumber % 2 != 0)
        return PageTurn::kUpright;
    const std::string* binding = header.Find("BINDING");
    if (binding == nullptr)
        return PageTurn::kTurnedIfLong;
    return *binding == "LONGEDGE" ? PageTurn::kTurned : PageTurn::kNotTurned;
}

Envelope ReadEnvelope(std::string_view job) {
    const PjlSplit split = SplitPjl(job);
    Envelope env;
    env.header = ParsePjlHeader(split.header);
    env.eojName = ParsePjlTrailer(split.trailer);
    env.body = split.body;
    // The body starts right after the header, which begins the file.
    env.bodyOffset = split.header.size();
    CheckEojName(env.header, env.eojName);
    // A job whose trailer comes right after the header is rejected, even when its PJL lines are
    // valid.
    if (env.body.empty()) {
        throw JobError("there is no compressed data between the PJL header and the trailer" +
                       At(env.bodyOffset));
    }
    return env;
}

}  // namespace vljob
