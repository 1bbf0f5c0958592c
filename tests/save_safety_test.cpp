// Recording a scene safely: memory that stays flat while recording, saves that never report
// success for a file that does not load back, and files that survive a saver killed at any
// moment, a second saver and a reader running beside an append.
#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafRwMemCache.h>

#include <gtest/gtest.h>

#include "internal_file_safety.h"
#include "temp_files.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace Caf;

namespace {

using CafTest::TempDir;

// The positions every test stores for an object at a time: easy to check after a reload.
std::vector<float> positionsFor(float time, int object)
{
    return {time, static_cast<float>(object), time * 0.5f + static_cast<float>(object)};
}

void recordFrame(CafRwMemCache& cache, float time, int objects)
{
    for (int k = 0; k < objects; ++k) {
        CafGroupChunk* group = cache.allocSample(time, k);
        ASSERT_NE(group, nullptr);
        auto leaf = std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint, kDimension3d);
        leaf->data = positionsFor(time, k);
        group->addChild(std::move(leaf));
    }
}

std::vector<float> positionsAt(CafRoMemCache& cache, int sample, int object)
{
    bool fromSample = false;
    const auto* leaf = dynamic_cast<const CafLeafChunk<float>*>(
        cache.getObjectData(sample, object, kIdPOSI, &fromSample));
    return leaf ? leaf->data : std::vector<float>{};
}

// Every sample of the file holds what recordFrame stored at its time; the count of samples.
int checkedSampleCount(CafRoMemCache& cache, int objects)
{
    const int count = static_cast<int>(cache.meta.numSamples);
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < objects; ++k) {
            if (positionsAt(cache, i, k) != positionsFor(cache.getSampleTime(i), k))
                return -1;
        }
    }
    return count;
}

// Test access to which samples the cache holds in memory.
class ProbedCache : public CafRwMemCache {
public:
    std::set<int> held() const
    {
        std::set<int> indices;
        for (size_t i = 0; i < m_samples.size(); ++i) {
            if (m_samples[i])
                indices.insert(static_cast<int>(i));
        }
        return indices;
    }
};

// ---------------------------------------------------------------------------------------------
// Bounded memory
// ---------------------------------------------------------------------------------------------

TEST(SaveSafetyMemory, SavedSamplesAreDroppedAndReadBack)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    ProbedCache cache;
    cache.setDurableSaves(false);
    cache.setMaxSavedSamples(2);
    for (int frame = 1; frame <= 9; ++frame) {
        recordFrame(cache, static_cast<float>(frame), 2);
        if (frame % 3 == 0) {
            ASSERT_TRUE(frame == 3 ? cache.saveAs(path.c_str(), nullptr, nullptr)
                                   : cache.save(nullptr, nullptr));
        }
    }
    recordFrame(cache, 10.0f, 2);
    // The two newest saved samples and the unsaved one stay.
    EXPECT_EQ(cache.held(), (std::set<int>{7, 8, 9}));
    // Unsaved samples are never dropped, saved ones on request.
    cache.deleteSample(9);
    cache.deleteSample(7);
    EXPECT_EQ(cache.held(), (std::set<int>{8, 9}));
    // Reading a dropped sample back keeps the bound.
    EXPECT_EQ(positionsAt(cache, 0, 1), positionsFor(1.0f, 1));
    EXPECT_EQ(positionsAt(cache, 4, 0), positionsFor(5.0f, 0));
    EXPECT_EQ(cache.held(), (std::set<int>{0, 4, 9}));
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_EQ(checkedSampleCount(cache, 2), 10);

    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    EXPECT_EQ(checkedSampleCount(reader, 2), 10);
}

TEST(SaveSafetyMemory, EditedStoredSamplesStayInMemoryUntilSaved)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    {
        CafRwMemCache cache;
        for (int frame = 1; frame <= 4; ++frame)
            recordFrame(cache, static_cast<float>(frame), 1);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    ProbedCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    cache.setMaxSavedSamples(1);
    // The group handed out replaces what the file holds for the object at that time.
    recordFrame(cache, 2.0f, 1);
    CafGroupChunk* edited = cache.allocSample(2.0f, 0);
    ASSERT_NE(edited, nullptr);
    edited->addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("MARK"), std::vector<int>{7}));
    ASSERT_NE(cache.getSample(0, 0), nullptr);
    ASSERT_NE(cache.getSample(2, 0), nullptr);
    cache.deleteSample(1);
    EXPECT_EQ(cache.held(), (std::set<int>{0, 1, 2}));
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_EQ(cache.held(), (std::set<int>{3}));

    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    EXPECT_NE(reader.getSample(1, 0, makeChunkId("MARK"), nullptr), nullptr);
    EXPECT_EQ(checkedSampleCount(reader, 1), 4);
}

// ---------------------------------------------------------------------------------------------
// No false success
// ---------------------------------------------------------------------------------------------

struct TimeCase {
    const char* name;
    std::vector<float> times;
    float shiftTo;  // NaN: no shift
};

class SaveSafetyTimes : public ::testing::TestWithParam<TimeCase> {};

