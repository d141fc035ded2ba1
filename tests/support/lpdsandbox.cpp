/*
 * Builds the fixtures for tests that run the LPD input filter directly. Model roots,
 * Ghostscript-made documents and raw PNM pages are written to disk. StartLpdFilter forks the
 * filter with the document on standard input and an output descriptor the caller chooses, and
 * WaitLpdFilter collects how it ended. ReadLpdJob decodes the printer job it wrote into per-page
 * sizes, colour, centre level and corner marks. RunLpdFilter chains start, wait and reading back
 * the output and error files, and ProcessesWithEnv scans /proc for processes that still carry a
 * given environment entry.
 */
#include "lpdsandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "jobdecode.h"
#include "pageprobe.h"

extern char** environ;

namespace vltest {
namespace {

namespace fs = std::filesystem;

std::string Num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// One PostScript page: a fill of the given colour and a black square from 10% to 25% of each
// side, measured from the top-left corner.
std::string PsPage(int width, int height, const std::string& color) {
    // PostScript's origin is bottom-left, so the square starts at 75% of the height and is 15%
    // tall. For a height of 400 it covers y 300 to 360, which is 40 to 100 points down from the
    // top, i.e. 10% to 25%.
    return color + " 0 0 " + std::to_string(width) + " " + std::to_string(height) +
           " rectfill 0 setgray " + Num(width * 0.10) + " " + Num(height * 0.75) + " " +
           Num(width * 0.15) + " " + Num(height * 0.15) + " rectfill showpage\n";
}

bool Gs(const std::vector<std::string>& args) {
    // Ghostscript runs quietly, without pausing between pages, exits once its files are done, and
    // has file access restricted by -dSAFER; success means exit status 0 and nothing else.
    std::vector<std::string> all{"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER"};
    all.insert(all.end(), args.begin(), args.end());
    return vltest::Run("/usr/bin/gs", all).status == 0;
}

// Starts from this process's environment and applies changes on top: a value replaces or adds a
// variable, nullopt removes it. Entries without '=' are dropped, and the map leaves one entry per
// name, sorted by name.
std::vector<std::string> EnvOf(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) {
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) {
        out.push_back(name + "=" + value);
    }
    return out;
}

void WriteModelFile(const std::string& dir, const std::string& name, const std::string& text) {
    WriteFile(dir + "/" + name, text);
}

}  // namespace

std::string LpdFilterBin() {
    return BinDir() + "/vellmar-lpdfilter";
}

std::string LpdFilterLink() {
    return BinDir() + "/vellmar-lpdfilter_VLC3500";
}

std::string InstallLpdFilter(const std::string& dir) {
    MakeDirs(dir);
    for (const char* program : {"vellmar-lpdfilter", "rastertovellmar", "vlimagetopdf"}) {
        const std::string to = dir + "/" + program;
        fs::copy_file(BinDir() + "/" + program, to, fs::copy_options::overwrite_existing);
        // Sets 0755 whatever mode the copy got, so a spooler user other than the owner can run
        // each program.
        chmod(to.c_str(), 0755);
    }
    const std::string link = dir + "/vellmar-lpdfilter_VLC3500";
    // The relative target resolves inside dir, next to the copied binary; create_symlink throws if
    // the link already exists, so a dir takes one install.
    fs::create_symlink("vellmar-lpdfilter", link);
    return link;
}

void WriteBundledModel(const std::string& root) {
    const std::string dir = root + "/VLC3500/bin/inf";
    MakeDirs(dir);
    // Copies each entry of the model's source directory flat into bin/inf, overwriting files
    // already there.
    for (const auto& e : fs::directory_iterator(SourceDir() + "/models/VLC3500")) {
        fs::copy_file(e.path(), dir + "/" + e.path().filename().string(),
                      fs::copy_options::overwrite_existing);
    }
}

void WriteSmallModel(const std::string& root) {
    // Starts from the bundled model so the other files are in place, then overwrites the three
    // paper files. At 600 dpi, 36 x 48 points give 300 x 400 pixels (36 / 72 * 600 = 300),
    // matching kSmallA4Width and kSmallA4Height; the imaging area 3 3 33 45 lies 3 points in from
    // each edge of 36 x 48.
    WriteBundledModel(root);
    const std::string dir = root + "/VLC3500/bin/inf";
    WriteModelFile(dir, "paperinfo",
                   "VLC3500 paperinfo 600dpi pixels\nA4: 300 400\nLetter: 350 450\n");
    WriteModelFile(dir, "PaperDimension", "A4: 36 48\nLetter: 42 54\n");
    WriteModelFile(dir, "ImagingArea", "A4: 3 3 33 45\nLetter: 3 3 39 51\n");
}

LpdDocuments MakeDocuments(const std::string& dir, int width, int height, int pages) {
    // Without an executable Ghostscript the caller gets all-empty paths and can skip.
    if (access("/usr/bin/gs", X_OK) != 0) {
        return {};
    }
    MakeDirs(dir);
    // setpagedevice fixes the media size so Ghostscript renders each page at width x height
    // points.
    const std::string size = "<< /PageSize [" + std::to_string(width) + " " +
                             std::to_string(height) + "] >> setpagedevice\n";
    std::string ps = "%!PS-Adobe-3.0\n" + size;
    for (int i = 0; i < pages; ++i) {
        // Even-indexed pages (pages 1, 3, ...) are gray 0.5 and odd ones 0.25, which at 8 bits
        // come to about 128 and 64.
        ps += PsPage(width, height, i % 2 == 0 ? "0.5 setgray" : "0.25 setgray");
    }
    LpdDocuments docs{dir + "/doc.pdf", dir + "/doc.ps", dir + "/doc.png", dir + "/doc.jpg"};
    WriteFile(docs.ps, ps);
    WriteFile(dir + "/colour.ps",
              "%!PS\n" + size + PsPage(width, height, "0.75 0.5 0.25 setrgbcolor"));
    WriteFile(dir + "/gray.ps", "%!PS\n" + size + PsPage(width, height, "0.5 setgray"));
    // The || chain stops at the first failing conversion and returns empty paths. At -r72 one
    // pixel is one point, so the PNG and JPEG are width x height pixels.
    if (!Gs({"-sDEVICE=pdfwrite", "-o", docs.pdf, docs.ps}) ||
        !Gs({"-sDEVICE=png16m", "-r72", "-o", docs.png, dir + "/colour.ps"}) ||
        !Gs({"-sDEVICE=jpeg", "-r72", "-dJPEGQ=95", "-o", docs.jpeg, dir + "/gray.ps"})) {
        return {};
    }
    return docs;
}

