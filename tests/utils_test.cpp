// Tests of the command-style utilities: the summary, the text dump and the comparison, on
// small files built byte by byte.
#include <caf/CafUtils.h>

#include "utils_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using CafTest::TempFile;
using fixtures::Chunk;
using fixtures::File;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

// Holds the return value of one utility call together with everything that call wrote to standard
// output and standard error.
struct Captured {
    int result = 0;
    std::string out;
    std::string err;
};

// Both streams are redirected before the call and read back after it, so the text lands in out and
// err rather than on the console. The result is stored between the two steps, so any text the call
// writes is caught.
Captured capture(const std::function<int()>& call)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Captured captured;
    captured.result = call();
    captured.out = testing::internal::GetCapturedStdout();
    captured.err = testing::internal::GetCapturedStderr();
    return captured;
}

// The temporary file is a local that outlives the capture. The lambda takes it by reference, so
// the path stays valid for the whole cafinfo call.
Captured runCafinfo(const File& file)
{
    TempFile temp(fixtures::build(file));
    return capture([&] { return cafinfo(temp.path()); });
}

Captured runCaf2txt(const std::vector<unsigned char>& bytes)
{
    TempFile temp(bytes);
    return capture([&] { return caf2txt(temp.path()); });
}

// Splits on '\n' with getline, which drops the newline itself and yields no empty entry after a
// final newline. For example, "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

// Returns count values spaced by step, starting at zero. For example, ramp(4, 0.5f) gives 0, 0.5,
// 1, 1.5.
std::vector<float> ramp(int count, float step)
{
    std::vector<float> values;
    for (int i = 0; i < count; ++i)
        values.push_back(static_cast<float>(i) * step);
    return values;
}

// Sixteen doubles forming an identity with the translation in elements 12 to 14. Read in groups of
// four, the last group is [tx,ty,tz,1], which is how cafinfo prints it.
std::vector<double> matrix(double tx, double ty, double tz)
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, tx, ty, tz, 1};
}

/// A file of `count` samples, each holding one empty SOBJ per object.
File sampledFile(int count, int objects)
{
    File file;
    for (int k = 0; k < objects; ++k)
        file.objects.push_back({"|o" + std::to_string(k), {}});
    // Every sample gets one empty child list per object, so each SOBJ is written as an empty
    // group. A count of zero leaves samples empty, and build then writes a static file with no
    // sample stream.
    file.samples.assign(count, std::vector<std::vector<Chunk>>(objects));
    return file;
}

// ---------------------------------------------------------------------------------------------
// cafinfo
// ---------------------------------------------------------------------------------------------

/// Two samples of a transform and a mesh with attributes of every value type.
File richFile()
{
    using namespace fixtures;
    // Two samples over two objects. Object 0 is the transform and object 1 is the mesh.
    File file = sampledFile(2, 2);
    file.application = "tester";
    file.sourceFile = "scene.src";
    file.firstTime = 1.0f;
    file.lastTime = 2.0f;
    file.objects[0].name = "|xform";
    file.objects[1].name = "|mesh";
    // The 24 POSI floats with dimension 3 make 8 vertices, which the summary reports as "poly with
    // 8 static vertices". The descriptor lists five static attributes and one animated one,
    // "temp". The expected output numbers the animated attribute first.
    file.objects[1].statics = {
        ints("MESH", {1}),
        ints("MSPT", {1}),
        floats("POSI", ramp(24, 1.0f), 1, 3),
        datr({{"color", "color3", floats("ATTR", ramp(12, 0.25f), 5, 3)},
              {"uv", "float2", floats("ATTR", ramp(12, 0.5f), 0, 2)},
              {"label", "string", strings("ATTR", {"a", "b"})},
              {"ids", "int", ints("ATTR", {1, -2, 3})},
              {"big", "int64", int64s("ATTR", {12345678901LL})}},
             {{"temp", "float"}}),
    };
    // Each sample carries its own matrix, so the summary reports an animated transform. It prints
    // the values of the first sample only, followed by ", ...".
    file.samples[0][0] = {doubles("MTRX", matrix(5, 6, 7), 4, 16)};
    file.samples[1][0] = {doubles("MTRX", matrix(8, 9, 10), 4, 16)};
    // The animated attribute takes its values from the ATRS group in the object's SOBJ. The
    // summary shows sample 0's 36.5, not 37.5.
    file.samples[0][1] = {group("ATRS", {floats("ATTR", {36.5f})})};
    file.samples[1][1] = {group("ATRS", {floats("ATTR", {37.5f})})};
    return file;
}

