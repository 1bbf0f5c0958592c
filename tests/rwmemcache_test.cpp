// Recording, editing and saving through the read-write cache, checked by reading the files back
// with the read-only cache and by looking at the bytes and inodes of what was written.
#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>
#include <caf/CafRwMemCache.h>

#include <gtest/gtest.h>

#include "temp_files.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Caf;

namespace {

using CafTest::TempDir;

std::vector<char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text)
{
    writeFile(path, std::vector<char>(text.begin(), text.end()));
}

ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The bytes a chunk writes: two chunks are equal bit for bit when these are.
std::vector<char> chunkBytes(const CafChunk& chunk)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    std::vector<char> bytes;
    if (!stream)
        return bytes;
    {
        CafFile file;
        file.fp.reset(stream);
        if (!chunk.write(file))
            bytes.push_back('!');
        file.close();
    }
    bytes.insert(bytes.end(), data, data + size);
    std::free(data);
    return bytes;
}

// Animated data of one object at one time: positions and one animated attribute value, both
// derived from the time and the object so that a sample read from the wrong place shows.
void fillObject(CafGroupChunk* sobj, float time, int object)
{
    sobj->addChild(std::make_unique<CafLeafChunk<float>>(
        kIdPOSI, kCompoundPoint, kDimension3d,
        std::vector<float>{time, static_cast<float>(object), time * 0.5f + 0.125f}));
    auto values = std::make_unique<CafGroupChunk>(kIdATRS);
    values->addChild(
        std::make_unique<CafLeafChunk<double>>(kIdATTR, std::vector<double>{time * 3.0 + object}));
    sobj->addChild(std::move(values));
}

// Names, attribute descriptors and metadata a host would set, so that saving has them to keep.
// Both strings are set: only then can the file be appended to in place.
void describeObjects(CafRwMemCache& cache, int objectCount)
{
    cache.meta.application = "recorder";
    cache.meta.sourceFile = "scene.src";
    for (int k = 0; k < objectCount; ++k) {
        cache.setName(k, ("|root|ns:shape" + std::to_string(k)).c_str());
        auto datr = std::make_unique<CafDATRChunk>();
        datr->addAttr(true, "visibility", "double", kTypeDouble, kCompoundNone, kDimensionScalar);
        datr->addStaticAttribute<float>("mass", {1.5f + k}, "float", kCompoundNone,
                                        kDimensionScalar);
        cache.meta.objects[k]->datr = std::move(datr);
    }
}

void record(CafRwMemCache& cache, const std::vector<float>& times, int objectCount)
{
    for (float time : times) {
        for (int k = 0; k < objectCount; ++k) {
            CafGroupChunk* sobj = cache.allocSample(time, k);
            ASSERT_NE(sobj, nullptr) << "time " << time << " object " << k;
            fillObject(sobj, time, k);
        }
    }
}

std::vector<float> sampleTimes(const CafCache& cache)
{
    std::vector<float> times;
    for (long long i = 0; i < cache.meta.numSamples; ++i)
        times.push_back(cache.getSampleTime(static_cast<int>(i)));
    return times;
}

// Positions of the object at a sample as the cache holds them; empty when it has none.
std::vector<float> positionsAt(CafRoMemCache& cache, int sample, int object)
{
    auto* positions =
        dynamic_cast<CafLeafChunk<float>*>(cache.getSample(sample, object, kIdPOSI, nullptr));
    return positions ? positions->data : std::vector<float>();
}

// Everything the written file must give back: metadata, every object descriptor and every
// object sample, compared as written bytes.
void expectSameContent(CafRwMemCache& written, const std::string& path)
{
    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    EXPECT_EQ(reader.meta.numSamples, written.meta.numSamples);
    EXPECT_EQ(reader.meta.firstTime, written.meta.firstTime);
    EXPECT_EQ(reader.meta.lastTime, written.meta.lastTime);
    EXPECT_EQ(reader.meta.rate, written.meta.rate);
    EXPECT_EQ(reader.timeTable, written.timeTable);
    EXPECT_EQ(reader.meta.application, written.meta.application);
    EXPECT_EQ(reader.meta.sourceFile, written.meta.sourceFile);
    ASSERT_EQ(reader.meta.objects.size(), written.meta.objects.size());
    for (size_t k = 0; k < reader.meta.objects.size(); ++k)
        EXPECT_EQ(chunkBytes(*reader.meta.objects[k]), chunkBytes(*written.meta.objects[k]))
            << "object " << k;
    for (int i = 0; i < static_cast<int>(reader.meta.numSamples); ++i) {
        for (int k = 0; k < static_cast<int>(reader.meta.objects.size()); ++k) {
            CafGroupChunk* stored = reader.getSample(i, k);
            CafGroupChunk* recorded = written.getSample(i, k);
            ASSERT_NE(stored, nullptr) << "sample " << i << " object " << k;
            if (recorded) {
                EXPECT_EQ(chunkBytes(*stored), chunkBytes(*recorded))
                    << "sample " << i << " object " << k;
            } else {
                EXPECT_TRUE(stored->children.empty()) << "sample " << i << " object " << k;
            }
        }
    }
}

// The top-level chunks of a file and, for each sample stream, the chunks before its first
// SAMP: enough to see where tables and their reserved room lie.
struct ChunkAt {
    long long offset;
    CafHeader header;
};

struct FileLayout {
    std::vector<ChunkAt> topLevel;
    std::vector<std::vector<ChunkAt>> streamTables;
};

