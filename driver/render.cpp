/*
 * Renders a document to raster pages with Ghostscript. Open checks that the document is a seekable
 * regular file, has PostScript turned into PDF by Ghostscript and images by the image converter,
 * and then calls Probe. Probe runs kProbeProgram, and ParsePage reads each of its page lines into
 * pages_. Start computes every page's placement, writes it together with kPlaceProgram to a
 * temporary file and runs a raster device on that file; NextPage and ReadLines then read the
 * device's PNM output. Finish reaps the renderer and turns its status, a timeout or a short page
 * count into an error. A watchdog thread started by Open kills every child on cancel or when the
 * wall time runs out.
 */
#include "render.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vlsanitizer.h"

namespace vldriver {
namespace {

// The descriptor the renderer's programs read the document on.
constexpr int kDocumentFd = 3;
// Run gives every child the document on descriptor 3, so this name reaches the same open file in
// each program.
constexpr const char* kDocumentPath = "/dev/fd/3";

// Lists each page's boxes, /Rotate and /UserUnit, one line a page:
//   pages N
//   page n media x0 y0 x1 y1 [crop ...] [trim ...] rotate R userunit U
// (or "page n error" for a page that cannot be read).
constexpr const char* kProbeProgram = R"PS(
/vlbox { 3 1 roll .knownget {
    exch ( ) print print
    { ( ) print dup type /integertype eq { =only } { 1000 mul round 1000 div =only } ifelse } forall
  } { pop } ifelse } bind def
VLFile (r) file runpdfbegin
(pages ) print pdfpagecount =
1 1 pdfpagecount {
  dup pdfgetpage dup //null eq {
    pop (page ) print =only ( error) =
  } {
    exch (page ) print =only
    dup /MediaBox (media) vlbox
    dup /CropBox (crop) vlbox
    dup /TrimBox (trim) vlbox
    ( rotate ) print dup /Rotate .knownget not { 0 } if =only
    ( userunit ) print /UserUnit .knownget not { 1 } if =
  } ifelse
} for
runpdfend
)PS";

// Draws the pages listed in VLPlace, [page# matrix clip] each: the matrix maps the page's user
// space to device pixels, the clip is a device pixel rectangle. A page that cannot be read
// still makes a (blank) page, so the count tells that it failed.
constexpr const char* kPlaceProgram = R"PS(
/vlpage {
  aload pop /vlclip exch def /vlmtx exch def
  pdfgetpage dup //null eq {
    pop showpage
  } {
    dup /UsesTransparency .knownget not { //false } if
    << /PageUsesTransparency 3 -1 roll >> setpagedevice
    gsave
    pdfshowpage_init
    matrix setmatrix
    vlclip aload pop 2 index sub exch 3 index sub exch rectclip
    vlmtx setmatrix
    pdfshowpage_finish
    grestore
  } ifelse
} bind def
VLFile (r) file runpdfbegin
VLPlace { vlpage } forall
runpdfend
)PS";

// Lookup order: the environment variable when set and not empty, then a program called name next
// to the running executable, then the installed path. For "/opt/x/bin/driver" and "vlimagetopdf"
// the sibling tried is "/opt/x/bin/vlimagetopdf".
std::string Helper(const char* variable, const char* name, const char* installed) {
    if (const char* env = std::getenv(variable); env != nullptr && *env != '\0') {
        return env;
    }
    if (name != nullptr) {
        char self[4096];
        // readlink writes no terminator; the string is built from the returned length n.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string sibling(self, static_cast<size_t>(n));
            sibling.resize(sibling.rfind('/') + 1);
            sibling += name;
            if (access(sibling.c_str(), X_OK) == 0) {
                return sibling;
            }
        }
    }
    return installed;
}