std::string PnmPage(int width, int height, uint8_t level, bool gray) {
    const int channels = gray ? 1 : 3;
    std::string page = std::string(gray ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                       std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer division sets the square's edges: for 300 x 400, columns 30 to 74 and rows
            // 40 to 99 are black.
            const bool mark =
                x >= width / 10 && x < width / 4 && y >= height / 10 && y < height / 4;
            // Every channel of a pixel gets the same byte, so a P6 page is neutral gray.
            page.append(static_cast<size_t>(channels), static_cast<char>(mark ? 0 : level));
        }
    }
    return page;
}

pid_t StartLpdFilter(const LpdRun& run, int outFd, const std::string& errPath) {
    // argv[0] defaults to the model's link name while execve below always runs the real binary, so
    // the filter sees the name a spooler would give it.
    std::vector<std::string> argvText{run.argv0.empty() ? LpdFilterLink() : run.argv0};
    argvText.insert(argvText.end(), run.args.begin(), run.args.end());
    // These pointers point into argvText and envText, which live in this frame until execve
    // replaces the child.
    std::vector<char*> argv;
    for (std::string& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envText = EnvOf(run.env);
    std::vector<char*> envp;
    for (std::string& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string program = LpdFilterBin();
    // O_CLOEXEC keeps these descriptors out of the filter; dup2 in the child makes inheritable
    // copies at 0 and 2 only.
    const int in = open(run.document.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || err < 0) {
        throw std::runtime_error("cannot open " + run.document + " or " + errPath);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child starts its own group, named after its pid, before exec, so the filter and
        // everything it starts share one group the test can signal.
        setpgid(0, 0);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(err, 2);
        // As the spoolers start filters: SIGPIPE ignored, nothing blocked.
        signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        // Blocked signals survive fork and exec, so the mask inherited from the test process is
        // cleared here.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // 127 on exec failure, as a shell reports a command it cannot run.
        _exit(127);
    }
    setpgid(pid, pid);  // also from here, so that the group exists before we signal it
    // The parent closes its copies so the files stay open only in the child.
    close(in);
    close(err);
    return pid;
}

RunResult WaitLpdFilter(pid_t pid) {
    RunResult r;
    r.pid = pid;
    int st = 0;
    // Retries only when the wait was interrupted by a signal.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A normal exit fills status; death by a signal fills termSignal and leaves status untouched.
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.termSignal = WTERMSIG(st);
    }
    return r;
}

RunResult RunLpdFilter(const LpdRun& run, const std::string& outputPath) {
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        throw std::runtime_error("cannot create " + outputPath);
    }
    // Standard error goes to a sibling file named outputPath plus ".err".
    const pid_t pid = StartLpdFilter(run, out, outputPath + ".err");
    // The child has its own copy at descriptor 1, so after this close only the filter holds the
    // output open.
    close(out);
    RunResult r = WaitLpdFilter(pid);
    // Both files are read only after the filter has ended, so they are complete.
    r.out = ReadFile(outputPath);
    r.err = ReadFile(outputPath + ".err");
    return r;
}

std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    for (const std::string& name : ListDir("/proc")) {
        // Names that are not numbers, such as "self", give 0 from atoi and are skipped, as is this
        // test process.
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
        if (pid <= 0 || pid == self) {
            continue;
        }
        const std::string env = ReadFile("/proc/" + name + "/environ");
        // Entries are separated by NUL bytes; a zombie has none left.
        size_t at = 0;
        while ((at = env.find(entry, at)) != std::string::npos) {
            const size_t end = at + entry.size();
            // The match must be a whole entry, bounded by NULs or the string's ends: "A=1" is
            // found in "B=2\0A=1" but not in "XA=1" or "A=10".
            if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0')) {
                found.push_back(pid);
                break;
            }
            // After a partial match the search resumes past it; each process is added at most once
            // because of the break.
            at = end;
        }
    }
    return found;
}

std::string LpdPrinted::Pjl(const std::string& key) const {
    // Returns the first pair with this key; pjl keeps the job's order and any duplicate keys.
    for (const auto& [k, v] : pjl) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

LpdPrinted ReadLpdJob(const std::string& data, uint32_t mark) {
    LpdPrinted job;
    vljob::JobReader reader(data);
    // The PJL header is available as soon as the reader is made, before any page is read.
    const vljob::PjlHeader& header = reader.envelope().header;
    job.pjl = header.settings;
    job.jobName = header.jobName;
    job.userName = header.userName;
    while (reader.NextPage()) {
        const vljob::PageHeader& h = reader.header();
        // Probes the page while the reader stands at it, before NextPage moves on.
        const PageProbe probe = ProbePage(reader, mark);
        job.pages.push_back({h.width, h.height, h.IsColor(), probe.center, probe.markTopLeft,
                             probe.markBottomRight});
    }
    return job;
}

}  // namespace vltest