FileLayout parseLayout(const std::vector<char>& bytes)
{
    FileLayout layout;
    const long long size = static_cast<long long>(bytes.size());
    auto headerAt = [&](long long offset) {
        CafHeader header;
        std::memcpy(&header, bytes.data() + offset, sizeof header);
        return header;
    };
    for (long long offset = 0; offset + 16 <= size;) {
        const CafHeader header = headerAt(offset);
        layout.topLevel.push_back({offset, header});
        if (header.id == kIdSAMS) {
            std::vector<ChunkAt> tables;
            for (long long inner = offset + 16; inner + 16 <= size;) {
                const CafHeader child = headerAt(inner);
                if (child.id == kIdSAMP)
                    break;
                tables.push_back({inner, child});
                inner += 16 + child.length;
            }
            layout.streamTables.push_back(tables);
        }
        if (header.length < 0)
            break;
        offset += 16 + header.length;
    }
    return layout;
}

int countChunks(const std::vector<ChunkAt>& chunks, unsigned int id)
{
    int count = 0;
    for (const ChunkAt& chunk : chunks)
        count += chunk.header.id == id ? 1 : 0;
    return count;
}

const ChunkAt* findChunkIn(const std::vector<ChunkAt>& chunks, unsigned int id, int skip = 0)
{
    for (const ChunkAt& chunk : chunks) {
        if (chunk.header.id == id && skip-- == 0)
            return &chunk;
    }
    return nullptr;
}

// Overwrites the length field of the chunk header at `headerOffset`.
void setLength(std::vector<char>& bytes, long long headerOffset, long long length)
{
    std::memcpy(bytes.data() + headerOffset + 8, &length, sizeof length);
}

// Runs `body` in a child process whose files may not grow beyond `limit` bytes (a full disk,
// as far as the writer can tell); returns the child's exit status, or -1 if it did not exit.
int runWithFileSizeLimit(rlim_t limit, const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Recording and the time line
// ---------------------------------------------------------------------------------------------

TEST(RwMemCacheRecording, EvenSpacingStaysUniformUntilASampleBreaksIt)
{
    CafRwMemCache cache;
    record(cache, {1, 2, 3, 4, 5}, 1);
    EXPECT_EQ(cache.meta.numSamples, 5);
    EXPECT_EQ(cache.meta.rate, 1.0f);
    EXPECT_TRUE(cache.timeTable.empty());
    EXPECT_EQ(cache.meta.firstTime, 1.0f);
    EXPECT_EQ(cache.meta.lastTime, 5.0f);
    EXPECT_TRUE(cache.isModified());

    record(cache, {7}, 1);
    EXPECT_EQ(cache.meta.rate, 0.0f);
    EXPECT_EQ(cache.timeTable, (std::vector<float>{1, 2, 3, 4, 5, 7}));
    EXPECT_EQ(cache.meta.lastTime, 7.0f);
    EXPECT_EQ(positionsAt(cache, 5, 0), (std::vector<float>{7, 0, 3.625f}));
}

TEST(RwMemCacheRecording, ObjectsRecordedAtOneTimeShareOneSample)
{
    // 1.1 and 3.3 give a rate whose computed second sample time misses 3.3 by a rounding step;
    // the second object at 3.3 must still land in the last sample.
    CafRwMemCache cache;
    record(cache, {1.1f, 3.3f}, 3);
    EXPECT_EQ(cache.meta.numSamples, 2);
    ASSERT_EQ(cache.meta.objects.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(positionsAt(cache, 1, k),
                  (std::vector<float>{3.3f, float(k), 3.3f * 0.5f + 0.125f}));
    }
}

TEST(RwMemCacheRecording, NegativeObjectIndexOrNonFiniteTimeGivesNothing)
{
    CafRwMemCache cache;
    EXPECT_EQ(cache.allocSample(1.0f, -1), nullptr);
    EXPECT_EQ(cache.allocSample(NAN, 0), nullptr);
    EXPECT_EQ(cache.allocSample(INFINITY, 0), nullptr);
    EXPECT_EQ(cache.meta.numSamples, 0);
    EXPECT_TRUE(cache.meta.objects.empty());
    EXPECT_FALSE(cache.isModified());
}

TEST(RwMemCacheRecording, ReallocatingAnExistingSampleReturnsItsGroup)
{
    CafRwMemCache cache;
    record(cache, {1, 2, 3}, 1);
    CafGroupChunk* again = cache.allocSample(2.0f, 0);
    EXPECT_EQ(again, cache.getSample(1, 0));
    EXPECT_EQ(cache.meta.numSamples, 3);
    EXPECT_EQ(again->children.size(), 2u);

    // A new object at an existing time gets a fresh group in that sample, and placeholder
    // objects with empty names fill the gap.
    CafGroupChunk* fresh = cache.allocSample(2.0f, 2);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->children.empty());
    EXPECT_EQ(cache.meta.numSamples, 3);
    ASSERT_EQ(cache.meta.objects.size(), 3u);
    EXPECT_EQ(cache.meta.objects[1]->name, "");
    EXPECT_EQ(cache.getSample(1, 2), fresh);
}

struct InsertCase {
    const char* name;
    std::vector<float> recorded;
    float inserted;
    int insertedIndex;
    float expectedRate;  // 0: non-uniform
    std::vector<float> expectedTimes;  // every sample's time afterwards
};

class RwMemCacheInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(RwMemCacheInsert, PlacesTheNewSampleAndKeepsTheOthers)
{
    const InsertCase& c = GetParam();
    CafRwMemCache cache;
    record(cache, c.recorded, 1);
    CafGroupChunk* inserted = cache.allocSample(c.inserted, 0);
    ASSERT_NE(inserted, nullptr);
    fillObject(inserted, c.inserted, 0);