std::string Num(double v) {
    char buf[40];
    // Fixed notation with six decimals, so the PostScript reader never gets an exponent form: 0.5
    // becomes "0.500000".
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// A descriptor at 10 or above, so that setting up the child's low descriptors cannot overwrite it.
vlio::Fd HighDup(int fd) {
    // Close-on-exec keeps the copy out of other children; Run hands it to the one child that needs
    // it through inheritFd or standard input.
    return vlio::Fd(fcntl(fd, F_DUPFD_CLOEXEC, 10));
}

// A page line of the probe.
std::optional<PageInfo> ParsePage(std::istringstream& in) {
    PageInfo page;
    bool media = false;
    // Words may come in any order; an unknown word is skipped, and whatever follows it is read as
    // the next word.
    for (std::string word; in >> word;) {
        if (word == "error") {
            return std::nullopt;
        }
        if (word == "media" || word == "crop" || word == "trim") {
            Box b{};
            for (double& v : b) {
                in >> v;
            }
            // A box needs four readable numbers and a positive width and height; a box such as 0 0
            // 0 792 rejects the whole page.
            if (!in || b[2] <= b[0] || b[3] <= b[1]) {
                return std::nullopt;
            }
            (word == "media"  ? page.media
             : word == "crop" ? page.crop.emplace()
                              : page.trim.emplace()) = b;
            // The page counts only once a media box was seen.
            media = media || word == "media";
        } else if (word == "rotate") {
            double r = 0;
            in >> r;
            // Cut toward zero to a multiple of 90 and brought into 0..270: -90 gives 270, 100
            // gives 90, 450 gives 90.
            page.rotate = ((static_cast<int>(r) / 90 * 90) % 360 + 360) % 360;
        } else if (word == "userunit") {
            in >> page.userUnit;
            // A UserUnit outside the open range 0 to 100 falls back to 1.
            page.userUnit = page.userUnit > 0 && page.userUnit < 100 ? page.userUnit : 1;
        }
    }
    return media ? std::optional(page) : std::nullopt;
}

}  // namespace

std::string GhostscriptPath() {
    return Helper("VELLMAR_GS", nullptr, "/usr/bin/gs");
}

std::string ImageConverterPath() {
    return Helper("VELLMAR_IMAGETOPDF", "vlimagetopdf", VL_LIBEXEC_DIR "/vlimagetopdf");
}

// If mkdtemp fails, tmpDir_ stays empty and children get the general temporary directory as
// TMPDIR.
DocumentRenderer::DocumentRenderer(Report report) : report_(std::move(report)) {
    std::string dir = std::string(vlio::TempDir()) + "/vlrender-XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) {
        tmpDir_ = dir;
    }
}

