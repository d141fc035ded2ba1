/*
 * Builds a private cupsd that holds this driver. The constructor copies the filters, the PPD, the
 * model files and CUPS's mime, banner and charset data into the directory. It then queues
 * cups-files.conf lines that point cupsd and the filter at those copies, so it must finish before
 * the inherited Start. After Start, tests add a queue with AddQueue, give it files with Submit and
 * poll the result with WaitForJob; ListModels retries lpinfo until the model appears.
 */
#include "drivercups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "process.h"

namespace vltest {
namespace {

namespace fs = std::filesystem;

// fs::copy_file and fs::permissions throw on failure, and the constructor lets that propagate.
void CopyProgram(const std::string& from, const std::string& to, fs::perms mode) {
    fs::remove(to);  // never write through a link into the system's files
    fs::copy_file(from, to);
    fs::permissions(to, mode);
}

}  // namespace

DriverCups::DriverCups() {
    // out holds the file: devices, prog holds the print filter, root is the model root, and
    // data/model/vellmar holds the PPD that lpinfo and lpadmin look for.
    for (const char* d : {"out", "prog", "root/VLC3500/bin/inf", "data/model/vellmar"}) {
        fs::create_directories(dir() + "/" + d);
    }
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    const auto data = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read;
    // Under the name the build's PPD gives it, in place of an installed copy.
    CopyProgram(BinDir() + "/rastertovellmar-cups", dir() + "/bin/filter/" + VL_CUPS_FILTER_NAME,
                exec);
    // VELLMAR_FILTER, set below, names this copy.
    CopyProgram(FilterBin(), dir() + "/prog/rastertovellmar", exec);
    // The parts of CUPS's data that printing needs, and the PPD where an installed driver puts
    // it, for lpinfo -m and lpadmin -m.
    for (const char* d : {"mime", "banners", "charsets"}) {
        // A recursive copy; it throws when a source directory does not exist.
        fs::copy(fs::path("/usr/share/cups") / d, dir() + "/data/" + d,
                 fs::copy_options::recursive);
    }
    CopyProgram(BinDir() + "/../ppd/VLC3500.ppd", dir() + "/data/model/vellmar/VLC3500.ppd", data);
    // Copies each entry of the source model directory into the root's inf directory, which
    // VELLMAR_ROOT points at.
    for (const auto& e : fs::directory_iterator(SourceDir() + "/models/VLC3500")) {
        CopyProgram(e.path(), dir() + "/root/VLC3500/bin/inf/" + e.path().filename().string(),
                    data);
    }
    // Start writes these lines into cups-files.conf. FileDevice Yes lets AddQueue's file: URIs
    // through.
    AddFilesConf("FileDevice Yes\nDataDir " + dir() + "/data\nSetEnv VELLMAR_ROOT " + dir() +
                 "/root\nSetEnv VELLMAR_FILTER " + dir() + "/prog/rastertovellmar\n");
}

bool DriverCups::AddQueue(const std::string& queue, const std::vector<std::string>& options,
                          std::string& error) const {
    std::vector<std::string> args{
        "-p", queue, "-E", "-v", "file://" + device(queue), "-P", BinDir() + "/../ppd/VLC3500.ppd"};
    for (const std::string& o : options) {
        // Each option becomes its own "-o" pair.
        args.insert(args.end(), {"-o", o});
    }
    const RunResult added = Client("/usr/sbin/lpadmin", args);
    // Receives lpadmin's stderr even when it succeeds.
    error = added.err;
    return added.status == 0;
}

std::string DriverCups::ListModels() const {
    std::string models;
    // Tries up to 10 times, the first at once and the rest 500 ms apart, about 4.5 s in all. If
    // the model never appears, it returns the last output with stderr.
    for (int i = 0; i < 10 && models.find("vellmar/VLC3500.ppd") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 0 : 500));
        const RunResult listed = Client("/usr/sbin/lpinfo", {"-m"});
        models = listed.out + listed.err;
    }
    return models;
}

int DriverCups::Submit(const std::string& queue, const std::vector<std::string>& lpArgs,
                       const std::string& file) const {
    std::vector<std::string> args{"-d", queue};
    args.insert(args.end(), lpArgs.begin(), lpArgs.end());
    args.push_back(file);
    const RunResult lp = Client("/usr/bin/lp", args);
    EXPECT_EQ(lp.status, 0) << lp.err;
    std::smatch m;
    // Takes the digits after "<queue>-" in lp's output, so "vellmar-12" gives 12. The queue name
    // is used as a regex pattern.
    if (!std::regex_search(lp.out, m, std::regex(queue + "-([0-9]+)"))) {
        ADD_FAILURE() << "no job id in: " << lp.out;
        return -1;
    }
    return std::stoi(m[1]);
}

ipp_jstate_t DriverCups::WaitForJob(const std::string& queue, int id) const {
    // Points libcups' default connection, which is process-wide, at this cupsd's socket.
    cupsSetServer(socket().c_str());
    ipp_jstate_t state = IPP_JSTATE_PENDING;
    // Up to four minutes: sanitizer builds render and compress A4 pages slowly.
    for (int i = 0; i < 2400 && state < IPP_JSTATE_CANCELED && state != IPP_JSTATE_STOPPED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cups_job_t* jobs = nullptr;
        // CUPS_WHICHJOBS_ALL includes finished jobs. A job that is never listed leaves the state
        // pending.
        const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
        for (int j = 0; j < n; ++j) {
            if (jobs[j].id == id) {
                state = jobs[j].state;
            }
        }
        cupsFreeJobs(n, jobs);
    }
    return state;
}

}  // namespace vltest