TEST(CafInfo, SummarizesHeaderObjectsAndAttributes)
{
    // Compares the whole summary text. Any change in spacing, order or wording of a single line
    // breaks this test.
    const Captured info = runCafinfo(richFile());
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out,
              "CAF file version 2\n"
              "application: tester\n"
              "source file: scene.src\n"
              "number of time samples: 2\n"
              "first frame: 1\n"
              "last frame: 2\n"
              "sampling rate: 1 sample per frame\n"
              "space: object\n"
              "\n"
              "number of objects: 2\n"
              "object[0] name: |xform\n"
              "  MTRX: animated double transform 4x4 [1,0,0,0] [0,1,0,0] [0,0,1,0] [5,6,7,1], ...\n"
              "object[1] name: |mesh\n"
              "  MESH: mesh topology, MSPT: poly with 8 static vertices\n"
              "  number of attributes: 6\n"
              "    attribute[0] NAME: 'temp' TYPE: 'float' ATTR: animated float 36.5\n"
              "    attribute[1] NAME: 'color' TYPE: 'color3' ATTR: float color 3d size= 4\n"
              "    attribute[2] NAME: 'uv' TYPE: 'float2' ATTR: float 2d 0, 0.5, 1, 1.5, 2, "
              "2.5, 3, 3.5, 4, 4.5, 5, 5.5\n"
              "    attribute[3] NAME: 'label' TYPE: 'string' ATTR: cstr 'a' 'b'\n"
              "    attribute[4] NAME: 'ids' TYPE: 'int' ATTR: int32 1, -2, 3\n"
              "    attribute[5] NAME: 'big' TYPE: 'int64' ATTR: int64 12345678901\n");
}