DocumentRenderer::~DocumentRenderer() {
    {
        // done_ is set and the condition notified so the watchdog leaves its loop before it is
        // joined.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    KillAll();
    if (renderer_ > 0) {
        // The read end is closed before waiting, so a renderer still writing pages cannot block on
        // a full pipe.
        output_.Reset();
        WaitChild(renderer_);
    }
    rendererMessages_.Join();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
    // What a killed renderer may have left in its directory.
    if (!tmpDir_.empty()) {
        if (DIR* d = opendir(tmpDir_.c_str())) {
            while (const dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    unlink((tmpDir_ + "/" + e->d_name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(tmpDir_.c_str());
    }
}

bool DocumentRenderer::Renders(DocFormat format) {
    return format == DocFormat::kPdf || format == DocFormat::kPostScript ||
           format == DocFormat::kPng || format == DocFormat::kJpeg;
}

// Kills the renderer's programs once the document has taken too long, or when cancelled.
void DocumentRenderer::Watch() {
    std::unique_lock lock(mutex_);
    // The deadline is fixed once, when Open starts the thread, so every program run for this
    // document shares one wall time.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.wallSeconds);
    while (!done_) {
        const bool timeUp =
            !changed_.wait_until(lock, deadline, [this] { return done_ || cancelled_; });
        if (cancelled_ || timeUp) {
            // A cancel counts as a cancel even when the time is also up; once timedOut_ is set,
            // Run starts no further child.
            timedOut_ = timedOut_ || (timeUp && !cancelled_);
            for (pid_t pid : children_) {
                kill(pid, SIGKILL);
            }
            if (timeUp) {
                return;
            }
            // After a cancel the thread waits for done_ without killing again; Run already refuses
            // new children once cancelled_ is set.
            changed_.wait(lock, [this] { return done_; });
        }
    }
}

void DocumentRenderer::KillAll() {
    std::lock_guard lock(mutex_);
    for (pid_t pid : children_) {
        kill(pid, SIGKILL);
    }
}

void DocumentRenderer::Cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> DocumentRenderer::BaseArgs() const {
    // -dSAFER blocks file access, and --permit-file-read opens only the document's path again;
    // -sVLFile gives the probe and place programs the name they open, and it stays the last
    // argument.
    return {"gs",
            "-q",
            "-dSAFER",
            "-dBATCH",
            "-dNOPAUSE",
            "-dNOINTERPOLATE",
            std::string("--permit-file-read=") + kDocumentPath,
            std::string("-sVLFile=") + kDocumentPath};
}

// Starts one of the renderer's programs with the document as descriptor 3; its messages are
// read from errors.
pid_t DocumentRenderer::Run(std::vector<std::string> args, int stdinFd, int stdoutFd,
                            vlio::Fd& errors) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    errors.Reset(pipeFds[0]);
    vlio::Fd errWrite(pipeFds[1]);
    SpawnSpec spec;
    // The name "gs" resolves to GhostscriptPath(); any other first argument is used as the
    // program's path.
    spec.path = args.front() == "gs" ? GhostscriptPath() : args.front();
    spec.args = std::move(args);
    // TMPDIR points into the renderer's own directory, so the destructor can remove what a killed
    // program left.
    spec.env = {{"TMPDIR", tmpDir_.empty() ? vlio::TempDir() : tmpDir_}};
    spec.stdinFd = stdinFd;
    spec.stdoutFd = stdoutFd;
    // The child writes its messages into the pipe; the read end goes back to the caller through
    // errors.
    spec.stderrFd = errWrite.get();
    spec.inheritFd = document_.get();
    spec.inheritTarget = kDocumentFd;
    spec.memoryBytes = options_.memoryBytes;
#if defined(VL_ADDRESS_SANITIZER)
    // The image converter of a sanitizer build reserves terabytes of shadow memory at start.
    if (spec.path != GhostscriptPath()) {
        spec.memoryBytes = 0;
    }
#endif
    spec.cpuSeconds = static_cast<rlim_t>(options_.cpuSeconds);
    std::string error;
    // The check and the push are made under the watchdog's lock, so each child is either refused
    // or listed in children_ before any kill round.
    std::lock_guard lock(mutex_);
    if (cancelled_ || timedOut_) {
        return -1;
    }
    // Spawn's error text is dropped; callers see only the -1.
    const pid_t pid = Spawn(spec, error);
    if (pid > 0) {
        children_.push_back(pid);
    }
    return pid;
}

// Runs a program of the renderer to its end: its exit status; its messages are reported and the
// last ones kept for the error.
int DocumentRenderer::RunToEnd(std::vector<std::string> args, int stdinFd, int stdoutFd) {
    vlio::Fd errors;
    const pid_t pid = Run(std::move(args), stdinFd, stdoutFd, errors);
    if (pid < 0) {
        return -1;
    }
    LineReader reader;
    reader.Start(std::move(errors), [this](std::string_view line) { Note(line); });
    // The reader is joined after the child is reaped, so every message, the last ones included, is
    // noted before the status is used.
    const int status = WaitChild(pid);
    reader.Join();
    return status;
}

void DocumentRenderer::Note(std::string_view line) {
    // Blank lines and lines of only spaces and tabs are neither reported nor kept.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
        return;
    }
    report_(line);
    std::lock_guard lock(mutex_);
    messages_.emplace_back(line);
    // Only the last four lines are kept for Said and ConverterError.
    if (messages_.size() > 4) {
        messages_.erase(messages_.begin());
    }
}

// What the renderer's programs said last, for an error.
std::string DocumentRenderer::Said() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& m : messages_) {
        // Leading spaces, tabs and asterisks are dropped, lines are joined with one space and the
        // whole is wrapped, so "**** Error" and "x" give " (Error x)".
        const size_t start = m.find_first_not_of(" \t*");
        if (!text.empty()) {
            text += ' ';
        }
        text.append(m, start == std::string::npos ? 0 : start);
    }
    if (text.empty()) {
        return text;
    }
    text.insert(0, " (");
    text += ')';
    return text;
}

// The image converter's "ERROR: " line, without the mark; empty when it said none.
std::string DocumentRenderer::ConverterError() {
    std::lock_guard lock(mutex_);
    // Searched newest first, so the last such line wins; substr(7) drops "ERROR: ".
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->starts_with("ERROR: ")) {
            return it->substr(7);
        }
    }
    return {};
}

