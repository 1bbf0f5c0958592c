// checkCafFile: files the library writes pass; damage the loader lets through is found at the
// chunk where it lies; files that cannot be read are told apart from damaged ones.
#include "../fuzz/seed_scene.h"
#include "cache_fixtures.h"

#include <caf/CafCheck.h>
#include <caf/CafRwMemCache.h>
#include <caf/CafUtils.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Caf;
using CafTest::BuiltFile;
using CafTest::SampledFileLayout;
using CafTest::TempDir;
using CafTest::TempFile;

// Tests checkCafFile from three sides. Files produced by the library's own writers must come back
// Ok with no problems. Fixtures built by CafTest::buildFile and then damaged in place must come
// back Damaged, with a problem at the expected byte offset whose message contains the expected
// text. Paths that cannot be read must be Unreadable with a readError, told apart from bytes that
// are merely wrong. Two helpers serve all tests: describe turns a result into text for failure
// output, and checkBytes runs the checker on an in-memory image through a scratch file. The shared
// g_markedAt lets fixture callbacks hand a chunk offset to the damage step.
std::string describe(const CafCheckResult& result)
{
    // The status is an enum class, so it is printed as its integer value.
    std::string text =
        "status " + std::to_string(static_cast<int>(result.status)) + " " + result.readError + "\n";
    for (const CafCheckProblem& p : result.problems)
        text += "  at " + std::to_string(p.offset) + ": " + p.message + "\n";
    return text;
}

// Runs the checker on an image by writing it to a temporary file first. If that write fails, the
// case is marked failed and a default-constructed result comes back, so the loop in the caller
// goes on to the next case instead of aborting.
CafCheckResult checkBytes(const std::vector<unsigned char>& bytes)
{
    TempFile file;
    if (!file.write(bytes)) {
        ADD_FAILURE() << "cannot write the scratch file";
        return {};
    }
    return checkCafFile(file.path());
}

TEST(Check, FilesTheLibraryWritesAreOk)
{
    using CafFuzz::SeedSampling;
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
    };
    // Each writer gets the scratch path and returns whether writing succeeded. Only the success
    // flag and the later check are tested, never the file's content.
    const Case cases[] = {
        {"scene, even sampling",
         [](const std::string& p) {
             return CafFuzz::writeSeedScene(p.c_str(), SeedSampling::Uniform);
         }},
        {"scene, time table",
         [](const std::string& p) {
             return CafFuzz::writeSeedScene(p.c_str(), SeedSampling::NonUniform);
         }},
        {"scene grown in place",
         [](const std::string& p) {
             return CafFuzz::writeSeedScene(p.c_str(), SeedSampling::Uniform, 1, 2);
         }},
        {"scene grown by a second stream",
         [](const std::string& p) {
             return CafFuzz::writeSeedScene(p.c_str(), SeedSampling::NonUniform, 3, 2);
         }},
        {"scene without samples",
         [](const std::string& p) {
             // A cache that holds only the scene description, saved with no sample sources, gives
             // a file whose sample part is empty.
             CafRwMemCache cache;
             CafFuzz::seed_detail::describe(cache);
             return cache.saveAs(p.c_str(), nullptr, nullptr);
         }},
        {"test file", [](const std::string& p) { return caftest(p.c_str()) == 0; }},
    };
    // Every case writes to the same path inside one directory, so each case's file replaces the
    // one before it.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("written.caf");
        ASSERT_TRUE(c.write(path));
        const CafCheckResult result = checkCafFile(path.c_str());
        EXPECT_EQ(result.status, CafCheckStatus::Ok) << describe(result);
        // The problem count is checked on its own as well, because it counts more problems than
        // the kept list can hold.
        EXPECT_EQ(result.problemCount, 0);
    }
}

// Damage the loader accepts (or meets only when a sample is read): each row must be reported at
// the chunk where it lies.
struct DamageCase {
    // Case label, used by SCOPED_TRACE.
    const char* name;
    // Layout handed to CafTest::buildFile.
    SampledFileLayout layout;
    /// Damages the built file; returns the offset the problem must be reported at.
    std::function<long long(BuiltFile&)> damage;
    // Text that must appear somewhere in the message of the problem found at the returned offset.
    // A return of -1 asks for a problem with offset -1, which is not tied to one chunk.
    const char* message;
};

// Builds a layout that carries an explicit time table: the rate is zero, the count comes from the
// list, and the first and last times come from its ends. For example, {1, 3, 2, 4} gives
// numSamples 4, firstTime 1 and lastTime 4. The list must not be empty, since front() and back()
// are read.
SampledFileLayout timeTable(std::vector<float> times)
{
    SampledFileLayout layout;
    layout.rate = 0.0f;
    layout.numSamples = static_cast<long long>(times.size());
    layout.firstTime = times.front();
    layout.lastTime = times.back();
    // The vector is moved only after front() and back() have been read; moving it first would
    // leave them reading an emptied list.
    layout.times = std::move(times);
    return layout;
}

