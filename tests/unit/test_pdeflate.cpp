// The parallel compressor: one gzip member that inflates to the input, whatever the block
// size, the number of workers, the way the input arrives or a stop of the workers midway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jobbuild.h"
#include "jobdecode.h"
#include "pdeflate.h"

namespace {

std::string g_out;
std::vector<std::string> g_errors;

void Collect(const uint8_t* data, size_t n) {
    g_out.append(reinterpret_cast<const char*>(data), n);
}

void CollectError(const char* operation, const char* message) {
    g_errors.push_back(std::string(operation) + ": " + (message ? message : "???"));
}

constexpr size_t kNever = SIZE_MAX;

// Compresses data in pieces of the given size (the last may be shorter); with stopAt, the
// workers stop once that much input went in and the rest is compressed inline.
std::string Compress(const std::string& data, int threads, size_t block, size_t piece,
                     size_t stopAt = kNever) {
    g_out.clear();
    g_errors.clear();
    PdeflateStart({threads, block, -1, 8, Collect, CollectError});
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(piece, data.size() - at);
        PdeflateWrite(data.data() + at, n);
        at += n;
        if (stopAt != kNever && at >= stopAt) {
            PdeflateStopWorkers();
            stopAt = kNever;
        }
    }
    EXPECT_EQ(PdeflateBytesIn(), data.size());
    PdeflateFinish();
    EXPECT_FALSE(PdeflateActive());
    EXPECT_EQ(g_errors, std::vector<std::string>{});
    return g_out;
}

// Random bytes with stretches copied from up to 40 KiB back: matches that reach across block
// ends into the dictionary, and literals.
std::string MixedData(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        const size_t len = 1 + rng() % 600;
        if (s.size() > 1000 && rng() % 3 != 0) {
            const size_t back = 1 + rng() % std::min<size_t>(s.size(), 40000);
            for (size_t k = 0; k < len; ++k) {
                s.push_back(s[s.size() - back]);
            }
        } else {
            for (size_t k = 0; k < len; ++k) {
                s.push_back(static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4));
            }
        }
    }
    s.resize(size);
    return s;
}

struct Case {
    const char* name;
    std::string data;
    size_t block;
    size_t piece;
};

std::vector<Case> Cases() {
    const std::string mixed = MixedData(300000, 1);
    return {
        {"Empty", "", 4096, 1},
        {"SyncWordOnly", "RaS2", 4096, 4},
        {"BlocksSmallerThanTheWindow", mixed, 4096, 1000},
        {"OddBlockAndPieceSizes", mixed, 40001, 333},
        {"ExactMultipleOfTheBlock", mixed.substr(0, 3 * 65536), 65536, 65536},
        {"OneBlockOneByteShort", mixed.substr(0, 65535), 65536, 7000},
        {"LongZeroRuns", std::string(size_t{3} << 20, '\0') + mixed.substr(0, 5000), 262144,
         100000},
        {"FilterBlockSize", MixedData(2500000, 2), size_t{1} << 20, 1024},
    };
}

class PdeflateMember : public ::testing::TestWithParam<Case> {};

TEST_P(PdeflateMember, InflatesToTheInputAndIsTheSameForAnyWorkerCount) {
    const Case& c = GetParam();
    const std::string reference = vltest::GzipMember(c.data);
    std::string first;
    for (int threads : {1, 2, 3, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::string member = Compress(c.data, threads, c.block, c.piece);
        std::string inflated;
        ASSERT_NO_THROW(inflated = vljob::InflateMember(member));
        EXPECT_TRUE(inflated == c.data)
            << "inflated " << inflated.size() << " bytes of " << c.data.size();
        EXPECT_EQ(member.substr(0, 10), reference.substr(0, 10)) << "zlib's own gzip header";
        if (threads == 1) {
            first = member;
        } else {
            EXPECT_TRUE(member == first) << "the blocks do not depend on the workers";
        }
    }
    // Workers stopped halfway (a cancel): the rest is compressed inline into the same bytes.
    EXPECT_TRUE(Compress(c.data, 3, c.block, c.piece, c.data.size() / 2) == first);
}

INSTANTIATE_TEST_SUITE_P(Cases, PdeflateMember, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each block is primed with the input before it: a block that repeats what came just before
// it compresses to almost nothing, as in a single stream.
TEST(Pdeflate, BlocksUseThePrecedingInputAsDictionary) {
    std::mt19937 rng(5);
    std::string unit(20000, '\0');
    for (char& ch : unit) {
        ch = static_cast<char>(rng());
    }
    std::string data;
    for (int i = 0; i < 20; ++i) {
        data += unit;  // 400 000 bytes in 25 blocks of 16 KiB
    }
    const std::string member = Compress(data, 4, 16384, 50000);
    EXPECT_EQ(vljob::InflateMember(member), data);
    // The first copy stays incompressible; every later block is back-references.
    EXPECT_LT(member.size(), unit.size() + 25 * 200);
}

// The input space is handed out in place, and a commit can fill a block exactly.
TEST(Pdeflate, InputSpaceIsTheRestOfTheBlock) {
    g_out.clear();
    PdeflateStart({2, 1000, -1, 8, Collect, CollectError});
    EXPECT_EQ(PdeflateInput().size(), 1000u);
    PdeflateCommit(0);
    auto space = PdeflateInput();
    std::fill(space.begin(), space.begin() + 600, 'x');
    PdeflateCommit(600);
    EXPECT_EQ(PdeflateInput().size(), 400u);
    space = PdeflateInput();
    std::fill(space.begin(), space.end(), 'y');
    PdeflateCommit(space.size());
    EXPECT_EQ(PdeflateInput().size(), 1000u) << "a full block went out, a fresh one is filled";
    EXPECT_EQ(PdeflateBytesIn(), 1000u);
    PdeflateFinish();
    EXPECT_EQ(vljob::InflateMember(g_out), std::string(600, 'x') + std::string(400, 'y'));
}

// An output that fails abandons the member: from the failed write on nothing more is written
// (no block, no trailer), and the input still to come is not compressed for nobody.
int g_writes = 0;
void FailAfterHeader(const uint8_t* /*data*/, size_t /*n*/) {
    if (++g_writes == 2) {
        PdeflateAbandon();  // the first block's write fails, as the filter's output would
    }
}

TEST(Pdeflate, FailedOutputAbandonsTheRest) {
    for (int threads : {0, 1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        g_writes = 0;
        std::mt19937 random(7);
        std::string data(64 * 4096, '\0');
        std::generate(data.begin(), data.end(), [&] { return static_cast<char>(random()); });
        PdeflateStart({threads, 4096, -1, 8, FailAfterHeader, CollectError});
        PdeflateWrite(data.data(), data.size());
        const int writesAfterInput = g_writes;
        PdeflateFinish();
        EXPECT_EQ(writesAfterInput, 2) << "header and the block whose write failed";
        EXPECT_EQ(g_writes, 2) << "nothing after the failure, not even the trailer";
        EXPECT_EQ(PdeflateBytesIn(), data.size());
        EXPECT_FALSE(PdeflateActive());
    }
}

}  // namespace