MaybeError DocumentRenderer::Convert(int fd, DocFormat format) {
    std::string error;
    if (!converted_.Create("vlrenderpdf", false, error)) {
        return Fail("Cannot make room for the document: " + error + ".");
    }
    vlio::Fd out = HighDup(converted_.fd());
    int status = -1;
    if (format == DocFormat::kPostScript) {
        // As the CUPS chain does: PostScript becomes PDF on the job's paper, pages never turned.
        std::vector<std::string> args = BaseArgs();
        // Drops -sVLFile, the last base argument; pdfwrite reads the document named after -f
        // instead.
        args.erase(args.end() - 1);
        args.insert(
            args.end(),
            {"-dNOMEDIAATTRS", "-sstdout=%stderr", "-sDEVICE=pdfwrite", "-dDoNumCopies",
             "-dCompatibilityLevel=1.3", "-dAutoRotatePages=/None", "-dAutoFilterColorImages=false",
             "-dNOPLATFONTS", "-dColorImageFilter=/FlateEncode", "-dPDFSETTINGS=/default",
             "-dColorConversionStrategy=/LeaveColorUnchanged", "-r600x600",
             "-dDEVICEWIDTHPOINTS=" + std::to_string(paper_->width),
             "-dDEVICEHEIGHTPOINTS=" + std::to_string(paper_->height), "-sOutputFile=/dev/stdout",
             "-f", kDocumentPath});
        status = RunToEnd(std::move(args), -1, out.get());
    } else {
        // The image converter gets the image on standard input and writes its PDF to standard
        // output.
        status = RunToEnd({ImageConverterPath()}, document_.get(), out.get());
    }
    struct stat st {};
    // A converter that exits with 0 but writes nothing still fails.
    if (status != 0 || fstat(converted_.fd(), &st) != 0 || st.st_size == 0) {
        // The image converter says what is wrong with the image and what to do.
        const std::string said = format == DocFormat::kPostScript ? "" : ConverterError();
        if (!said.empty()) {
            return Fail("The " + std::string(FormatName(format)) + " cannot be printed: " + said);
        }
        return Fail("The " + std::string(FormatName(format)) + " cannot be printed" + Said() +
                    ". Check that the file is complete and print it again.");
    }
    (void)fd;
    // From here on document_ is the converted PDF, so Probe and Start read it in place of the
    // original descriptor.
    document_ = HighDup(converted_.fd());
    return {};
}