// Whatever the times, a save either fails or writes a file that loads back with the same times.
TEST_P(SaveSafetyTimes, SavedTimesLoadBack)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    CafRwMemCache cache;
    cache.setDurableSaves(false);
    for (float time : GetParam().times)
        recordFrame(cache, time, 1);
    if (!std::isnan(GetParam().shiftTo))
        cache.shiftFirstTimeTo(GetParam().shiftTo);
    // Once by a full rewrite, once more by an append in place.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "rewrite" : "append");
        if (round == 1)
            recordFrame(cache, cache.meta.lastTime + 1e6f, 1);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
        CafRoMemCache reader;
        ASSERT_TRUE(reader.load(path.c_str(), true));
        ASSERT_EQ(reader.meta.numSamples, cache.meta.numSamples);
        for (int i = 0; i < static_cast<int>(cache.meta.numSamples); ++i) {
            EXPECT_EQ(reader.getSampleTime(i), cache.getSampleTime(i)) << i;
            EXPECT_EQ(positionsAt(reader, i, 0), positionsAt(cache, i, 0)) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveSafetyTimes,
    ::testing::Values(TimeCase{"ShiftFarOut", {1, 2, 3}, 2e7f},
                      TimeCase{"ShiftFarBelowZero", {1, 2, 3}, -3e7f},
                      TimeCase{"ThirdsOfAFrame", {0, 1.0f / 3, 2.0f / 3, 1}, NAN},
                      TimeCase{"HugeTimes", {1e30f, 2e30f, 3e30f}, NAN},
                      TimeCase{"TinySpacing", {1.0f, 1.0000001f, 1.0000002f}, NAN},
                      TimeCase{"UnevenThenShifted", {1, 2, 4, 8}, 1e9f},
                      TimeCase{"OneSample", {5}, 3e38f}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

// A cache that does not keep its file open, whose file is cut short behind its back, cannot
// read its stored samples back: the save fails instead of storing them empty.
TEST(SaveSafetyNoFalseSuccess, LostStoredSamplesFailTheSave)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "file removed" : "file cut short");
        {
            CafRwMemCache cache;
            for (int frame = 1; frame <= 3; ++frame)
                recordFrame(cache, static_cast<float>(frame), 1);
            ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
        }
        CafRwMemCache cache;
        ASSERT_TRUE(cache.load(path.c_str(), false));
        const std::string other = dir.file("other.caf");
        if (removed) {
            ASSERT_EQ(rename(path.c_str(), other.c_str()), 0);
        } else {
            ASSERT_EQ(truncate(path.c_str(), cache.jumpTable[1]), 0);
        }
        recordFrame(cache, 0.5f, 1);  // an insertion: the save must rewrite
        bool saved = true;
        EXPECT_FALSE(cache.saveAs(dir.file("copy.caf").c_str(), &saved, nullptr));
        EXPECT_FALSE(saved);
        EXPECT_EQ(access(dir.file("copy.caf").c_str(), F_OK), -1);
        if (removed) {
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Crash safety
// ---------------------------------------------------------------------------------------------

// Runs `body` in a child process and returns its exit status (-1 if it did not exit).
template <typename Body>
int inChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct CrashCase {
    const char* name;
    std::vector<float> stored;
    std::vector<float> added;
    int reserve;
};

class SaveSafetyCrash : public ::testing::TestWithParam<CrashCase> {};

// The save is stopped after each of its writes in turn, as a kill would stop it. The next
// load finds every sample of the stored file and either all or none of the new ones.
TEST_P(SaveSafetyCrash, StoppedAfterEachWrite)
{
#ifndef CAF_TEST_HOOKS
    GTEST_SKIP() << "built without crash points";
#else
    const CrashCase& c = GetParam();
    const int objects = 2;
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    {
        CafRwMemCache cache;
        cache.setReserveCount(c.reserve);
        for (float time : c.stored)
            recordFrame(cache, time, objects);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    const int before = static_cast<int>(c.stored.size());
    const int after = before + static_cast<int>(c.added.size());
    int crashes = 0;
    for (int point = 1;; ++point) {
        SCOPED_TRACE("crash point " + std::to_string(point));
        const int status = inChild([&] {
            CafRwMemCache cache;
            if (!cache.load(path.c_str(), true))
                _exit(2);
            cache.setReserveCount(c.reserve);
            for (float time : c.added)
                recordFrame(cache, time, objects);
            internal::setCrashPointForTesting(point);
            _exit(cache.save(nullptr, nullptr) ? 0 : 3);
        });
        ASSERT_TRUE(status == 0 || status == internal::kCrashExitCode) << status;
        // A read-only load first: it must not see a half-written state as a valid one.
        {
            CafRoMemCache reader;
            if (reader.load(path.c_str(), true)) {
                const int count = checkedSampleCount(reader, objects);
                EXPECT_TRUE(count == before || count == after) << count;
            }
        }
        CafRwMemCache cache;
        ASSERT_TRUE(cache.load(path.c_str(), true));
        const int count = checkedSampleCount(cache, objects);
        if (status == 0) {
            EXPECT_EQ(count, after);
            EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));
            break;
        }
        ++crashes;
        EXPECT_TRUE(count == before || count == after) << count;
        // Back to the stored file for the next point; the save also removes what the killed
        // one left behind.
        if (count == after) {
            cache.truncate(c.stored.back());
            ASSERT_TRUE(cache.save(nullptr, nullptr));
        } else {
            cache.setName(0, "renamed");
            cache.setName(0, "");
            ASSERT_TRUE(cache.save(nullptr, nullptr));
        }
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));
    }
    EXPECT_GE(crashes, 5);
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveSafetyCrash,
                         ::testing::Values(CrashCase{"Uniform", {1, 2, 3}, {4, 5}, 0},
                                           CrashCase{"NonUniform", {1, 2, 4}, {7, 8}, 0},
                                           CrashCase{"NewStream", {1, 2, 3}, {4, 5, 6}, 1},
                                           CrashCase{"Rewrite", {1, 2, 3}, {2.5f}, 0}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             return info.param.name;
                         });

