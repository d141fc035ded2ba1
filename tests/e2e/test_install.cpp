// `cmake --install` of this build into a scratch DESTDIR: what lands where, that everything is
// readable by the spooler's user whatever the installer's umask, that a local build keeps out of
// the distribution's paths, and that the install manifest lists every file and link it made, so
// an uninstall leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "process.h"

namespace vltest {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool Under(const std::string& path, const std::string& dir) {
    return path.starts_with(dir + "/");
}

// One install after the other: each writes build/install_manifest.txt, so they cannot run as
// separate tests side by side.
void CheckInstall(const char* umask) {
    TempDir dest;
    const std::string build = BinDir() + "/..";
    RunOptions opt;
    opt.env["DESTDIR"] = dest.path();
    RunResult r = vltest::Run(
        "/bin/sh",
        {"-c",
         std::string("umask ") + umask + " && exec \"$0\" --install \"$1\" --prefix /usr/local",
         VL_CMAKE_COMMAND, build},
        opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> manifest = Lines(ReadFile(build + "/install_manifest.txt"));
    auto listed = [&](const std::string& path) {
        return std::find(manifest.begin(), manifest.end(), path) != manifest.end();
    };
    const std::string link = "/usr/local/bin/vlprintconf_VLC3500";
    EXPECT_TRUE(listed(link));
    for (const char* entry : {"/usr/local/bin/rastertovellmar", "/usr/local/bin/vlprintconf",
                              "/usr/local/bin/vljobinfo", "/usr/local/share/man/man1/vlprintconf.1",
                              "/usr/local/share/man/man1/vlprintconf_VLC3500.1"}) {
        EXPECT_TRUE(listed(entry)) << entry;
    }
    EXPECT_TRUE(listed(VL_MODEL_ROOT "/VLC3500/bin/inf/vlVLC3500func"));

    char target[64] = {};
    ASSERT_GT(readlink((dest.path() + link).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "vlprintconf") << "the link must stay relative to its directory";

    // The installed PPD runs the CUPS filter under the name it was installed with.
    const auto ppd = std::find_if(manifest.begin(), manifest.end(), [](const std::string& p) {
        return p.ends_with("/ppd/vellmar/VLC3500.ppd");
    });
    ASSERT_NE(ppd, manifest.end());
    const auto filter = std::find_if(manifest.begin(), manifest.end(), [](const std::string& p) {
        return p.ends_with(std::string("/filter/") + VL_CUPS_FILTER_NAME);
    });
    ASSERT_NE(filter, manifest.end()) << "no CUPS filter named " << VL_CUPS_FILTER_NAME;
    EXPECT_NE(ReadFile(dest.path() + *ppd)
                  .find(std::string("*cupsFilter: \"application/vnd.cups-raster 0 ") +
                        VL_CUPS_FILTER_NAME + "\"\n"),
              std::string::npos);

    // A local build shares only CUPS's filter directory with the distribution's install, and
    // there under a name of its own; its PPDs are listed apart from the distribution's.
    if (VL_LOCAL_INSTALL) {
        EXPECT_NE(std::string(VL_CUPS_FILTER_NAME), "rastertovellmar-cups");
        EXPECT_TRUE(Under(*ppd, "/usr/local/share/ppd")) << *ppd;
        for (const std::string& entry : manifest) {
            if (!Under(entry, "/usr/local") && !Under(entry, VL_MODEL_ROOT)) {
                EXPECT_EQ(entry, *filter) << "a local build writes a path outside its own";
            }
        }
    }

    // Directories open to all, files readable by all, programs runnable by all.
    for (const auto& e : fs::recursive_directory_iterator(dest.path())) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        const mode_t mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(mode, 0755u) << e.path();
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_TRUE(mode == 0644u || mode == 0755u) << e.path() << " " << std::oct << mode;
        }
    }

    // Removing what the manifest lists removes everything the install made.
    for (const std::string& entry : manifest) {
        EXPECT_EQ(unlink((dest.path() + entry).c_str()), 0) << entry;
    }
    RunResult find = vltest::Run("/usr/bin/find", {dest.path(), "-not", "-type", "d"});
    EXPECT_EQ(find.out, "") << "installed but not in the manifest";
}

TEST(Install, ManifestListsEverythingAndAllOfItIsReadableWhateverTheUmask) {
    for (const char* umask : {"022", "077"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        CheckInstall(umask);
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace vltest