MaybeError DocumentRenderer::Probe() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return Fail(std::string("Cannot start the renderer: ") + std::strerror(errno) + ".");
    }
    vlio::Fd in(pipeFds[0]);
    vlio::Fd out(pipeFds[1]);
    std::vector<std::string> args = BaseArgs();
    args.insert(args.end(), {"-dNODISPLAY", "-c", kProbeProgram});
    vlio::Fd errors;
    const pid_t pid = Run(std::move(args), -1, out.get(), errors);
    // The parent's write end is closed right after spawning, so the read loop below sees end of
    // file once the probe exits.
    out.Reset();
    if (pid < 0) {
        return Fail("Cannot start the renderer " + GhostscriptPath() + ".");
    }
    LineReader reader;
    reader.Start(std::move(errors), [this](std::string_view line) { Note(line); });
    std::string text;
    char buf[4096];
    // Reads until end of file; an interrupted read adds nothing and is retried, and any other
    // error ends the loop with what has arrived.
    for (ssize_t n; (n = read(in.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        text.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    // The probe's exit status goes unused; the page lines and the count decide.
    WaitChild(pid);
    reader.Join();
    std::istringstream lines(text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        int number = 0;
        words >> first;
        if (first == "pages") {
            words >> count;
        } else if (first == "page" && (words >> number)) {
            std::optional<PageInfo> page = ParsePage(words);
            if (!page) {
                return Fail("Page " + std::to_string(number) +
                            " of the PDF cannot be read; the job was not printed. Check that the "
                            "file is complete and print it again.");
            }
            pages_.push_back(*page);
        }
    }
    // Every page the probe counted needs a parsed line; no count, a count of zero or a short list
    // all end here.
    if (count == 0 || pages_.size() != count) {
        return Fail("The document is not a PDF that can be read, or holds no pages" + Said() +
                    ". Check that the file is complete and print it again.");
    }
    return {};
}

MaybeError DocumentRenderer::Open(int fd, DocFormat format, const Paper& paper,
                                  const RenderOptions& options) {
    paper_ = &paper;
    options_ = options;
    format_ = format;
    // The watchdog starts before any check, so the wall time covers conversion and probing, and
    // the destructor always has a thread to join.
    watchdog_ = std::thread(&DocumentRenderer::Watch, this);
    // The renderer reads the document by its name in /dev/fd: a file it can seek in.
    struct stat st {};
    // Seeking to 0 both rewinds and proves that the descriptor can seek; a pipe or socket fails
    // here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_SET) != 0) {
        return Fail("The document cannot be read from its start (it is not a file).");
    }
    document_ = HighDup(fd);
    if (format != DocFormat::kPdf) {
        if (MaybeError e = Convert(fd, format)) {
            return e;
        }
    }
    return Probe();
}

MaybeError DocumentRenderer::Start() {
    const Content content = format_ == DocFormat::kPng || format_ == DocFormat::kJpeg
                                ? Content::kImage
                                : Content::kDocument;
    // One scaling for all pages, because auto and auto-fit depend on every page at once.
    const Scaling scaling = DocumentScaling(pages_, *paper_, options_.scaling, content);
    // Builds /VLPlace as one entry per page, numbered from 1, such as "[1 [a b c d e f ] [x0 y0 x1
    // y1]]" for the first page.
    std::string program = "/VLPlace [\n";
    for (size_t i = 0; i < pages_.size(); ++i) {
        const PagePlacement p =
            PlacePage(pages_[i], *paper_, scaling, options_.orientation, content);
        program += '[';
        program += std::to_string(i + 1);
        program += " [";
        for (double v : p.matrix) {
            program += Num(v);
            program += ' ';
        }
        program += "] [" + std::to_string(p.clip[0]) + " " + std::to_string(p.clip[1]) + " " +
                   std::to_string(p.clip[2]) + " " + std::to_string(p.clip[3]) + "]]\n";
    }
    program += "] def\n";
    program += kPlaceProgram;
    std::string error;
    // The program is written to a temporary file and rewound, so the renderer reads it from the
    // start through the "-" argument.
    if (!program_.Create("vlrenderps", false, error) ||
        !vlio::WriteFull(program_.fd(), program.data(), program.size()) ||
        lseek(program_.fd(), 0, SEEK_SET) != 0) {
        return Fail("Cannot make room for the renderer's program: " +
                    (error.empty() ? std::string(std::strerror(errno)) : error) + ".");
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return Fail(std::string("Cannot start the renderer: ") + std::strerror(errno) + ".");
    }
    output_.Reset(pipeFds[0]);
    vlio::Fd out(pipeFds[1]);
    std::vector<std::string> args = BaseArgs();
    // -g sets the page to exactly the printable area and -dFIXEDMEDIA keeps documents from
    // changing it, so every page has the size NextPage checks; -sstdout=%stderr keeps PostScript
    // output off the pixel stream.
    args.insert(
        args.end(),
        {"-sstdout=%stderr", "-dShowAcroForm", "-dTextAlphaBits=1", "-dGraphicsAlphaBits=1",
         options_.gray ? "-sDEVICE=pgmraw" : "-sDEVICE=ppmraw", "-r600",
         "-g" + std::to_string(AreaWidth(*paper_)) + "x" + std::to_string(AreaHeight(*paper_)),
         "-dFIXEDMEDIA", "-sOutputFile=%stdout", "-"});
    vlio::Fd errors;
    // The program's descriptor is duplicated high before it becomes standard input, so setting up
    // the child's low descriptors cannot overwrite it.
    vlio::Fd programFd = HighDup(program_.fd());
    renderer_ = Run(std::move(args), programFd.get(), out.get(), errors);
    if (renderer_ < 0) {
        return Fail("Cannot start the renderer " + GhostscriptPath() + ".");
    }
    rendererMessages_.Start(std::move(errors), [this](std::string_view line) { Note(line); });
    // pnm_ is set only after the renderer started; NextPage returns false while it is empty.
    pnm_.emplace(output_.get());
    return {};
}

bool DocumentRenderer::NextPage(RasterFormat& format) {
    // broken_ is sticky: once the stream has gone wrong, no further page is read, and Finish
    // reports the failure.
    if (broken_ || !pnm_) {
        return false;
    }
    switch (pnm_->NextPage()) {
        case PnmStream::Next::kEnd:
            return false;
        case PnmStream::Next::kBad:
            broken_ = true;
            return false;
        case PnmStream::Next::kPage:
            break;
    }
    // Every page must have the size and number of channels Start asked for; anything else marks
    // the stream broken.
    if (pnm_->width() != AreaWidth(*paper_) || pnm_->height() != AreaHeight(*paper_) ||
        pnm_->channels() != (options_.gray ? 1 : 3)) {
        broken_ = true;
        return false;
    }
    format = RasterFormat{pnm_->width(), pnm_->height(), pnm_->channels(), false, 1};
    // delivered_ counts accepted headers; Finish compares it with the page count and uses it to
    // name the failing page.
    ++delivered_;
    return true;
}

bool DocumentRenderer::ReadLines(uint8_t* lines, int count) {
    // pnm_ is dereferenced unchecked, so this call requires that Start succeeded.
    if (!pnm_->ReadLines(lines, count)) {
        broken_ = true;
        return false;
    }
    return true;
}

MaybeError DocumentRenderer::Finish() {
    int status = 0;
    if (renderer_ > 0) {
        // Closing the read end first makes a renderer that is still writing end on a broken pipe
        // instead of blocking, so WaitChild returns.
        output_.Reset();
        status = WaitChild(renderer_);
        renderer_ = -1;
        rendererMessages_.Join();
    }
    bool cancelled = false;
    bool timedOut = false;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        cancelled = cancelled_;
        // The CPU limit set by Run ends the renderer with SIGXCPU, giving status 128 + SIGXCPU,
        // which is reported like the watchdog's timeout.
        timedOut = timedOut_ || status == 128 + SIGXCPU;
    }
    changed_.notify_all();
    // A cancelled job ends without an error, whatever the renderer's status.
    if (cancelled) {
        return {};
    }
    if (timedOut) {
        // The page named is the one after the last delivered: with 3 pages delivered the message
        // names page 4.
        return Fail("Page " + std::to_string(delivered_ + 1) +
                    " of the document takes longer to draw than this printer allows; the job "
                    "was stopped. Print the document from another program or as an image.");
    }
    if (status != 0 || broken_ || delivered_ != pageCount()) {
        // min keeps the number within the document: if all 5 pages arrived but the status failed,
        // page 5 is named, not 6.
        return Fail("Page " + std::to_string(std::min(delivered_ + 1, pageCount())) +
                    " of the document could not be drawn" + Said() +
                    ". Check that the file is complete and print it again.");
    }
    return {};
}

}  // namespace vldriver
