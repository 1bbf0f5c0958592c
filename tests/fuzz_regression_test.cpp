// Replays the fuzz regression corpus through the fuzz target bodies with whatever compiler
// builds the tests: every file that once crashed, hung or exhausted memory (tests/data), every
// representative input (fuzz/corpus), and the seeds the fuzzers start from. A fault comes back
// as a crash of this program or, in the sanitizer build, as a sanitizer report. Besides
// surviving, a file that fails to load must leave the cache empty.
#include "../fuzz/alloc_tracker.h"
#include "../fuzz/fuzz_support.h"
#include "../fuzz/fuzz_targets.h"
#include "../fuzz/seed_scene.h"

#include <caf/CafCache.h>
#include <caf/CafUtils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct CorpusFile {
    std::string name;  ///< directory and file name, for test names and messages
    Bytes bytes;
};

void addDirectory(const std::string& label, const std::string& directory,
                  std::vector<CorpusFile>& files)
{
    for (const std::string& name : CafFuzz::listDirectory(directory)) {
        files.push_back({label + "/" + name, {}});
        CafFuzz::readFile(directory + "/" + name, files.back().bytes);
    }
}

// The seeds are written by the library itself, so they follow its writers as they change.
void addSeeds(std::vector<CorpusFile>& files)
{
    CafFuzz::ScratchFile scratch("regression_seed");
    auto add = [&](const char* name, bool written) {
        Bytes bytes;
        if (written && CafFuzz::readFile(scratch.path(), bytes))
            files.push_back({name, bytes});
    };
    add("seeds/caftest", caftest(scratch.path()) == 0);
    add("seeds/scene_uniform",
        CafFuzz::writeSeedScene(scratch.path(), CafFuzz::SeedSampling::Uniform));
    add("seeds/scene_nonuniform",
        CafFuzz::writeSeedScene(scratch.path(), CafFuzz::SeedSampling::NonUniform));
    add("seeds/scene_appended",
        CafFuzz::writeSeedScene(scratch.path(), CafFuzz::SeedSampling::Uniform, 2));
}

const std::vector<CorpusFile>& corpus()
{
    static const std::vector<CorpusFile> files = [] {
        std::vector<CorpusFile> all;
        addDirectory("data", CAF_TEST_SOURCE_DIR "/data", all);
        addDirectory("corpus", CAF_TEST_SOURCE_DIR "/../fuzz/corpus", all);
        addSeeds(all);
        return all;
    }();
    return files;
}

TEST(FuzzRegression, CorpusAndSeedsAreThere)
{
    const std::vector<CorpusFile>& files = corpus();
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const CorpusFile& f) { return f.name.rfind("seeds/", 0) == 0; }),
              4)
        << "the library no longer writes every seed";
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const CorpusFile& f) {
        return f.name.rfind("data/", 0) == 0;
    })) << "tests/data holds no regression files";
    for (const CorpusFile& file : files)
        EXPECT_FALSE(file.bytes.empty()) << file.name << " is empty or unreadable";
}

TEST(FuzzRegression, SeedsLoad)
{
    // A seed that does not load would leave the fuzzers exploring only the loader's errors.
    for (const CorpusFile& file : corpus()) {
        if (file.name.rfind("seeds/", 0) != 0)
            continue;
        CafFuzz::ScratchFile scratch("regression_load");
        ASSERT_TRUE(scratch.write(file.bytes.data(), file.bytes.size()));
        Caf::CafRoMemCache cache;
        CafFuzz::QuietStreams quiet;
        EXPECT_TRUE(cache.load(scratch.path(), true)) << file.name;
        EXPECT_GT(cache.meta.objects.size(), 0u) << file.name;
    }
}

TEST(FuzzRegression, FailedLoadsLeaveTheCacheEmpty)
{
    // Without a single failing file the checks below would never run.
    int failed = 0;
    for (const CorpusFile& file : corpus()) {
        CafFuzz::ScratchFile scratch("regression_check");
        ASSERT_TRUE(scratch.write(file.bytes.data(), file.bytes.size()));
        Caf::CafRoMemCache cache;
        CafFuzz::QuietStreams quiet;
        if (cache.load(scratch.path(), true))
            continue;
        ++failed;
        EXPECT_EQ(cache.meta.numSamples, 0) << file.name;
        EXPECT_TRUE(cache.meta.objects.empty()) << file.name;
        EXPECT_TRUE(cache.jumpTable.empty()) << file.name;
        EXPECT_TRUE(cache.timeTable.empty()) << file.name;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace

namespace CafFuzz {
// Names the target in test output instead of dumping its bytes.
void PrintTo(const Target& target, std::ostream* os)
{
    *os << target.name;
}
}  // namespace CafFuzz

namespace {

// A crash or hang that comes back shows as this program dying (or a sanitizer report in the
// sanitizer build), after the line naming the file; memory held beyond the budget fails here.
class ReplayTest : public testing::TestWithParam<CafFuzz::Target> {};

// The targets' own checks (a failed load leaves the cache empty, a saved file loads again)
// become test failures here instead of aborting the program.
void recordBrokenInvariant(const char* what, const char* path)
{
    ADD_FAILURE() << what << " (" << path << ")";
}

TEST_P(ReplayTest, EveryFileRunsCleanlyWithinTheMemoryBudget)
{
    const CafFuzz::Target target = GetParam();
    CafFuzz::setInvariantHandler(recordBrokenInvariant);
    // The chunk target holds each tree and its deep copy at once, twice what a reader needs.
    const long long trees = std::string(target.name) == "chunks" ? 2 : 1;
    for (const CorpusFile& file : corpus()) {
        std::fprintf(stderr, "replaying %s through %s\n", file.name.c_str(), target.name);
        SCOPED_TRACE(file.name);
        const long long peak =
            CafFuzz::peakBytesDuring([&] { target.run(file.bytes.data(), file.bytes.size()); });
        EXPECT_LT(peak, trees * CafFuzz::budgetFor(file.bytes.size()))
            << file.name << " (" << file.bytes.size() << " bytes)";
    }
    CafFuzz::setInvariantHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplayTest, testing::ValuesIn(CafFuzz::kTargets),
                         [](const testing::TestParamInfo<CafFuzz::Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
