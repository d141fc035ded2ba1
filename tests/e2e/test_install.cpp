// `cmake --install` of this build into a scratch DESTDIR: what lands where, and that the
// install manifest lists every file and link it made, so an uninstall leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "process.h"

namespace vltest {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Install, ManifestListsEveryInstalledFileAndTheModelLink) {
    TempDir dest;
    const std::string build = BinDir() + "/..";
    RunOptions opt;
    opt.env["DESTDIR"] = dest.path();
    RunResult r =
        vltest::Run(VL_CMAKE_COMMAND, {"--install", build, "--prefix", "/usr/local"}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> manifest = Lines(ReadFile(build + "/install_manifest.txt"));
    const std::string link = "/usr/local/bin/vlprintconf_VLC3500";
    EXPECT_NE(std::find(manifest.begin(), manifest.end(), link), manifest.end());
    for (const char* entry : {"/usr/local/bin/rastertovellmar", "/usr/local/bin/vlprintconf",
                              "/usr/local/bin/vljobinfo"}) {
        EXPECT_NE(std::find(manifest.begin(), manifest.end(), entry), manifest.end()) << entry;
    }

    char target[64] = {};
    ASSERT_GT(readlink((dest.path() + link).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "vlprintconf") << "the link must stay relative to its directory";

    // Removing what the manifest lists removes everything the install made.
    for (const std::string& entry : manifest) {
        EXPECT_EQ(unlink((dest.path() + entry).c_str()), 0) << entry;
    }
    RunResult find = vltest::Run("/usr/bin/find", {dest.path(), "-not", "-type", "d"});
    EXPECT_EQ(find.out, "") << "installed but not in the manifest";
}

}  // namespace
}  // namespace vltest