// A recorder that saves after every frame, killed at a random moment, again and again on the
// same file. Each run loses at most the frame it was saving. The number of runs comes from
// CAF_KILL_TEST_RUNS (environment, else the build's setting).
TEST(SaveSafetyKill, RecorderKilledAtRandomMomentsLosesNothingSaved)
{
    int runs = CAF_KILL_TEST_RUNS;
    if (const char* env = std::getenv("CAF_KILL_TEST_RUNS"))
        runs = std::atoi(env);
    const int objects = 3;
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    std::mt19937 random(12345);
    int committed = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipeEnds[0]);
            CafRwMemCache cache;
            cache.setMaxSavedSamples(1);
            if (access(path.c_str(), F_OK) == 0 && !cache.load(path.c_str(), true))
                _exit(2);
            for (;;) {
                const float time = static_cast<float>(cache.meta.numSamples + 1);
                recordFrame(cache, time, objects);
                if (!(cache.meta.numSamples == 1 ? cache.saveAs(path.c_str(), nullptr, nullptr)
                                                 : cache.save(nullptr, nullptr)))
                    _exit(3);
                const int count = static_cast<int>(cache.meta.numSamples);
                if (write(pipeEnds[1], &count, sizeof count) != sizeof count)
                    _exit(4);
            }
        }
        close(pipeEnds[1]);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the recorder stopped by itself: " << status;
        int count = 0;
        while (read(pipeEnds[0], &count, sizeof count) == sizeof count)
            committed = count;
        close(pipeEnds[0]);
        if (committed == 0)
            continue;
        CafRwMemCache cache;
        ASSERT_TRUE(cache.load(path.c_str(), true));
        const int found = checkedSampleCount(cache, objects);
        ASSERT_TRUE(found == committed || found == committed + 1)
            << "committed " << committed << ", found " << found;
        committed = found;
    }
}

// ---------------------------------------------------------------------------------------------
// Two processes
// ---------------------------------------------------------------------------------------------

// Two recorders on one file, each loading what is there, adding a frame and saving. The lock
// keeps their saves apart, so the file always loads and holds consistent frames.
TEST(SaveSafetyTwoProcesses, SaversTakeTurns)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    {
        CafRwMemCache cache;
        recordFrame(cache, 1.0f, 2);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    const int framesEach = 15;
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < framesEach; ++i) {
                // A save appends the frame in place when the file is still the one loaded,
                // and rewrites it from memory otherwise.
                // Durable saves keep each save open long enough for the other to collide.
                CafRwMemCache cache;
                if (!cache.load(path.c_str(), true))
                    _exit(2);
                recordFrame(cache, cache.meta.lastTime + 1.0f, 2);
                if (!cache.save(nullptr, nullptr))
                    _exit(3);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    const int count = checkedSampleCount(reader, 2);
    // Frames saved between another's load and save are overwritten by that save's rewrite,
    // but the file always loads and holds consistent frames.
    EXPECT_GE(count, 2);
    EXPECT_LE(count, 2 * framesEach + 1);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));
}

// A reader loading again and again while another process appends: every load gives an old or
// a new state with the right values, or fails cleanly; never wrong values.
TEST(SaveSafetyTwoProcesses, ReaderBesideAnAppender)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    const int frames = 120;
    {
        CafRwMemCache cache;
        recordFrame(cache, 1.0f, 2);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    const pid_t pid = fork();
    if (pid == 0) {
        CafRwMemCache cache;
        cache.setDurableSaves(false);
        cache.setMaxSavedSamples(1);
        if (!cache.load(path.c_str(), true))
            _exit(2);
        for (int frame = 2; frame <= frames; ++frame) {
            recordFrame(cache, static_cast<float>(frame), 2);
            if (!cache.save(nullptr, nullptr))
                _exit(3);
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int loads = 0;
    int last = 1;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        CafRoMemCache reader;
        if (!reader.load(path.c_str(), true))
            continue;
        ++loads;
        const int count = checkedSampleCount(reader, 2);
        ASSERT_GE(count, last) << "a load found wrong values or lost samples";
        last = count;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(loads, 0);
    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    EXPECT_EQ(checkedSampleCount(reader, 2), frames);
}

}  // namespace