// Two objects, each of which gets position data in every sample. This gives each object table more
// than one entry to swap.
SampledFileLayout twoObjects()
{
    SampledFileLayout layout;
    layout.objectNames = {"|a", "|b"};
    layout.sampleData = [](CafTest::ByteBuilder& b, int sample, int object) {
        CafTest::addPositions(b, sample, object);
    };
    return layout;
}

// Reads 8 bytes at byte index `at` in host byte order. The caller must give an index with 8 bytes
// after it.
long long offsetAt(const BuiltFile& file, size_t at)
{
    long long value;
    std::memcpy(&value, file.bytes.data() + at, sizeof value);
    return value;
}

// Overwrites 8 bytes at `at` in host byte order. It has the same bound as offsetAt.
void putOffset(BuiltFile& file, size_t at, long long value)
{
    std::memcpy(file.bytes.data() + at, &value, sizeof value);
}

// The offset just past the first stream's 16-byte header, where its first child chunk starts. The
// time-table cases expect that child to be the time table.
long long firstTimeTable(BuiltFile& file)
{
    return static_cast<long long>(file.streamHeaders[0] + 16);
}

// Where a fixture builder callback put the chunk under test.
long long g_markedAt = -1;

TEST(Check, FindsDamageAtTheChunkWhereItLies)
{
    SampledFileLayout unknownType;
    // The unknown-type chunk goes into sample 1 only: a bare header with type code 9 and length 0.
    // Its offset is recorded for the damage step to return.
    unknownType.sampleData = [](CafTest::ByteBuilder& b, int sample, int) {
        if (sample == 1)
            g_markedAt = static_cast<long long>(b.header(makeChunkId("ODD_"), 9, 0));
    };
    SampledFileLayout valuesMissing;
    // The DATR group names two float attributes in SATR, but its ATRS group holds only one value.
    // The DATR group's offset is recorded as the place the problem must be reported.
    valuesMissing.staticData = [](CafTest::ByteBuilder& b, int) {
        g_markedAt = static_cast<long long>(b.beginGroup(kIdDATR));
        b.beginGroup(kIdSATR);
        b.strings(kIdNAME, {"a", "b"});
        b.strings(kIdTYPE, {"float", "float"});
        b.endGroup();
        b.beginGroup(kIdATRS);
        b.leaf<float>(kIdATTR, {1.0f});
        b.endGroup();
        b.endGroup();
    };
    // Used as one entry of a time table, to make a time that is not finite.
    const float inf = std::numeric_limits<float>::infinity();
    const DamageCase cases[] = {
        {"times that fall", timeTable({1.0f, 3.0f, 2.0f, 4.0f}), firstTimeTable,
         "time of sample 2 (2) does not rise above the one before (3)"},
        {"times that repeat", timeTable({1.0f, 2.0f, 2.0f}), firstTimeTable,
         "time of sample 2 (2) does not rise"},
        {"a time that is not finite", timeTable({1.0f, inf, 3.0f}), firstTimeTable,
         "time of sample 1 is not finite"},
        {"jump entry naming the object table", SampledFileLayout(),
         [](BuiltFile& f) {
             // Entry 1 of the first jump table is pointed at sample 1's object table, which is not
             // a sample chunk. The problem is expected at that jump table's header.
             putOffset(f, f.jumpEntries[1], static_cast<long long>(f.objectTableHeaders[1]));
             return static_cast<long long>(f.jumpTableHeaders[0]);
         },
         "jump table entry 1 names offset"},
        {"object entries swapped", twoObjects(),
         [](BuiltFile& f) {
             // Swaps entries 0 and 1 of sample 2's object table. The problem is expected at that
             // table's header.
             const long long first = offsetAt(f, f.objectEntries[2][0]);
             putOffset(f, f.objectEntries[2][0], offsetAt(f, f.objectEntries[2][1]));
             putOffset(f, f.objectEntries[2][1], first);
             return static_cast<long long>(f.objectTableHeaders[2]);
         },
         "object table entry 0 names offset"},
        {"sample count above the samples", SampledFileLayout(),
         [](BuiltFile& f) {
             // Overwrites only the lowest byte of the sample-count payload with 4, while the jump
             // tables still name 3 samples. This mismatch belongs to the whole file, so the
             // expected offset is -1.
             f.bytes[f.numSamplesPayload] = 4;
             return -1LL;
         },
         "the sample count is 4 but the jump tables name 3 samples"},
        {"unknown type code in object data", unknownType, [](BuiltFile&) { return g_markedAt; },
         "ODD_ chunk has the unknown type code 9"},
        {"static attribute without a value", valuesMissing, [](BuiltFile&) { return g_markedAt; },
         "DATR chunk names 2 static attributes but holds 1 values"},
        {"bytes behind the last chunk", SampledFileLayout(),
         [](BuiltFile& f) {
             // Five zero bytes are appended. That is fewer than the 16 bytes of a chunk header, so
             // the problem is expected at the old end of the file.
             const long long end = static_cast<long long>(f.bytes.size());
             f.bytes.insert(f.bytes.end(), 5, 0);
             return end;
         },
         "5 bytes at the end of the file are too few for a chunk header"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each build, because a callback only sets the value when its case reaches
        // it.
        g_markedAt = -1;
        BuiltFile file = CafTest::buildFile(c.layout);
        // The damage step must run after the build, because it reads offsets that buildFile
        // recorded.
        const long long offset = c.damage(file);
        const CafCheckResult result = checkBytes(file.bytes);
        EXPECT_EQ(result.status, CafCheckStatus::Damaged);
        bool found = false;
        for (const CafCheckProblem& p : result.problems)
            found = found || (p.offset == offset && p.message.find(c.message) != std::string::npos);
        EXPECT_TRUE(found) << "expected at " << offset << ": " << c.message << "\n"
                           << describe(result);
    }
}

TEST(Check, TellsUnreadableFromDamaged)
{
    // The directory's own path is used as a case: it exists but cannot be read as a file.
    TempDir dir;
    TempFile empty;
    ASSERT_TRUE(empty.write({}));
    TempFile text;
    // Forty bytes are enough for a chunk header, so the checker gets as far as reading the id and
    // finds it is not DCAF.
    ASSERT_TRUE(text.write(std::vector<unsigned char>(40, 'x')));
    struct Case {
        const char* name;
        const char* path;
        CafCheckStatus status;
        const char* message;
    };
    const Case cases[] = {
        {"missing file", "/nonexistent/dir/file.caf", CafCheckStatus::Unreadable, ""},
        {"directory", dir.path().c_str(), CafCheckStatus::Unreadable, ""},
        {"no path", nullptr, CafCheckStatus::Unreadable, ""},
        {"empty file", empty.path(), CafCheckStatus::Damaged, "too short for a chunk header"},
        {"not a CAF file", text.path(), CafCheckStatus::Damaged, "not DCAF: not a CAF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CafCheckResult result = checkCafFile(c.path);
        EXPECT_EQ(result.status, c.status) << describe(result);
        // An unreadable path must explain itself in readError. A damaged file instead carries
        // exactly one problem at offset 0.
        if (c.status == CafCheckStatus::Unreadable) {
            EXPECT_FALSE(result.readError.empty());
        } else {
            ASSERT_EQ(result.problems.size(), 1u) << describe(result);
            EXPECT_EQ(result.problems[0].offset, 0);
            EXPECT_NE(result.problems[0].message.find(c.message), std::string::npos);
        }
    }
}

TEST(Check, KeepsTheFirstProblemsAndCountsTheRest)
{
    // Every object table entry of every sample wrong: one problem per sample, more than kept.
    SampledFileLayout layout;
    // Ten more samples than the checker keeps problems for, so the kept list fills up and the
    // count must go past it.
    const int samples = static_cast<int>(kCafCheckMaxProblems) + 10;
    layout.numSamples = samples;
    layout.lastTime = static_cast<float>(samples);
    BuiltFile file = CafTest::buildFile(layout);
    for (const std::vector<size_t>& entries : file.objectEntries)
        file.bytes[entries[0]] ^= 1;
    const CafCheckResult result = checkBytes(file.bytes);
    EXPECT_EQ(result.status, CafCheckStatus::Damaged);
    // The kept problems stop at kCafCheckMaxProblems, while problemCount still counts every
    // sample's problem.
    EXPECT_EQ(static_cast<long long>(result.problems.size()), kCafCheckMaxProblems);
    EXPECT_EQ(result.problemCount, samples);
}

TEST(Check, ReportsProgressUpToTheFileSize)
{
    SampledFileLayout layout;
    layout.sampleData = [](CafTest::ByteBuilder& b, int sample, int object) {
        CafTest::addPositions(b, sample, object, 200000);  // several read blocks
    };
    const BuiltFile file = CafTest::buildFile(layout);
    TempFile scratch;
    ASSERT_TRUE(scratch.write(file.bytes));
    std::vector<long long> reports;
    // The callback must always receive the full file size. Its done values are collected to check
    // that they only grow.
    const CafCheckResult result = checkCafFile(scratch.path(), [&](long long done, long long size) {
        EXPECT_EQ(size, static_cast<long long>(file.bytes.size()));
        reports.push_back(done);
    });
    EXPECT_EQ(result.status, CafCheckStatus::Ok) << describe(result);
    // More than two reports are needed to show that progress was reported along the way, not just
    // at the start and end.
    ASSERT_GT(reports.size(), 2u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GT(reports[i], reports[i - 1]);
    // The last report must cover the whole file.
    EXPECT_EQ(reports.back(), static_cast<long long>(file.bytes.size()));
}

}  // namespace