    EXPECT_EQ(cache.meta.rate, c.expectedRate);
    EXPECT_EQ(sampleTimes(cache), c.expectedTimes);
    EXPECT_EQ(cache.meta.firstTime, c.expectedTimes.front());
    EXPECT_EQ(cache.meta.lastTime, c.expectedTimes.back());
    EXPECT_EQ(cache.getSample(c.insertedIndex, 0), inserted);
    // Every sample still holds the data recorded for its own time.
    for (int i = 0; i < static_cast<int>(c.expectedTimes.size()); ++i)
        EXPECT_EQ(positionsAt(cache, i, 0).at(0), c.expectedTimes[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RwMemCacheInsert,
    ::testing::Values(
        InsertCase{"Between", {1, 2, 3}, 2.5f, 2, 0.0f, {1, 2, 2.5f, 3}},
        InsertCase{"BeforeFirstExtendingTheSpacing", {2, 3, 4}, 1.0f, 0, 1.0f, {1, 2, 3, 4}},
        InsertCase{"BeforeFirstOffTheSpacing", {2, 3, 4}, 0.5f, 0, 0.0f, {0.5f, 2, 3, 4}},
        InsertCase{"BetweenInNonUniform", {1, 2, 4}, 3.0f, 2, 0.0f, {1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<InsertCase>& info) { return info.param.name; });

TEST(RwMemCacheTimeLine, ConversionsBetweenUniformAndNonUniform)
{
    CafRwMemCache cache;
    record(cache, {0, 2, 4}, 1);
    ASSERT_EQ(cache.meta.rate, 0.5f);
    cache.convertToNonUniformSampling();
    EXPECT_EQ(cache.meta.rate, 0.0f);
    EXPECT_EQ(cache.timeTable, (std::vector<float>{0, 2, 4}));
    EXPECT_TRUE(cache.convertToUniformSampling());
    EXPECT_EQ(cache.meta.rate, 0.5f);
    EXPECT_TRUE(cache.timeTable.empty());

    record(cache, {5}, 1);
    EXPECT_FALSE(cache.convertToUniformSampling());
    EXPECT_EQ(cache.timeTable, (std::vector<float>{0, 2, 4, 5}));
}

TEST(RwMemCacheTimeLine, NonUniformTableEndsExactlyAtTheLastTime)
{
    // The computed time of the last sample misses 3.3 by a rounding step; the table written
    // for the file must still end at the recorded last time, or the file would not load.
    CafRwMemCache cache;
    record(cache, {1.1f, 3.3f}, 1);
    ASSERT_NE(cache.meta.rate, 0.0f);
    fillObject(cache.allocSample(2.0f, 0), 2.0f, 0);
    ASSERT_EQ(cache.meta.rate, 0.0f);
    EXPECT_EQ(cache.timeTable, (std::vector<float>{1.1f, 2.0f, 3.3f}));

    TempDir dir;
    const std::string path = dir.file("a.caf");
    ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    expectSameContent(cache, path);
}

TEST(RwMemCacheTimeLine, TruncateKeepsSamplesUpToTheFirstAtOrAfterTheTime)
{
    CafRwMemCache cache;
    record(cache, {0, 1, 2, 3, 4, 5}, 1);
    cache.truncate(2.5f);
    EXPECT_EQ(cache.meta.numSamples, 4);
    EXPECT_EQ(cache.meta.lastTime, 3.0f);
    EXPECT_EQ(positionsAt(cache, 3, 0).at(0), 3.0f);
    EXPECT_EQ(cache.getSample(4, 0), nullptr);

    cache.truncate(7.0f);  // not before the last time: nothing
    EXPECT_EQ(cache.meta.numSamples, 4);

    record(cache, {1.5f}, 1);  // non-uniform now
    cache.truncate(1.0f);
    EXPECT_EQ(cache.timeTable, (std::vector<float>{0, 1}));

    cache.truncate(-1.0f);  // before the first sample: everything goes
    EXPECT_EQ(cache.meta.numSamples, 0);
    EXPECT_TRUE(cache.meta.objects.empty());
}

TEST(RwMemCacheTimeLine, ShiftFirstTimeMovesEverySample)
{
    CafRwMemCache uniform;
    record(uniform, {1, 2, 3}, 1);
    uniform.shiftFirstTimeTo(0.0f);
    EXPECT_EQ(sampleTimes(uniform), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(uniform.meta.lastTime, 2.0f);

    CafRwMemCache nonUniform;
    record(nonUniform, {1, 2, 4}, 1);
    nonUniform.shiftFirstTimeTo(0.0f);
    EXPECT_EQ(nonUniform.timeTable, (std::vector<float>{0, 1, 3}));
    EXPECT_EQ(nonUniform.meta.firstTime, 0.0f);
    EXPECT_EQ(nonUniform.meta.lastTime, 3.0f);
}

TEST(RwMemCacheNames, NamesAndAttributesChangeAndMarkTheCacheModified)
{
    CafRwMemCache cache;
    cache.setName(2, "|a|b");
    ASSERT_EQ(cache.meta.objects.size(), 3u);
    EXPECT_EQ(cache.meta.objects[2]->name, "|a|b");
    EXPECT_TRUE(cache.isModified());

    describeObjects(cache, 1);
    EXPECT_TRUE(cache.setAttrName(0, 1, "weight"));
    EXPECT_TRUE(cache.setAttrType(0, 0, "bool"));
    EXPECT_EQ(cache.meta.objects[0]->datr->getAttrName(1), "weight");
    EXPECT_EQ(cache.meta.objects[0]->datr->getAttrType(0), "bool");

    EXPECT_FALSE(cache.setAttrName(0, 2, "x")) << "attribute index out of range";
    EXPECT_FALSE(cache.setAttrName(0, -1, "x"));
    EXPECT_FALSE(cache.setAttrName(1, 0, "x")) << "object without attribute descriptor";
    EXPECT_FALSE(cache.setAttrType(3, 0, "x")) << "unknown object";
}

// ---------------------------------------------------------------------------------------------
// Saving and reading back
// ---------------------------------------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    std::vector<float> recorded;
    std::vector<float> insertedAfterwards;
    bool writtenUniform;
};

class RwMemCacheRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RwMemCacheRoundTrip, ReadOnlyCacheGivesBackEverythingRecorded)
{
    const RoundTripCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    CafRwMemCache cache;
    record(cache, c.recorded, 2);
    describeObjects(cache, 2);
    record(cache, c.insertedAfterwards, 2);
    bool saved = false;
    bool deleted = true;
    ASSERT_TRUE(cache.saveAs(path.c_str(), &saved, &deleted));
    EXPECT_TRUE(saved);
    EXPECT_FALSE(deleted);
    EXPECT_FALSE(cache.isModified());
    EXPECT_EQ(cache.meta.rate != 0.0f, c.writtenUniform);
    expectSameContent(cache, path);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RwMemCacheRoundTrip,
    ::testing::Values(RoundTripCase{"Uniform", {1, 2, 3, 4}, {}, true},
                      RoundTripCase{"NonUniform", {1, 2, 4, 7}, {}, false},
                      RoundTripCase{"EvenlySpacedNonUniform", {0, 2, 4}, {1, 3}, true},
                      RoundTripCase{"OneSample", {5}, {}, true}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST(RwMemCacheSave, EvenlySpacedNonUniformIsWrittenWithoutTimeTables)
{
    TempDir dir;
    const std::string path = dir.file("even.caf");
    CafRwMemCache cache;
    record(cache, {0, 2, 4}, 1);
    record(cache, {1, 3}, 1);
    ASSERT_EQ(cache.meta.rate, 0.0f);
    ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    const FileLayout layout = parseLayout(readFile(path));
    ASSERT_EQ(layout.streamTables.size(), 1u);
    EXPECT_EQ(countChunks(layout.streamTables[0], kIdTIMS), 0);
    EXPECT_EQ(countChunks(layout.streamTables[0], kIdJSAM), 1);
}

TEST(RwMemCacheSave, SaveWithNothingModifiedWritesNothing)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    {
        CafRwMemCache cache;
        record(cache, {1, 2}, 1);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    const std::vector<char> before = readFile(path);
    const ino_t inode = inodeOf(path);
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    EXPECT_FALSE(cache.isModified());
    bool saved = true;
    bool deleted = true;
    EXPECT_TRUE(cache.save(&saved, &deleted));
    EXPECT_FALSE(saved);
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(readFile(path) == before) << "the file changed";
    EXPECT_EQ(inodeOf(path), inode);
}

TEST(RwMemCacheSave, CacheWithoutObjectsDeletesTheFile)
{
    TempDir dir;
    const std::string path = dir.file("gone.caf");
    writeFile(path, "old content");
    CafRwMemCache empty;
    bool saved = true;
    bool deleted = false;
    EXPECT_TRUE(empty.saveAs(path.c_str(), &saved, &deleted));
    EXPECT_FALSE(saved);
    EXPECT_TRUE(deleted);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // Nothing there: true, nothing reported.
    EXPECT_TRUE(empty.saveAs(path.c_str(), &saved, &deleted));
    EXPECT_FALSE(saved);
    EXPECT_FALSE(deleted);
}

TEST(RwMemCacheSave, DeleteCacheThenSaveDeletesAModifiedCachesFile)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    {
        CafRwMemCache cache;
        record(cache, {1, 2}, 1);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    CafRwMemCache unmodified;
    ASSERT_TRUE(unmodified.load(path.c_str(), true));
    unmodified.deleteCache();
    EXPECT_TRUE(unmodified.meta.objects.empty());
    bool deleted = true;
    EXPECT_TRUE(unmodified.save(nullptr, &deleted));
    EXPECT_FALSE(deleted) << "an unmodified cache does not delete its file";
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    CafRwMemCache modified;
    ASSERT_TRUE(modified.load(path.c_str(), true));
    modified.setName(0, "renamed");
    modified.deleteCache();
    EXPECT_TRUE(modified.save(nullptr, &deleted));
    EXPECT_TRUE(deleted);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(RwMemCacheSave, CacheWithoutSamplesWritesItsDescription)
{
    TempDir dir;
    const std::string path = dir.file("empty.caf");
    CafRwMemCache cache;
    cache.setName(0, "|only");
    ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    EXPECT_EQ(reader.meta.numSamples, 0);
    ASSERT_EQ(reader.meta.objects.size(), 1u);
    EXPECT_EQ(reader.meta.objects[0]->name, "|only");
}

TEST(RwMemCacheSave, RewriteKeepsPermissionsAndWritesThroughSymbolicLinks)
{
    TempDir dir;
    const std::string path = dir.file("cache.caf");
    const std::string link = dir.file("link.caf");
    CafRwMemCache cache;
    record(cache, {1, 2}, 1);
    ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // Only a privileged process can hand a file to another owner; tests normally run as one.
    const bool privileged = geteuid() == 0;
    if (privileged) {
        ASSERT_EQ(chown(path.c_str(), 1234, 4321), 0);
    }
    ASSERT_EQ(symlink("cache.caf", link.c_str()), 0);

    record(cache, {4}, 1);
    ASSERT_TRUE(cache.saveAs(link.c_str(), nullptr, nullptr));
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (privileged) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 4321u);
    }
    expectSameContent(cache, path);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf", "link.caf"}));
}

TEST(RwMemCacheSave, LongFileNamesCanBeReplaced)
{
    TempDir dir;
    const std::string path = dir.file(std::string(250, 'n'));
    CafRwMemCache cache;
    record(cache, {1, 2}, 1);
    ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    record(cache, {3}, 1);  // no application name: the save is a full rewrite
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    expectSameContent(cache, path);
    EXPECT_EQ(dir.entries().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Appending in place
// ---------------------------------------------------------------------------------------------

class RwMemCacheAppend : public ::testing::Test {
protected:
    // A saved file of three samples of one object, with `reserve` entries of room.
    void SetUp() override
    {
        path = dir.file("cache.caf");
        CafRwMemCache cache;
        record(cache, {1, 2, 3}, 1);
        describeObjects(cache, 1);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
        original = readFile(path);
        inode = inodeOf(path);
    }

    TempDir dir;
    std::string path;
    std::vector<char> original;
    ino_t inode = 0;
};

TEST_F(RwMemCacheAppend, NewLastSampleGrowsTheFileByItsSampleOnly)
{
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    const std::vector<long long> storedOffsets = cache.jumpTable;
    fillObject(cache.allocSample(4.0f, 0), 4.0f, 0);
    bool saved = false;
    ASSERT_TRUE(cache.save(&saved, nullptr));
    EXPECT_TRUE(saved);
    EXPECT_FALSE(cache.isModified());

    const std::vector<char> grown = readFile(path);
    EXPECT_EQ(inodeOf(path), inode) << "written in place, not replaced";
    // The new SAMP: its header, the JOBJ table of one entry, one SOBJ holding the two chunks.
    const long long sampleBytes = 16 + (16 + 8) + 16 + (16 + 12) + (16 + 16 + 8);
    EXPECT_EQ(static_cast<long long>(grown.size()),
              static_cast<long long>(original.size()) + sampleBytes);
    ASSERT_EQ(cache.jumpTable.size(), 4u);
    EXPECT_EQ(std::vector<long long>(cache.jumpTable.begin(), cache.jumpTable.begin() + 3),
              storedOffsets);
    EXPECT_EQ(cache.jumpTable[3], static_cast<long long>(original.size()));
    // Everything from the first stored SAMP to the old end of file is untouched.
    EXPECT_TRUE(std::equal(original.begin() + storedOffsets[0], original.end(),
                           grown.begin() + storedOffsets[0]));

    const FileLayout before = parseLayout(original);
    const FileLayout after = parseLayout(grown);
    ASSERT_EQ(after.streamTables.size(), 1u);
    const ChunkAt* jumpsBefore = findChunkIn(before.streamTables[0], kIdJSAM);
    const ChunkAt* jumpsAfter = findChunkIn(after.streamTables[0], kIdJSAM);
    const ChunkAt* roomBefore = findChunkIn(before.streamTables[0], kIdFREE);
    const ChunkAt* roomAfter = findChunkIn(after.streamTables[0], kIdFREE);
    ASSERT_TRUE(jumpsBefore && jumpsAfter && roomBefore && roomAfter);
    EXPECT_EQ(jumpsAfter->header.length, jumpsBefore->header.length + 8);
    EXPECT_EQ(roomAfter->header.length, roomBefore->header.length - 8);
    EXPECT_EQ(roomAfter->offset + roomAfter->header.length,
              roomBefore->offset + roomBefore->header.length);

    expectSameContent(cache, path);
}

TEST_F(RwMemCacheAppend, UsedUpRoomStartsANewStreamAtTheEnd)
{
    // The first save reserved max(2 * 3, 100) = 100 entries: 100 more samples fit exactly.
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    std::vector<float> times;
    for (int i = 4; i <= 103; ++i)
        times.push_back(static_cast<float>(i));
    record(cache, times, 1);
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_EQ(inodeOf(path), inode);
    FileLayout layout = parseLayout(readFile(path));
    ASSERT_EQ(layout.streamTables.size(), 1u);
    const ChunkAt* room = findChunkIn(layout.streamTables[0], kIdFREE);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->header.length, 0);

    const long long endOfFirstStream = static_cast<long long>(readFile(path).size());
    record(cache, {104}, 1);
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_EQ(inodeOf(path), inode);
    layout = parseLayout(readFile(path));
    ASSERT_EQ(countChunks(layout.topLevel, kIdSAMS), 2);
    EXPECT_EQ(findChunkIn(layout.topLevel, kIdSAMS, 1)->offset, endOfFirstStream);
    // The new stream reserves max(2 * 104, 100) entries behind its jump table.
    EXPECT_EQ(cache.jumpTable.back(), endOfFirstStream + 16 + (16 + 8) + (16 + 8 * 208));
    expectSameContent(cache, path);

    // Room left only in the second stream: a metadata chunk of the host's own, which the
    // length test does not count, must not spill over the first stream's header.
    cache.meta.addChild(
        std::make_unique<CafLeafChunk<int>>(makeChunkId("XTRA"), std::vector<int>{1, 2, 3}));
    record(cache, {105}, 1);
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_NE(inodeOf(path), inode);
    expectSameContent(cache, path);
}

TEST_F(RwMemCacheAppend, NonUniformFileAppendsItsTimesInPlace)
{
    {
        CafRwMemCache cache;
        ASSERT_TRUE(cache.load(path.c_str(), true));
        record(cache, {5}, 1);  // breaks the spacing: the whole file is rewritten
        ASSERT_TRUE(cache.save(nullptr, nullptr));
    }
    inode = inodeOf(path);
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    ASSERT_EQ(cache.meta.rate, 0.0f);
    record(cache, {8}, 1);
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_EQ(inodeOf(path), inode);
    EXPECT_EQ(cache.timeTable, (std::vector<float>{1, 2, 3, 5, 8}));
    expectSameContent(cache, path);
}

TEST_F(RwMemCacheAppend, TablesNotLaidOutForAppendingTakeANewStream)
{
    {
        CafRwMemCache cache;
        ASSERT_TRUE(cache.load(path.c_str(), true));
        record(cache, {5}, 1);  // breaks the spacing: rewritten with a time table and its room
        ASSERT_TRUE(cache.save(nullptr, nullptr));
    }
    // The time table's room split in two FREE chunks of the same total size: the file loads as
    // before, but its time table cannot grow in place (its own FREE holds nothing).
    std::vector<char> bytes = readFile(path);
    const FileLayout layout = parseLayout(bytes);
    const ChunkAt* room = findChunkIn(layout.streamTables[0], kIdFREE);
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(findChunkIn(layout.streamTables[0], kIdTIMS)->offset +
                  findChunkIn(layout.streamTables[0], kIdTIMS)->header.length + 16,
              room->offset);
    CafHeader second = room->header;
    second.length = room->header.length - 16;
    setLength(bytes, room->offset, 0);
    std::memcpy(bytes.data() + room->offset + 16, &second, sizeof second);
    writeFile(path, bytes);
    inode = inodeOf(path);
    const long long size = static_cast<long long>(bytes.size());

    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    record(cache, {8}, 1);
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    // The check before saving reads the tables as the append would, so it chooses a new stream
    // behind the old one instead of an append that would fail.
    EXPECT_EQ(inodeOf(path), inode);
    const FileLayout after = parseLayout(readFile(path));
    ASSERT_EQ(countChunks(after.topLevel, kIdSAMS), 2);
    EXPECT_EQ(findChunkIn(after.topLevel, kIdSAMS, 1)->offset, size);
    EXPECT_EQ(cache.timeTable, (std::vector<float>{1, 2, 3, 5, 8}));
    expectSameContent(cache, path);
}

struct EditCase {
    const char* name;
    std::function<void(CafRwMemCache&)> edit;
    bool inPlace;
};

class RwMemCacheAppendRules : public RwMemCacheAppend,
                              public ::testing::WithParamInterface<EditCase> {};

TEST_P(RwMemCacheAppendRules, EditsDecideBetweenAppendAndRewrite)
{
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    GetParam().edit(cache);
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_EQ(inodeOf(path) == inode, GetParam().inPlace);
    expectSameContent(cache, path);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RwMemCacheAppendRules,
    ::testing::Values(
        EditCase{"NewLastSample", [](CafRwMemCache& c) { record(c, {4}, 1); }, true},
        EditCase{"SameLengthRename",
                 [](CafRwMemCache& c) {
                     c.setName(0, "|root|ns:shapeX");
                     record(c, {4}, 1);
                 },
                 true},
        EditCase{"UniformShiftThenNewSample",
                 [](CafRwMemCache& c) {
                     c.shiftFirstTimeTo(0.0f);
                     record(c, {3}, 1);
                 },
                 true},
        EditCase{"LongerName",
                 [](CafRwMemCache& c) {
                     c.setName(0, "a much longer name than before");
                     record(c, {4}, 1);
                 },
                 false},
        EditCase{"InsertBetween", [](CafRwMemCache& c) { record(c, {2.5f}, 1); }, false},
        EditCase{"TruncateThenNewSample",
                 [](CafRwMemCache& c) {
                     c.truncate(1.5f);
                     record(c, {5}, 1);
                 },
                 false},
        EditCase{"StoredSampleEditedThenNewSample",
                 [](CafRwMemCache& c) {
                     fillObject(c.allocSample(2.0f, 0), 20.0f, 0);
                     record(c, {4}, 1);
                 },
                 false},
        EditCase{"NonUniformShiftThenNewSample",
                 [](CafRwMemCache& c) {
                     record(c, {5}, 1);
                     c.shiftFirstTimeTo(0.0f);
                     record(c, {9}, 1);
                 },
                 false},
        EditCase{"NewObject", [](CafRwMemCache& c) { record(c, {4}, 2); }, false},
        // A chunk of the host's own in the metadata is not counted by its length test, but it
        // is written: the metadata no longer fits its old place.
        EditCase{"ExtraMetadataChunk",
                 [](CafRwMemCache& c) {
                     c.meta.addChild(std::make_unique<CafLeafChunk<int>>(
                         makeChunkId("XTRA"), std::vector<int>{1, 2, 3}));
                     record(c, {4}, 1);
                 },
                 false}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// A recorder saving after every frame: every object gets its group at the new time, and
// names the host leaves empty are simply not written. Each save appends in place.
TEST(RwMemCacheAppendRule, RecorderOfManyObjectsAppendsInPlace)
{
    struct Case {
        const char* application;
        const char* sourceFile;
        int objects;
    };
    for (const Case c : {Case{"", "scene.src", 1}, Case{"host", "", 3}, Case{"", "", 2}}) {
        SCOPED_TRACE(std::string("objects ") + std::to_string(c.objects) + " application '" +
                     c.application + "' source '" + c.sourceFile + "'");
        TempDir dir;
        const std::string path = dir.file("cache.caf");
        CafRwMemCache cache;
        cache.meta.application = c.application;
        cache.meta.sourceFile = c.sourceFile;
        record(cache, {1, 2}, c.objects);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
        for (float time : {3.0f, 4.0f, 5.0f}) {
            const ino_t inode = inodeOf(path);
            const long long before = static_cast<long long>(readFile(path).size());
            record(cache, {time}, c.objects);
            bool saved = false;
            ASSERT_TRUE(cache.save(&saved, nullptr));
            EXPECT_TRUE(saved);
            EXPECT_EQ(inodeOf(path), inode) << "time " << time;
            EXPECT_EQ(cache.jumpTable.at(static_cast<size_t>(time) - 1), before)
                << "the new sample starts at the old end of the file";
            expectSameContent(cache, path);
        }
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));
    }
}

// The stored file changed behind the cache's back between load and save: the in-place append
// must notice it cleanly (no hang, no huge allocation) and the save rewrites the file.
struct DamageCase {
    const char* name;
    std::function<void(std::vector<char>&, const FileLayout&)> damage;
};

class RwMemCacheDamagedFile : public RwMemCacheAppend,
                              public ::testing::WithParamInterface<DamageCase> {};

TEST_P(RwMemCacheDamagedFile, AppendGivesWayToARewrite)
{
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    record(cache, {4}, 1);
    std::vector<char> bytes = original;
    GetParam().damage(bytes, parseLayout(original));
    writeFile(path, bytes);
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_NE(inodeOf(path), inode);
    expectSameContent(cache, path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RwMemCacheDamagedFile,
    ::testing::Values(DamageCase{"StreamLengthZero",
                                 [](std::vector<char>& bytes, const FileLayout& layout) {
                                     setLength(bytes, findChunkIn(layout.topLevel, kIdSAMS)->offset,
                                               0);
                                 }},
                      DamageCase{"JumpTableShortened",
                                 [](std::vector<char>& bytes, const FileLayout& layout) {
                                     const ChunkAt* jumps =
                                         findChunkIn(layout.streamTables[0], kIdJSAM);
                                     setLength(bytes, jumps->offset, jumps->header.length - 8);
                                 }},
                      DamageCase{"MetadataGrown",
                                 [](std::vector<char>& bytes, const FileLayout& layout) {
                                     const ChunkAt* meta = findChunkIn(layout.topLevel, kIdMETA);
                                     setLength(bytes, meta->offset, meta->header.length + 1);
                                 }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A file that lost its last sample (its jump entry names a place behind the end of the file)
// still loads, with that sample missing. Appending behind the end would hand the stale entry
// the new sample's bytes, and a rewrite would have to store the lost sample empty: the save
// fails and leaves the file as it was.
TEST_F(RwMemCacheAppend, EntryBehindTheEndFailsTheSave)
{
    std::vector<char> bytes = original;
    const FileLayout layout = parseLayout(original);
    const ChunkAt* jumps = findChunkIn(layout.streamTables[0], kIdJSAM);
    ASSERT_NE(jumps, nullptr);
    const long long behindTheEnd = static_cast<long long>(original.size()) + 28;
    std::memcpy(bytes.data() + jumps->offset + 16 + 2 * 8, &behindTheEnd, sizeof behindTheEnd);

    for (const bool keepOpen : {true, false}) {
        SCOPED_TRACE(keepOpen ? "file kept open" : "file reopened per read");
        writeFile(path, bytes);
        CafRwMemCache cache;
        ASSERT_TRUE(cache.load(path.c_str(), keepOpen));
        record(cache, {4}, 1);
        bool saved = true;
        EXPECT_FALSE(cache.save(&saved, nullptr));
        EXPECT_FALSE(saved);
        EXPECT_TRUE(cache.isModified());
        EXPECT_EQ(readFile(path), bytes);
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));
    }
}

TEST_F(RwMemCacheAppend, TruncatedSamplesDoNotComeBackInLaterOnes)
{
    // Two objects at 1..3; after truncating to two samples, a new third sample recorded for
    // object 0 only must not pick up object 1's old third sample from the file.
    {
        CafRwMemCache cache;
        record(cache, {1, 2, 3}, 2);
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    cache.truncate(1.5f);
    ASSERT_EQ(cache.meta.numSamples, 2);
    fillObject(cache.allocSample(4.0f, 0), 4.0f, 0);
    ASSERT_TRUE(cache.save(nullptr, nullptr));

    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    EXPECT_EQ(sampleTimes(reader), (std::vector<float>{1, 2, 4}));
    EXPECT_EQ(positionsAt(reader, 2, 0).at(0), 4.0f);
    ASSERT_NE(reader.getSample(2, 1), nullptr);
    EXPECT_TRUE(reader.getSample(2, 1)->children.empty());
    EXPECT_EQ(positionsAt(reader, 1, 1).at(0), 2.0f);
}

TEST_F(RwMemCacheAppend, InsertionBeforeAnUnreadableSampleFailsTheSave)
{
    // Sample 1's object group is damaged on disk and cannot be read. After a sample is inserted
    // in front, the later samples move up by one; the damaged one must not be filled from the
    // file place of its new index, which holds the next sample, nor be written empty: the save
    // fails and the file stays as it was.
    std::vector<char> bytes = original;
    {
        CafRoMemCache reader;
        ASSERT_TRUE(reader.load(path.c_str(), true));
        const long long objectHeader = reader.jumpTable[1] + 16 + (16 + 8);
        std::memcpy(bytes.data() + objectHeader, "XOBJ", 4);
    }
    writeFile(path, bytes);
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    fillObject(cache.allocSample(0.5f, 0), 0.5f, 0);
    EXPECT_TRUE(positionsAt(cache, 2, 0).empty());
    EXPECT_EQ(positionsAt(cache, 3, 0).at(0), 3.0f);
    EXPECT_FALSE(cache.save(nullptr, nullptr));
    EXPECT_EQ(readFile(path), bytes);
}

// ---------------------------------------------------------------------------------------------
// Failed saves leave the previous file alone
// ---------------------------------------------------------------------------------------------

TEST(RwMemCacheFailedSave, UnreachableTargetsFailWithoutLeavingFiles)
{
    TempDir dir;
    writeFile(dir.file("plain"), "not a directory");
    CafRwMemCache cache;
    record(cache, {1, 2}, 1);
    const std::string targets[] = {dir.file("missing/cache.caf"), dir.file("plain/cache.caf"),
                                   dir.path()};
    for (const std::string& target : targets) {
        bool saved = true;
        EXPECT_FALSE(cache.saveAs(target.c_str(), &saved, nullptr)) << target;
        EXPECT_FALSE(saved) << target;
    }
    EXPECT_FALSE(cache.saveAs("", nullptr, nullptr));
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"plain"}));
    // The cache kept everything: the save can be repeated elsewhere.
    EXPECT_TRUE(cache.isModified());
    const std::string good = dir.file("good.caf");
    ASSERT_TRUE(cache.saveAs(good.c_str(), nullptr, nullptr));
    expectSameContent(cache, good);
}

TEST(RwMemCacheFailedSave, ReadOnlyFileIsNotReplaced)
{
    // The directory would allow replacing the file, but the file itself may not be written.
    // Privileged processes write anyway, so the save runs as an unprivileged user when needed.
    TempDir dir;
    const std::string path = dir.file("locked.caf");
    writeFile(path, "previous content");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    CafRwMemCache cache;
    record(cache, {1, 2}, 1);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        _exit(cache.saveAs(path.c_str(), nullptr, nullptr) ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<char> content = readFile(path);
    EXPECT_EQ(std::string(content.begin(), content.end()), "previous content");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"locked.caf"}));
}

TEST_F(RwMemCacheAppend, RewriteRunningOutOfSpaceKeepsThePreviousFile)
{
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    record(cache, {2.5f}, 1);  // an insertion: the save must rewrite the whole file
    const rlim_t limit = original.size() / 2;
    const int status = runWithFileSizeLimit(limit, [&] {
        bool saved = true;
        const bool ok = cache.save(&saved, nullptr);
        return ok || saved ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "the save must report the failed write";
    EXPECT_TRUE(readFile(path) == original) << "the previous file changed";
    EXPECT_EQ(inodeOf(path), inode);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));

    // Without the limit the same save goes through.
    ASSERT_TRUE(cache.save(nullptr, nullptr));
    expectSameContent(cache, path);
}

TEST_F(RwMemCacheAppend, AppendRunningOutOfSpaceIsRolledBack)
{
    CafRwMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    record(cache, {4}, 1);
    // Room for a few bytes more: the metadata and tables are rewritten in place before the new
    // sample fails to fit, and the full rewrite tried next cannot fit either.
    const rlim_t limit = original.size() + 20;
    const int status = runWithFileSizeLimit(limit, [&] {
        bool saved = true;
        const bool ok = cache.save(&saved, nullptr);
        return ok || saved ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(readFile(path) == original) << "the previous file changed";
    EXPECT_EQ(inodeOf(path), inode);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"cache.caf"}));

    ASSERT_TRUE(cache.save(nullptr, nullptr));
    EXPECT_EQ(inodeOf(path), inode);
    expectSameContent(cache, path);
}

// The whole workflow of a host: record, save, reopen, extend, save in place, read back.
TEST(RwMemCacheWorkflow, RecordSaveReopenExtendSaveRead)
{
    TempDir dir;
    const std::string path = dir.file("shot.caf");
    {
        CafRwMemCache recorder;
        describeObjects(recorder, 3);
        record(recorder, {10, 11, 12, 13}, 3);
        ASSERT_TRUE(recorder.saveAs(path.c_str(), nullptr, nullptr));
    }
    const ino_t inode = inodeOf(path);
    CafRwMemCache editor;
    ASSERT_TRUE(editor.load(path.c_str(), false));
    for (float time : {14.0f, 15.0f}) {
        fillObject(editor.allocSample(time, 0), time, 0);
        ASSERT_TRUE(editor.save(nullptr, nullptr));
        EXPECT_EQ(inodeOf(path), inode);
    }

    CafRoMemCache reader;
    ASSERT_TRUE(reader.load(path.c_str(), true));
    EXPECT_EQ(sampleTimes(reader), (std::vector<float>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(reader.meta.rate, 1.0f);
    for (int i = 0; i < 6; ++i) {
        const float time = 10.0f + i;
        for (int k = 0; k < 3; ++k) {
            if (i >= 4 && k > 0) {
                ASSERT_NE(reader.getSample(i, k), nullptr);
                EXPECT_TRUE(reader.getSample(i, k)->children.empty());
                continue;
            }
            EXPECT_EQ(positionsAt(reader, i, k),
                      (std::vector<float>{time, float(k), time * 0.5f + 0.125f}))
                << "sample " << i << " object " << k;
            auto* value = dynamic_cast<CafLeafChunk<double>*>(reader.getAttrData(i, k, 0));
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value->data, (std::vector<double>{time * 3.0 + k}));
        }
    }
    expectSameContent(editor, path);
}

TEST(LargeSample, TwoHundredMillionPointsAreWrittenAndReadBack)
{
    // 2.4 GB of positions: more than a 32-bit length holds, and really in the file, so the
    // bytes present (not a fixed cap) bound the read. Heavy on disk and memory, hence opt-in.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "too large for the address sanitizer's shadow memory";
#endif
    const char* enabled = std::getenv("CAF_LARGE_TESTS");
    if (!enabled || std::string(enabled) != "1")
        GTEST_SKIP() << "set CAF_LARGE_TESTS=1 to write and read a 2.4 GB sample";
    const size_t points = 200000000;
    TempDir dir;
    const std::string path = dir.file("large.caf");
    {
        CafRwMemCache cache;
        cache.setName(0, "|points");
        CafGroupChunk* sample = cache.allocSample(1.0f, 0);
        ASSERT_NE(sample, nullptr);
        auto positions =
            std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint, kDimension3d);
        positions->getData().assign(3 * points, 0.0f);
        positions->getData()[1] = 1.0f;
        positions->getData()[3 * points - 1] = 2.0f;
        sample->addChild(std::move(positions));
        ASSERT_TRUE(cache.saveAs(path.c_str(), nullptr, nullptr));
    }
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(path.c_str(), true));
    auto* read = dynamic_cast<CafLeafChunk<float>*>(cache.getObjectData(0, 0, kIdPOSI, nullptr));
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->getData().size(), 3 * points);
    EXPECT_EQ(read->getData()[1], 1.0f);
    EXPECT_EQ(read->getData()[3 * points - 1], 2.0f);
    EXPECT_EQ(read->header.length, static_cast<long long>(12 * points));
}