// name becomes the test-name suffix and setup edits or replaces the one-sample, one-object base
// file. Each entry of present must equal a whole printed line, while each entry of absent is a
// substring that must appear nowhere in the output.
struct HeaderCase {
    const char* name;
    std::function<void(File&)> setup;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

class CafInfoHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(CafInfoHeader, PrintsSamplingAndSpaceLines)
{
    // This base file is what the cases that leave the file alone actually run against.
    File file = sampledFile(1, 1);
    // A setup may assign a whole new File, discarding the base one.
    GetParam().setup(file);
    const Captured info = runCafinfo(file);
    // On failure the streamed output shows the full summary and error text, which makes a
    // mismatched line easy to find.
    ASSERT_EQ(info.result, 0) << info.out << info.err;
    const std::vector<std::string> printed = lines(info.out);
    for (const std::string& line : GetParam().present)
        EXPECT_THAT(printed, testing::Contains(line)) << info.out;
    for (const std::string& text : GetParam().absent)
        EXPECT_THAT(info.out, Not(HasSubstr(text)));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CafInfoHeader,
    testing::Values(
        HeaderCase{"FractionalRate",
                   [](File& f) {
                       // Six samples spanning frames 0 to 2 at a rate of 2.5. The rate is printed
                       // with the plural "samples".
                       f = sampledFile(6, 1);
                       f.firstTime = 0.0f;
                       f.lastTime = 2.0f;
                       f.rate = 2.5f;
                   },
                   {"number of time samples: 6", "first frame: 0", "last frame: 2",
                    "sampling rate: 2.5 samples per frame"},
                   {"static file"}},
        HeaderCase{"Nonuniform",
                   [](File& f) {
                       f = sampledFile(3, 1);
                       // A rate of 0 together with a TIMS table is reported as nonuniform
                       // sampling. The last frame then comes from LTIM, which is set to 4.25 here.
                       f.rate = 0.0f;
                       f.times = {1.0f, 1.5f, 4.25f};
                       f.firstTime = 1.0f;
                       f.lastTime = 4.25f;
                   },
                   {"sampling rate: nonuniform", "last frame: 4.25"},
                   {"static file"}},
        HeaderCase{"OneSamplePerFrame", [](File&) {}, {"sampling rate: 1 sample per frame"}, {}},
        HeaderCase{"StaticFile",
                   [](File& f) { f = sampledFile(0, 1); },
                   {"number of time samples: 0", "static file"},
                   {"first frame", "last frame", "sampling rate"}},
        HeaderCase{"WorldSpace", [](File& f) { f.space = 0; }, {"space: world"}, {}},
        HeaderCase{"UnknownSpace", [](File& f) { f.space = 7; }, {"space: unknown (7)"}, {}},
        HeaderCase{"Version",
                   [](File& f) { f.version = 12345678912LL; },
                   {"CAF file version 12345678912"},
                   {"application:", "source file:"}},
        HeaderCase{"NoObjects",
                   [](File& f) { f = sampledFile(0, 0); },
                   {"number of objects: 0"},
                   {"object["}}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// With ten objects the index is padded to two characters, so "[ 0]" appears. With nine objects it
// is a single digit and gets no padding.
TEST(CafInfo, IndexFieldWidensWithTenObjects)
{
    const Captured info = runCafinfo(sampledFile(1, 10));
    ASSERT_EQ(info.result, 0);
    const std::vector<std::string> printed = lines(info.out);
    EXPECT_THAT(printed, testing::Contains("object[ 0] name: |o0"));
    EXPECT_THAT(printed, testing::Contains("object[ 9] name: |o9"));

    const Captured nine = runCafinfo(sampledFile(1, 9));
    EXPECT_THAT(lines(nine.out), testing::Contains("object[8] name: |o8"));
}

TEST(CafInfo, KindLinesOfEveryObjectKind)
{
    using namespace fixtures;
    // Kind chunks placed in the DOBJ statics (objects 0, 1, 3 and 5) print as static. Those placed
    // in sample 0's SOBJ (objects 2, 4, 6 and 7) print as animated.
    File file = sampledFile(1, 8);
    file.objects[0].statics = {floats("MTRX", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})};
    file.objects[1].statics = {ints("MESH", {1}), ints("MSPT", {1}), floats("POSI", ramp(24, 1))};
    // MSPT 0 prints as "subd", and 9 floats at dimension 3 make 3 vertices. Being inside a sample,
    // the topology is reported as "animated (varying)".
    file.samples[0][2] = {ints("MESH", {1}), ints("MSPT", {0}), floats("POSI", ramp(9, 1), 1, 3)};
    file.objects[3].statics = {ints("ELOC", {1})};
    file.samples[0][4] = {ints("LXCS", {1})};
    // NRBC with 12 plain floats makes 4 vertices. The expected line keeps a doubled space after
    // the colon.
    file.objects[5].statics = {ints("NRBC", {1}), floats("POSI", ramp(12, 1))};
    // Eight doubles at dimension 4 make 2 vertices.
    file.samples[0][6] = {ints("NRBS", {1}), doubles("POSI", std::vector<double>(8, 1.0), 0, 4)};
    // Six floats printed in groups of four end in the open group "[4,5,," shown in the expected
    // list.
    file.samples[0][7] = {floats("MTRX", ramp(6, 1))};

    const Captured info = runCafinfo(file);
    ASSERT_EQ(info.result, 0) << info.err;
    const std::vector<std::string> printed = lines(info.out);
    const std::vector<std::string> expected = {
        "  MTRX: static float [1,0,0,0] [0,1,0,0] [0,0,1,0] [0,0,0,1]",
        "  MESH: mesh topology, MSPT: poly with 8 static vertices",
        "  MESH: animated (varying) mesh topology, MSPT: subd with 3 animated vertices",
        "  ELOC: locator",
        "  LXCS: animated lxCoordSystem",
        "  NRBC:  nurbs curve topology with 4 static vertices",
        "  NRBS: animated (varying) nurbs surface topology with 2 animated vertices",
        // A count that is not a multiple of four leaves the last group open.
        "  MTRX: animated float [0,1,2,3] [4,5,, ...",
    };
    // Contains matches whole lines, so every expected entry must appear exactly somewhere in the
    // summary.
    for (const std::string& line : expected)
        EXPECT_THAT(printed, testing::Contains(line)) << info.out;
}

TEST(CafInfo, ObjectWithoutKindPrintsOnlyItsName)
{
    File file = sampledFile(1, 1);
    // A BBOX chunk is not one of the kinds listed above, so nothing follows the name line.
    file.objects[0].statics = {fixtures::floats("BBOX", {0, 0, 0, 1, 1, 1})};
    const Captured info = runCafinfo(file);
    ASSERT_EQ(info.result, 0);
    // back() requires at least one printed line, which the header lines above always supply.
    EXPECT_EQ(lines(info.out).back(), "object[0] name: |o0");
}

TEST(CafInfo, AttributeWithoutDataAtTheSampleShowsNoDetail)
{
    // A static file reads sample -1, so an animated attribute has no value to show.
    File file = sampledFile(0, 1);
    // Only the animated half of the descriptor is given, so build writes just an AATR group inside
    // DATR.
    file.objects[0].statics = {fixtures::datr({}, {{"temp", "float"}})};
    const Captured info = runCafinfo(file);
    ASSERT_EQ(info.result, 0);
    EXPECT_THAT(lines(info.out), testing::Contains("    attribute[0] NAME: 'temp' TYPE: 'float'"));
}

TEST(CafInfo, AttributeIndexWidthFollowsTheCount)
{
    // Twelve attributes push the index past one digit, so indices are padded to width two, as in
    // "[ 3]".
    std::vector<fixtures::StaticAttr> statics;
    for (int i = 0; i < 12; ++i)
        statics.push_back({"a" + std::to_string(i), "int", fixtures::ints("ATTR", {i})});
    File file = sampledFile(0, 1);
    file.objects[0].statics = {fixtures::datr(statics, {})};
    const Captured info = runCafinfo(file);
    ASSERT_EQ(info.result, 0);
    const std::vector<std::string> printed = lines(info.out);
    EXPECT_THAT(printed, testing::Contains("  number of attributes: 12"));
    EXPECT_THAT(printed,
                testing::Contains("    attribute[ 3] NAME: 'a3' TYPE: 'int' ATTR: int32 3"));
    EXPECT_THAT(printed,
                testing::Contains("    attribute[11] NAME: 'a11' TYPE: 'int' ATTR: int32 11"));
}

TEST(CafInfo, CodesOutsideTheNameTablesPrintAsNumbers)
{
    File file = sampledFile(0, 1);
    // Compound 200 and dimension 40 are codes with no printed name. The summary prints them as raw
    // numbers before the value 1.5.
    file.objects[0].statics = {
        fixtures::datr({{"odd", "x", fixtures::floats("ATTR", {1.5f}, 200, 40)}}, {})};
    const Captured info = runCafinfo(file);
    ASSERT_EQ(info.result, 0);
    EXPECT_THAT(lines(info.out),
                testing::Contains("    attribute[0] NAME: 'odd' TYPE: 'x' ATTR: float 200 40 1.5"));
}

/// Sets an environment variable for the life of the object, then restores what was there.
class ScopedEnvironment {
public:
    // The old value is copied into a std::string before setenv. A pointer returned by getenv may
    // not survive a later change to the same variable.
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_hadValue = old != nullptr;
        if (old)
            m_oldValue = old;
        setenv(name, value.c_str(), 1);
    }
    // Restores the earlier value, or removes the variable if it was unset before. m_name is kept
    // as a pointer, so the name passed in must outlive the object; all callers here pass string
    // literals.
    ~ScopedEnvironment()
    {
        if (m_hadValue)
            setenv(m_name, m_oldValue.c_str(), 1);
        else
            unsetenv(m_name);
    }
    // Copying is deleted because two copies would each restore the variable, and the second
    // restore would undo the first.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    bool m_hadValue = false;
    std::string m_oldValue;
};

// TZ is forced to UTC for each date test, so the asctime comparison does not depend on the
// machine's zone.
class CafInfoDate : public testing::Test {
protected:
    // The m_utc initializer runs before this body, so tzset already sees TZ=UTC.
    CafInfoDate() { tzset(); }
    ~CafInfoDate() override
    {
        // The reset comes before tzset because members are destroyed only after the destructor
        // body. Without it, tzset would reload UTC instead of the restored zone.
        m_utc.reset();
        tzset();
    }

    // rfind with position 0 is a starts-with test. When no line matches, an empty string is
    // returned, so the EXPECT_EQ still fails with a readable difference.
    static std::string dateLine(const Captured& info)
    {
        for (const std::string& line : lines(info.out))
            if (line.rfind("date stamp: ", 0) == 0)
                return line;
        return std::string();
    }

private:
    std::unique_ptr<ScopedEnvironment> m_utc = std::make_unique<ScopedEnvironment>("TZ", "UTC");
};

TEST_F(CafInfoDate, MatchesTheCLibraryText)
{
    File file = sampledFile(0, 0);
    file.date = 1700000000;
    const Captured info = runCafinfo(file);
    ASSERT_EQ(info.result, 0);
    const time_t instant = static_cast<time_t>(file.date);
    // The expected text is built from the C library's own formatting in the same zone, and that
    // result ends in a newline.
    std::string expected = std::string("date stamp: ") + std::asctime(std::localtime(&instant));
    expected.pop_back();  // the newline lines() removed
    EXPECT_EQ(dateLine(info), expected);
    EXPECT_EQ(dateLine(info), "date stamp: Tue Nov 14 22:13:20 2023");
    // Checks that the date line is followed directly by the sample-count line, with exactly one
    // newline between them.
    EXPECT_THAT(info.out, HasSubstr("2023\nnumber of time samples: 0\n"));
}

TEST_F(CafInfoDate, FarFutureDatesPrintWithoutOverflow)
{
    // Year 11476 does not fit asctime's fixed 26-byte text.
    File file = sampledFile(0, 0);
    // asctime's fixed-size text cannot hold a year this large.
    file.date = 300000000000LL;
    EXPECT_EQ(dateLine(runCafinfo(file)), "date stamp: Tue Aug 15 05:20:00 11476");
    // At the largest int64 value the summary prints the raw number instead of a calendar date.
    file.date = LLONG_MAX;
    EXPECT_EQ(dateLine(runCafinfo(file)), "date stamp: 9223372036854775807");
}

TEST(CafInfo, MissingFileReportsAndFails)
{
    const std::string path = "/nonexistent-dir/missing.caf";
    // The path is under a directory that does not exist, so opening the file must fail.
    const Captured info = capture([&] { return cafinfo(path.c_str()); });
    EXPECT_EQ(info.result, -1);
    // The error line names the tool, a source location and the path. Nothing from the header may
    // reach standard output.
    EXPECT_THAT(info.err, MatchesRegex("cafinfo at .*cafinfo_summary\\.cpp:[0-9]+ Error "
                                       "/nonexistent-dir/missing\\.caf: could not open file\n"));
    EXPECT_THAT(info.out, Not(HasSubstr("CAF file version")));
}

TEST(CafInfo, MalformedFileFails)
{
    // The META group claims more bytes than the file holds.
    std::vector<unsigned char> broken = fixtures::build(sampledFile(0, 1));
    // Cutting the bytes to 40 leaves DCAF whole but truncates META.
    broken.resize(40);
    TempFile brokenFile(broken);
    const Captured info = capture([&] { return cafinfo(brokenFile.path()); });
    EXPECT_EQ(info.result, -1);
    EXPECT_THAT(info.err, HasSubstr(std::string(brokenFile.path()) + ": could not open file"));
}

// ---------------------------------------------------------------------------------------------
// caf2txt
// ---------------------------------------------------------------------------------------------

TEST(Caf2Txt, DumpsAStaticFileAsIndentedLines)
{
    using namespace fixtures;
    File file = sampledFile(0, 1);
    file.objects[0].name = "|a";
    // VELO has an empty payload, so its dump line shows "(0)" and no values.
    file.objects[0].statics = {floats("POSI", {1.5f, 2.0f, 3.0f}, 1, 3), floats("VELO", {})};
    const Captured dump = runCaf2txt(build(file));
    EXPECT_EQ(dump.result, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    // The number in parentheses is the payload or group length in bytes. For example, NAME is "|a"
    // plus its terminating zero, giving 3. Each dot marks one level of nesting, and every value is
    // followed by a space.
    EXPECT_EQ(dump.out, "DCAF int64 (8) : 2 \n"
                        "META group (151) : \n"
                        ". NSAM int64 (8) : 0 \n"
                        ". SPAC int64 (8) : 1 \n"
                        ". NOBJ int64 (8) : 1 \n"
                        ". DOBJ group (63) : #0\n"
                        ". . NAME cstr (3) : |a \n"
                        ". . POSI float (12) point 3d : 1.5 2 3 \n"
                        ". . VELO float (0) : \n");
}

TEST(Caf2Txt, NumbersSamplesAndObjects)
{
    File file = sampledFile(3, 2);
    const Captured dump = runCaf2txt(fixtures::build(file));
    ASSERT_EQ(dump.result, 0) << dump.err;

    std::vector<std::string> numbered;
    // Only DOBJ, SAMP and SOBJ lines carry a " : #n" number, so only those lines are kept.
    for (const std::string& line : lines(dump.out)) {
        const size_t mark = line.find(" : #");
        if (mark != std::string::npos)
            numbered.push_back(line.substr(0, line.find(' ')) + " " +
                               line.substr(line.find_first_not_of(". "), 4) + " " +
                               line.substr(mark + 3));
    }
    // SOBJ numbering restarts at #0 inside each sample, while SAMP numbers run across the whole
    // stream.
    const std::vector<std::string> expected = {". DOBJ #0", ". DOBJ #1", ". SAMP #0", ". SOBJ #0",
                                               ". SOBJ #1", ". SAMP #1", ". SOBJ #0", ". SOBJ #1",
                                               ". SAMP #2", ". SOBJ #0", ". SOBJ #1"};
    EXPECT_EQ(numbered, expected);
    // Sample groups sit inside the stream, objects inside their sample.
    EXPECT_THAT(dump.out, MatchesRegex("(.|\n)*\n\\. SAMP group \\([0-9]+\\) : #2\n"
                                       "\\. \\. JOBJ int64 \\(16\\) : [0-9]+ [0-9]+ \n"
                                       "\\. \\. SOBJ group \\(0\\) : #0\n(.|\n)*"));
    // The leading newline with no dot shows that SAMS is a top-level chunk.
    EXPECT_THAT(dump.out, HasSubstr("\nSAMS group ("));
}

// objectsPerSample gives the SOBJ count of each sample in turn, descriptors is the DOBJ count, and
// matches says whether caf2txt should succeed.
struct CountCase {
    const char* name;
    std::vector<int> objectsPerSample;
    int descriptors;
    bool matches;
};

class Caf2TxtCounts : public testing::TestWithParam<CountCase> {};

TEST_P(Caf2TxtCounts, ComparesTheLastSampleWithTheDescriptors)
{
    File file = sampledFile(0, GetParam().descriptors);
    for (int count : GetParam().objectsPerSample)
        file.samples.push_back(std::vector<std::vector<Chunk>>(count));
    // Sets the last frame to match the sample count at rate 1. For an empty list the value is
    // never written, because build then omits FTIM and LTIM.
    file.lastTime = file.firstTime + static_cast<float>(file.samples.size()) - 1.0f;
    const Captured dump = runCaf2txt(fixtures::build(file));
    if (GetParam().matches) {
        EXPECT_EQ(dump.result, 0);
        EXPECT_EQ(dump.err, "");
    } else {
        EXPECT_EQ(dump.result, -1);
        EXPECT_THAT(dump.err,
                    MatchesRegex("caf2txt at .*caf2txt_listing\\.cpp:[0-9]+ Error Number of "
                                 "SOBJ not match number of DOBJ\n"));
        // The whole dump comes first.
        EXPECT_THAT(
            dump.out,
            HasSubstr(" : #" + std::to_string(GetParam().objectsPerSample.size() - 1) + "\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Caf2TxtCounts,
                         testing::Values(CountCase{"LastSampleShort", {3, 2}, 3, false},
                                         CountCase{"LastSampleLong", {3, 4}, 3, false},
                                         CountCase{"OnlyLastSampleCounts", {2, 3}, 3, true},
                                         CountCase{"NoSamples", {}, 3, true}),
                         [](const testing::TestParamInfo<CountCase>& info) {
                             return info.param.name;
                         });

TEST(Caf2Txt, RefusesANonCafFile)
{
    const Captured dump = runCaf2txt(
        {'n', 'o', 't', ' ', 'a', ' ', 'c', 'a', 'f', ' ', 'f', 'i', 'l', 'e', '.', '.', '.', '.'});
    EXPECT_EQ(dump.result, -1);
    EXPECT_EQ(dump.out, "");
    EXPECT_THAT(dump.err,
                MatchesRegex("caf2txt at .*caf2txt_listing\\.cpp:[0-9]+ Error .*: is not a "
                             "valid CAF file\n"));
}

TEST(Caf2Txt, ReportsALeafThatCannotBeRead)
{
    File file = sampledFile(0, 1);
    // Six bytes cannot hold whole int32 values.
    file.objects[0].statics = {fixtures::leaf("PCNT", 3, {1, 0, 0, 0, 2, 0})};
    TempFile temp(fixtures::build(file));
    const Captured dump = capture([&] { return caf2txt(temp.path()); });
    EXPECT_EQ(dump.result, -1);
    EXPECT_THAT(dump.err, MatchesRegex("caf2txt at .*caf2txt_listing\\.cpp:[0-9]+ Error " +
                                       std::string(temp.path()) + ": error reading leaf chunk\n"));
    // The dump has already printed the enclosing object group when the bad leaf is reached.
    EXPECT_THAT(dump.out, HasSubstr(". DOBJ group"));
}

TEST(Caf2Txt, LeavesTheCallersStreamFormatting)
{
    File file = sampledFile(0, 1);
    file.objects[0].statics = {fixtures::doubles("MTRX", matrix(1.0 / 3.0, 0, 0))};
    // Records the stream's precision before the call, so the test can check that caf2txt leaves it
    // as it found it.
    const std::streamsize before = std::cout.precision();
    const Captured dump = runCaf2txt(fixtures::build(file));
    ASSERT_EQ(dump.result, 0);
    // A third printed with 16 significant digits shows that doubles are dumped at full precision.
    EXPECT_THAT(dump.out, HasSubstr(" 0.3333333333333333 "));
    EXPECT_EQ(std::cout.precision(), before);
}

// ---------------------------------------------------------------------------------------------
// cafdiff
// ---------------------------------------------------------------------------------------------

/// Runs each comparison with TMPDIR pointing at a private directory, and checks afterwards that
/// no dump was left behind in it.
class CafDiff : public testing::Test {
protected:
    // A temporary directory that could not be created would leave TMPDIR empty, so the fixture
    // stops early in that case.
    void SetUp() override { ASSERT_FALSE(m_scratch.path().empty()); }
    void TearDown() override
    {
        // Dump files are named with a "cafdiff" prefix and land in the scratch directory through
        // TMPDIR. Any such file still present after a test counts as a leftover.
        for (const std::string& name : m_scratch.entries())
            EXPECT_NE(name.rfind("cafdiff", 0), 0u) << "dump left behind: " << name;
    }

    std::string scratchPath(const std::string& name) const { return m_scratch.path() + "/" + name; }

    static File baseFile()
    {
        File file = sampledFile(2, 2);
        file.lastTime = 2.0f;
        file.samples[0][0] = {fixtures::floats("POSI", {0, 1, 2})};
        file.samples[1][0] = {fixtures::floats("POSI", {0, 1, 3})};
        return file;
    }

private:
    // Declared before m_tmpDir so its path exists when TMPDIR is set. Destruction runs in reverse
    // order, so TMPDIR is restored before the directory is removed.
    CafTest::TempDir m_scratch;
    ScopedEnvironment m_tmpDir{"TMPDIR", m_scratch.path()};
};

TEST_F(CafDiff, FileWithItselfIsEqual)
{
    TempFile file(fixtures::build(baseFile()));
    // With nullptr as options, a file compared with itself returns 0 and writes nothing.
    const Captured same = capture([&] { return cafdiff(file.path(), file.path(), nullptr); });
    EXPECT_EQ(same.result, 0);
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.err, "");
}

TEST_F(CafDiff, DateStampsAreIgnored)
{
    File first = baseFile();
    first.date = 1000;
    File second = baseFile();
    second.date = 2000000;
    TempFile a(fixtures::build(first));
    TempFile b(fixtures::build(second));
    // The two files differ only in DATE, which the comparison skips, so they compare as equal.
    EXPECT_EQ(capture([&] { return cafdiff(a.path(), b.path(), ""); }).result, 0);
    // Without a date in one of them the META groups differ in length and content.
    TempFile c(fixtures::build(baseFile()));
    EXPECT_NE(capture([&] { return cafdiff(a.path(), c.path(), ""); }).result, 0);
}

TEST_F(CafDiff, DifferentFilesGiveDiffsStatus)
{
    File changed = baseFile();
    changed.samples[1][0] = {fixtures::floats("POSI", {0, 1, 4})};
    TempFile a(fixtures::build(baseFile()));
    TempFile b(fixtures::build(changed));
    const Captured diff = capture([&] { return cafdiff(a.path(), b.path(), nullptr); });
    // The result is a wait status; WIFEXITED and WEXITSTATUS decode it, and an exit code of 1
    // means the dumps differ.
    ASSERT_TRUE(WIFEXITED(diff.result)) << diff.result;
    EXPECT_EQ(WEXITSTATUS(diff.result), 1);
    // The lines marked "<" and ">" come from diff's default output format.
    EXPECT_THAT(diff.out, HasSubstr("< POSI float (12) : 0 1 3 \n"));
    EXPECT_THAT(diff.out, HasSubstr("> POSI float (12) : 0 1 4 \n"));
}

TEST_F(CafDiff, DumpsAreFlatAndSkipTheDate)
{
    // Unified context shows the unchanged lines around a change: the flat form of every chunk.
    File first = baseFile();
    first.date = 5;
    File second = first;
    second.space = 0;
    TempFile a(fixtures::build(first));
    TempFile b(fixtures::build(second));
    // "-U 8" adds unchanged context lines around each change. In the dump those lines are flat,
    // with no nesting dots, and DATE appears as "DATE skipped".
    const Captured diff = capture([&] { return cafdiff(a.path(), b.path(), "-U 8"); });
    EXPECT_NE(diff.result, 0);
    EXPECT_THAT(diff.out, HasSubstr("\n DATE skipped\n NSAM int64 (8) : 2 \n"));
    EXPECT_THAT(diff.out, HasSubstr("\n-SPAC int64 (8) : 1 \n+SPAC int64 (8) : 0 \n"));
    EXPECT_THAT(diff.out, HasSubstr("\n NOBJ int64 (8) : 2 \n DOBJ group ("));
}

TEST_F(CafDiff, InvalidSecondFileFailsBeforeAnyDump)
{
    TempFile good(fixtures::build(baseFile()));
    TempFile bad(std::vector<unsigned char>{'x', 'y'});
    // The second file is checked before any dump is written, so standard output stays empty.
    const Captured diff = capture([&] { return cafdiff(good.path(), bad.path(), nullptr); });
    EXPECT_EQ(diff.result, -1);
    EXPECT_EQ(diff.out, "");
    EXPECT_THAT(diff.err, MatchesRegex("cafdiff at .*cafdiff_compare\\.cpp:[0-9]+ Error " +
                                       std::string(bad.path()) + ": is not a valid CAF file\n"));
}

TEST_F(CafDiff, UnreadableLeafFailsAndRemovesTheDumps)
{
    File broken = baseFile();
    // Three bytes cannot hold a whole int32, so reading the leaf fails partway through writing the
    // second dump. TearDown then confirms that both dumps were removed.
    broken.objects[1].statics = {fixtures::leaf("PIDS", 3, {1, 2, 3})};
    TempFile good(fixtures::build(baseFile()));
    TempFile bad(fixtures::build(broken));
    const Captured diff = capture([&] { return cafdiff(good.path(), bad.path(), nullptr); });
    EXPECT_EQ(diff.result, -1);
    EXPECT_THAT(diff.err, MatchesRegex("cafdiff at .*cafdiff_compare\\.cpp:[0-9]+ Error " +
                                       std::string(bad.path()) + ": error reading leaf chunk\n"));
}

TEST_F(CafDiff, OptionWordsReachDiffSeparately)
{
    File changed = baseFile();
    changed.space = 0;
    TempFile a(fixtures::build(baseFile()));
    TempFile b(fixtures::build(changed));
    const Captured diff =
        capture([&] { return cafdiff(a.path(), b.path(), "  -u\t-L left   -L right "); });
    ASSERT_TRUE(WIFEXITED(diff.result));
    EXPECT_EQ(WEXITSTATUS(diff.result), 1);
    EXPECT_THAT(diff.out, HasSubstr("--- left\n+++ right\n"));
}

TEST_F(CafDiff, ShellMetacharactersAreNotInterpreted)
{
    TempFile a(fixtures::build(baseFile()));
    const std::string marker = scratchPath("marker");

    // "-u;" is an invalid option to diff itself; nothing else runs.
    const std::string separated = "-u; touch " + marker;
    const Captured first = capture([&] { return cafdiff(a.path(), a.path(), separated.c_str()); });
    ASSERT_TRUE(WIFEXITED(first.result));
    // Exit status 2 is diff's own status for trouble, here the unknown option "-u;".
    EXPECT_EQ(WEXITSTATUS(first.result), 2);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran the option text";

    // Labels full of shell syntax arrive as plain text.
    File changed = baseFile();
    changed.space = 0;
    TempFile b(fixtures::build(changed));
    // Both labels hold shell syntax. The expected "---" and "+++" headers show them passed to diff
    // word for word, with nothing expanded.
    const std::string labels = "-u -L $(touch${IFS}" + marker + ")|cat -L `touch`>" + marker;
    const Captured second = capture([&] { return cafdiff(a.path(), b.path(), labels.c_str()); });
    ASSERT_TRUE(WIFEXITED(second.result));
    EXPECT_EQ(WEXITSTATUS(second.result), 1);
    EXPECT_THAT(second.out, HasSubstr("--- $(touch${IFS}" + marker + ")|cat\n"));
    EXPECT_THAT(second.out, HasSubstr("+++ `touch`>" + marker + "\n"));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran the option text";
}

TEST_F(CafDiff, ConcurrentComparisonsDoNotMix)
{
    File changed = baseFile();
    changed.samples[0][1] = {fixtures::ints("MSPT", {1})};
    TempFile a(fixtures::build(baseFile()));
    TempFile b(fixtures::build(changed));
    std::atomic<int> wrong{0};
    // Standard output is captured once for all threads, so diff's output stays off the console.
    // The captured text is then discarded.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Alternates between identical and differing pairs across threads and rounds.
                // Comparisons running at the same time must not share dump files, or their results
                // would mix.
                const bool same = (t + round) % 2 == 0;
                const int result = cafdiff(a.path(), same ? a.path() : b.path(), "-q");
                const int expected = same ? 0 : 1;
                if (!WIFEXITED(result) || WEXITSTATUS(result) != expected)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CafDiff, ConcurrentProcessesDoNotMix)
{
    File changed = baseFile();
    changed.samples[0][1] = {fixtures::ints("MSPT", {1})};
    TempFile a(fixtures::build(baseFile()));
    TempFile b(fixtures::build(changed));
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // Each child sends its stdout to /dev/null, runs five comparisons and reports through its
        // exit code. _exit skips the test framework's exit handlers in the child.
        if (child == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            bool ok = true;
            for (int round = 0; round < 5; ++round) {
                const bool same = (c + round) % 2 == 0;
                const int result = cafdiff(a.path(), same ? a.path() : b.path(), nullptr);
                ok = ok && WIFEXITED(result) && WEXITSTATUS(result) == (same ? 0 : 1);
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(CafDiff, DumpThatCannotBeWrittenIsAnError)
{
    // Two files that differ only far into their dumps: with the dumps cut short by a file size
    // limit they would compare equal.
    File first = baseFile();
    // Two thousand floats make each dump larger than the 4096-byte limit set below, so the one
    // real difference comes after the point where the dump would be cut short.
    first.objects[0].statics = {fixtures::floats("POSI", ramp(2000, 1))};
    File second = first;
    second.samples[1][0] = {fixtures::floats("POSI", {9, 9, 9})};
    TempFile a(fixtures::build(first));
    TempFile b(fixtures::build(second));
    const std::string errors = scratchPath("errors.txt");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending
        // the process.
        signal(SIGXFSZ, SIG_IGN);
        const int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errorFile, 2);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        // The child exits 0 only when cafdiff reports -1. Standard error has already been sent to
        // the errors file, whose short message stays under the limit.
        _exit(cafdiff(a.path(), b.path(), nullptr) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    FILE* f = std::fopen(errors.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[512] = {};
    // Reads at most 511 bytes, leaving the zero-filled last byte of the buffer as a terminator.
    const size_t size = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    // The errors file is removed before the regex check, so no file is left in the scratch
    // directory.
    unlink(errors.c_str());
    EXPECT_THAT(
        std::string(text, size),
        MatchesRegex("cafdiff at .*cafdiff_compare\\.cpp:[0-9]+ Error .*/cafdiff-[A-Za-z0-9]+: "
                     "error writing temporary file\n"));
}

TEST_F(CafDiff, MissingTemporaryDirectoryIsAnError)
{
    TempFile a(fixtures::build(baseFile()));
    // This overrides the fixture's TMPDIR. The fixture's ScopedEnvironment saved the original
    // value earlier, so teardown still restores it.
    setenv("TMPDIR", scratchPath("missing").c_str(), 1);
    const Captured diff = capture([&] { return cafdiff(a.path(), a.path(), nullptr); });
    EXPECT_EQ(diff.result, -1);
    EXPECT_THAT(diff.err,
                MatchesRegex("cafdiff at .*cafdiff_compare\\.cpp:[0-9]+ Error .*/missing: "
                             "could not create temporary file\n"));
}

// ---------------------------------------------------------------------------------------------
// Damaged files
// ---------------------------------------------------------------------------------------------

/// Sends standard output and error to /dev/null for the life of the object.
class SilencedOutput {
public:
    SilencedOutput()
    {
        // Both C++ and C buffers are flushed before the descriptors are swapped, so text already
        // pending goes to the real output.
        std::cout.flush();
        std::fflush(nullptr);
        // dup keeps the original stdout and stderr so the destructor can put them back.
        m_out = dup(1);
        m_err = dup(2);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        close(devnull);
    }
    ~SilencedOutput()
    {
        // Text written while silenced is flushed into /dev/null before the original descriptors
        // return.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        dup2(m_out, 1);
        dup2(m_err, 2);
        close(m_out);
        close(m_err);
    }
    SilencedOutput(const SilencedOutput&) = delete;
    SilencedOutput& operator=(const SilencedOutput&) = delete;

private:
    int m_out;
    int m_err;
};

TEST(DamagedFiles, EveryByteOverwrittenGivesAResultNotACrash)
{
    // Each byte of a valid file in turn takes a few hostile values; the summary and the dump
    // must load or fail cleanly (the sanitizer builds catch what a plain run would not).
    const std::vector<unsigned char> original = fixtures::build(richFile());
    TempFile temp(original);
    const int fd = open(temp.path(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<int> unexpected;
    {
        SilencedOutput silence;
        for (size_t at = 0; at < original.size(); ++at) {
            // Only one byte differs from the original at any time. A value equal to the original
            // byte is skipped because it would change nothing.
            for (unsigned char value : {0x00, 0xff, 0x7f}) {
                if (original[at] == value)
                    continue;
                // pwrite changes the byte in place without moving a file offset. A failed write is
                // recorded as -2, apart from the byte offsets.
                if (pwrite(fd, &value, 1, static_cast<off_t>(at)) != 1)
                    unexpected.push_back(-2);
                const int info = cafinfo(temp.path());
                const int dump = caf2txt(temp.path());
                // Any result other than 0 or -1 is recorded with the offset of the changed byte.
                if ((info != 0 && info != -1) || (dump != 0 && dump != -1))
                    unexpected.push_back(static_cast<int>(at));
            }
            // Restores the original byte before moving to the next offset.
            if (pwrite(fd, &original[at], 1, static_cast<off_t>(at)) != 1)
                unexpected.push_back(-2);
        }
    }
    close(fd);
    EXPECT_THAT(unexpected, testing::IsEmpty());
    // The untouched file still passes both.
    ASSERT_TRUE(temp.write(original));
    EXPECT_EQ(capture([&] { return cafinfo(temp.path()); }).result, 0);
    EXPECT_EQ(capture([&] { return caf2txt(temp.path()); }).result, 0);
}

}  // namespace
