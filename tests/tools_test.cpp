// Tests of the installed command-line programs: arguments, --help, --version, exit status.
#include <caf/CafChunks.h>

#include "../fuzz/seed_scene.h"
#include "cache_fixtures.h"
#include "json_reader.h"
#include "utils_fixtures.h"

#include <caf/CafCache.h>
#include <caf/CafCheck.h>
#include <caf/CafUtils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

using CafTest::TempFile;
using testing::HasSubstr;

namespace {

// What runProgram collects from one child process: `out` and `err` hold everything the program
// wrote to standard output and standard error, read back from files after it has exited.
struct ToolRun {
    int status = -1;  ///< exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Reads a file as text in 4096-byte blocks and appends each block by its size, so NUL bytes in a
// dump are kept. If the file cannot be opened, the result is empty. This overload takes a
// std::string and returns text, unlike CafTest::readAll, which returns bytes.
std::string readAll(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t size;
        while ((size = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            text.append(buffer, size);
        std::fclose(f);
    }
    return text;
}

/// Runs a program with its output sent to files.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    // Both capture files exist before the fork, so the child can open them by path and the parent
    // can read them afterwards. Their destructors delete them when runProgram returns.
    TempFile out;
    TempFile err;
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The argv entries point into the buffers of `words`, so `words` must outlive execv.
    // `&word[0]` gives the writable char* that execv's signature asks for.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    ToolRun run;
    const pid_t child = fork();
    // If fork fails, the run comes back with status -1 and empty texts.
    if (child < 0)
        return run;
    if (child == 0) {
        // No O_CREAT: mkstemp already made both files. If a TempFile could not be made, its path
        // is empty, open fails, and the child exits with 126.
        const int outFd = open(out.path(), O_WRONLY | O_TRUNC);
        const int errFd = open(err.path(), O_WRONLY | O_TRUNC);
        if (outFd < 0 || errFd < 0)
            _exit(126);
        // Points descriptors 1 and 2 at the files, so whatever the program prints lands there.
        dup2(outFd, 1);
        dup2(errFd, 2);
        execv(program.c_str(), argv.data());
        // This line runs only when execv fails, for example when the program does not exist. _exit
        // keeps the child from running atexit handlers or flushing stdio buffers copied from the
        // parent.
        _exit(127);
    }
    int status = 0;
    // run.status stays -1 when the child was killed by a signal or waitpid fails.
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    // The output is read only after waitpid, so both files are complete.
    run.out = readAll(out.path());
    run.err = readAll(err.path());
    return run;
}

/// Runs a program from the build's tools directory.
ToolRun runTool(const std::string& name, const std::vector<std::string>& arguments)
{
    // CAF_TOOLS_DIR is a macro supplied by the build that names the directory of the built
    // programs.
    return runProgram(std::string(CAF_TOOLS_DIR) + "/" + name, arguments);
}

// Builds two objects, "|a" and "|b", and a 2×2 table of chunk lists. Its only leaf data is one
// POSI of three floats (12 bytes) at samples[1][0].
fixtures::File smallFile()
{
    fixtures::File file;
    file.lastTime = 2.0f;
    file.objects = {{"|a", {}}, {"|b", {}}};
    file.samples.assign(2, std::vector<std::vector<fixtures::Chunk>>(2));
    file.samples[1][0] = {fixtures::floats("POSI", {1, 2, 3})};
    return file;
}

// `bytes` with the length of the last chunk whose id is `id` raised by `extra` bytes.
std::vector<unsigned char> lengthened(std::vector<unsigned char> bytes, const char* id,
                                      long long extra)
{
    // Finds the id's last occurrence by searching the bytes as text. It treats the 8 bytes
    // starting 8 past the id as the length and reads and writes them in host byte order. It
    // returns an empty vector when the id is missing or fewer than 16 bytes remain from it.
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.rfind(id);
    long long length = 0;
    if (at == std::string::npos || at + 16 > bytes.size())
        return {};
    std::memcpy(&length, &bytes[at + 8], 8);
    length += extra;
    std::memcpy(&bytes[at + 8], &length, 8);
    return bytes;
}

// SetUp runs before every test, so each test gets its own fresh set of five files.
class Tools : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef CAF_NO_TOOLS
        // GTEST_SKIP in SetUp also skips the test body, so no test here runs when the programs are
        // absent.
        GTEST_SKIP() << "the command-line programs are not built";
#endif
        // An ASSERT in SetUp ends the test at once if a fixture cannot be written.
        ASSERT_TRUE(m_valid.write(fixtures::build(smallFile())));
        fixtures::File changed = smallFile();
        // Differs from smallFile only in the last coordinate, 3 becoming 4, so a diff of the two
        // dumps shows exactly one changed line.
        changed.samples[1][0] = {fixtures::floats("POSI", {1, 2, 4})};
        ASSERT_TRUE(m_changed.write(fixtures::build(changed)));
        ASSERT_TRUE(m_notCaf.write({'h', 'e', 'l', 'l', 'o'}));
        // One damaged length each: a sample's POSI claims 1,000 bytes where 12 stand; the META
        // group runs 1,000 bytes past the end of the file.
        const std::vector<unsigned char> valid = fixtures::build(smallFile());
        ASSERT_TRUE(m_damagedLeaf.write(lengthened(valid, "POSI", 988)));
        ASSERT_TRUE(m_damagedMeta.write(lengthened(valid, "META", 1000)));
    }

    TempFile m_valid;
    TempFile m_changed;
    TempFile m_notCaf;
    TempFile m_damagedLeaf;
    TempFile m_damagedMeta;
};

// Loops over all five programs. The usage text must go to standard output with nothing on standard
// error. MatchesRegex must match the whole output: the name, "(libTolmCaf)", a version starting
// with major.minor, and a final newline.
TEST_F(Tools, EveryProgramAnswersHelpAndVersion)
{
    for (const char* name : {"cafinfo", "caf2txt", "cafdiff", "caftest", "cafcheck"}) {
        SCOPED_TRACE(name);
        const ToolRun help = runTool(name, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_THAT(help.out, HasSubstr(std::string("Usage: ") + name + " "));
        EXPECT_EQ(help.err, "");

        const ToolRun version = runTool(name, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_THAT(version.out, testing::MatchesRegex(std::string(name) +
                                                       " \\(libTolmCaf\\) [0-9]+\\.[0-9]+.*\n"));
    }
}

// `name` becomes the test's name suffix through the lambda at the end of INSTANTIATE_TEST_SUITE_P.
// `status` is the expected exit status.
struct ExitCase {
    const char* name;
    const char* program;
    /// "VALID", "CHANGED", "NOTCAF" and the damaged "LEAF" and "META" stand for the fixtures
    std::vector<std::string> arguments;
    int status;
};

// Deriving from Tools gives every parameter case the same fixture files that SetUp writes.
class ToolExit : public Tools, public testing::WithParamInterface<ExitCase> {};

TEST_P(ToolExit, ReportsTheOutcomeInItsStatus)
{
    std::vector<std::string> arguments;
    // Swaps each placeholder word for its fixture's path. Anything else, such as an option or a
    // nonexistent path, passes through unchanged.
    for (const std::string& word : GetParam().arguments) {
        if (word == "VALID")
            arguments.push_back(m_valid.path());
        else if (word == "CHANGED")
            arguments.push_back(m_changed.path());
        else if (word == "NOTCAF")
            arguments.push_back(m_notCaf.path());
        else if (word == "LEAF")
            arguments.push_back(m_damagedLeaf.path());
        else if (word == "META")
            arguments.push_back(m_damagedMeta.path());
        else
            arguments.push_back(word);
    }
    const ToolRun run = runTool(GetParam().program, arguments);
    // On a mismatch, both captured outputs are printed to help explain the failure.
    EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
}

// The expected statuses differ by program. cafinfo, caf2txt and caftest return 1 for any failure.
// cafdiff returns 0 for equal, 1 for different, and 2 for bad input or a bad option. cafcheck
// returns 1 for a file that is not CAF and 2 for a missing file or a usage error. With both kinds
// of file, as in CheckMissing, cafcheck returns 2. Options may also come after the operands.
INSTANTIATE_TEST_SUITE_P(
    Programs, ToolExit,
    testing::Values(ExitCase{"InfoValid", "cafinfo", {"VALID"}, 0},
                    ExitCase{"InfoNotCaf", "cafinfo", {"NOTCAF"}, 1},
                    ExitCase{"InfoMissing", "cafinfo", {"/nonexistent/file.caf"}, 1},
                    ExitCase{"InfoNoOperand", "cafinfo", {}, 1},
                    ExitCase{"InfoTwoOperands", "cafinfo", {"VALID", "VALID"}, 1},
                    ExitCase{"InfoDamagedMeta", "cafinfo", {"META"}, 1},
                    ExitCase{"TxtDamagedLeaf", "caf2txt", {"LEAF"}, 1},
                    ExitCase{"TxtDamagedMeta", "caf2txt", {"META"}, 1},
                    ExitCase{"TxtValid", "caf2txt", {"VALID"}, 0},
                    ExitCase{"TxtNotCaf", "caf2txt", {"NOTCAF"}, 1},
                    ExitCase{"TxtNoOperand", "caf2txt", {}, 1},
                    ExitCase{"DiffEqual", "cafdiff", {"VALID", "VALID"}, 0},
                    ExitCase{"DiffDifferent", "cafdiff", {"VALID", "CHANGED"}, 1},
                    ExitCase{"DiffOptions", "cafdiff", {"VALID", "CHANGED", "-u", "-b"}, 1},
                    ExitCase{"DiffBadOption", "cafdiff", {"VALID", "VALID", "--no-such"}, 2},
                    ExitCase{"DiffNotCaf", "cafdiff", {"VALID", "NOTCAF"}, 2},
                    ExitCase{"DiffOneOperand", "cafdiff", {"VALID"}, 2},
                    ExitCase{"DiffDamagedLeafSecond", "cafdiff", {"VALID", "LEAF"}, 2},
                    ExitCase{"DiffDamagedMetaFirst", "cafdiff", {"META", "VALID"}, 2},
                    ExitCase{"CheckValid", "cafcheck", {"VALID", "CHANGED"}, 0},
                    ExitCase{"CheckNotCaf", "cafcheck", {"VALID", "NOTCAF"}, 1},
                    ExitCase{"CheckMissing", "cafcheck", {"NOTCAF", "/nonexistent/file.caf"}, 2},
                    ExitCase{"CheckJson", "cafcheck", {"--json", "VALID"}, 0},
                    ExitCase{"CheckJsonNotCaf", "cafcheck", {"NOTCAF", "--json"}, 1},
                    ExitCase{"CheckNoOperand", "cafcheck", {}, 2},
                    ExitCase{"CheckOnlyJson", "cafcheck", {"--json"}, 2},
                    ExitCase{"InfoJsonValid", "cafinfo", {"--json", "VALID"}, 0},
                    ExitCase{"InfoJsonNotCaf", "cafinfo", {"--json", "NOTCAF"}, 1},
                    ExitCase{"TestMissingDirectory", "caftest", {"/nonexistent/dir/t.caf"}, 1},
                    ExitCase{"TestNoOperand", "caftest", {}, 1}),
    [](const testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

TEST_F(Tools, InfoPrintsTheSummary)
{
    const ToolRun run = runTool("cafinfo", {m_valid.path()});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("CAF file version 2\n"));
    EXPECT_THAT(run.out, HasSubstr("object[1] name: |b\n"));
}

// The dump line is made of an indent of dots, the id, the type, the byte size in parentheses, and
// each value followed by a space.
TEST_F(Tools, TxtPrintsTheDump)
{
    const ToolRun run = runTool("caf2txt", {m_valid.path()});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr(". . . POSI float (12) : 1 2 3 \n"));
}

// caf2txt must print every line before the damaged leaf, such as DCAF and the SAMP group line, and
// then stop before POSI. The error message, which carries the path, goes to standard error.
TEST_F(Tools, TxtReportsADamagedLeafAfterTheLinesBeforeIt)
{
    const ToolRun run = runTool("caf2txt", {m_damagedLeaf.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("DCAF int64 (8) : 2 \n"));
    EXPECT_THAT(run.out, HasSubstr("SAMP group"));
    EXPECT_THAT(run.out, testing::Not(HasSubstr("POSI")));
    EXPECT_THAT(run.err, HasSubstr(std::string(" Error ") + m_damagedLeaf.path() +
                                   ": error reading leaf chunk\n"));
}

// The trailing -u must reach the diff, which makes unified-format lines marked "-" and "+".
TEST_F(Tools, DiffPassesItsOptionsOn)
{
    const ToolRun run = runTool("cafdiff", {m_valid.path(), m_changed.path(), "-u"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("\n-POSI float (12) : 1 2 3 \n+POSI float (12) : 1 2 4 \n"));
}

// The file is written into a private directory. The test checks both that the library recognises
// it and that caf2txt can dump it.
TEST_F(Tools, TestWritesACafFile)
{
    CafTest::TempDir dir;
    const std::string path = dir.path() + "/written.caf";
    const ToolRun run = runTool("caftest", {path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Caf::CafFile::isCafFile(path.c_str()));
    EXPECT_EQ(runTool("caf2txt", {path}).status, 0);
}

// Both the synopsis form "[--json]" and an option-list line indented by two spaces must appear.
TEST_F(Tools, HelpListsTheJsonOption)
{
    for (const char* name : {"cafinfo", "cafcheck"}) {
        SCOPED_TRACE(name);
        const ToolRun help = runTool(name, {"--help"});
        EXPECT_THAT(help.out, HasSubstr("[--json]"));
        EXPECT_THAT(help.out, HasSubstr("  --json  "));
    }
}

// Verdicts for bad files go to standard output too, one line per file in operand order, and
// standard error stays empty. The 5-byte file fails at offset 0.
TEST_F(Tools, CheckPrintsOneVerdictPerFile)
{
    const ToolRun run = runTool("cafcheck", {m_valid.path(), m_notCaf.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string(m_valid.path()) + ": ok\n" + m_notCaf.path() +
                           ": offset 0: the file is 5 bytes long, too short for a chunk "
                           "header: not a CAF file\n");
    EXPECT_EQ(run.err, "");
}

// Files with reserve room: their dumps hold the FREE chunks' NUL bytes.
TEST_F(Tools, DiffShowsTheChangedValueOfFilesWithReserve)
{
    CafTest::SampledFileLayout layout;
    layout.reserve = 4;
    float value = 1.0f;
    // The lambda captures `value` by reference, so the second build below sees 7 where the first
    // saw 1.
    layout.sampleData = [&value](CafTest::ByteBuilder& b, int, int) {
        b.leaf<float>(Caf::kIdPOSI, {value, 2.0f});
    };
    TempFile first, second;
    ASSERT_TRUE(first.write(CafTest::buildFile(layout).bytes));
    value = 7.0f;
    ASSERT_TRUE(second.write(CafTest::buildFile(layout).bytes));
    // A diff that meets NUL bytes reports the files as "Binary files ... differ". The expectations
    // below instead require the changed value lines themselves.
    ASSERT_EQ(runTool("caf2txt", {first.path()}).out.find('\0') == std::string::npos, false)
        << "the dump holds no NUL byte, so this test would not show the fault";

    const ToolRun run = runTool("cafdiff", {first.path(), second.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, testing::Not(HasSubstr("Binary files")));
    // "<" and ">" are the lines of diff's default format.
    EXPECT_THAT(run.out, HasSubstr("< POSI float (8) : 1 2 \n"));
    EXPECT_THAT(run.out, HasSubstr("> POSI float (8) : 7 2 \n"));
}

// --- JSON output -----------------------------------------------------------------------------

/// True when Python's json module reads the text as one document of valid UTF-8 without the
/// NaN and Infinity constants JSON does not have.
bool pythonAccepts(const std::string& text)
{
    // The text goes to a file whose path is passed to Python, so no quoting of the document is
    // needed.
    TempFile file;
    if (!file.write(std::vector<unsigned char>(text.begin(), text.end())))
        return false;
    // decode('utf-8') raises on invalid UTF-8. parse_constant is called for NaN, Infinity and
    // -Infinity, and raising there makes Python exit with a nonzero status.
    const char* script =
        "import json, sys\n"
        "def refuse(name): raise ValueError(name)\n"
        "json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'), parse_constant=refuse)\n";
    const ToolRun run = runProgram("/usr/bin/python3", {"-c", script, file.path()});
    // An empty standard error is required, so a Python traceback or a missing interpreter also
    // fails the test.
    EXPECT_EQ(run.err, "");
    return run.status == 0;
}

// Both the project's JsonReader and Python must accept the text. The parsed value is returned even
// when a check fails, so later expectations still run.
CafTest::JsonValue parseJson(const std::string& text)
{
    CafTest::JsonValue value;
    EXPECT_TRUE(CafTest::JsonReader::parse(text, value)) << text;
    EXPECT_TRUE(pythonAccepts(text)) << text;
    return value;
}

// Takes names longer than 4 that end in ".caf", so a file named just ".caf" is skipped. The result
// is sorted for a stable order. A missing directory gives an empty list.
std::vector<std::string> cafFilesIn(const std::string& directory)
{
    std::vector<std::string> paths;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".caf") == 0)
                paths.push_back(directory + "/" + name);
        }
        closedir(dir);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

/// Text that goes through JSON unchanged: printable ASCII.
bool plain(const std::string& text)
{
    // If char is signed, bytes from 0x80 up are negative and fail `c < 0x20`. If it is unsigned,
    // they fail `c > 0x7e`. Either way they count as not plain.
    for (char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

/// A float read back from JSON is the same float; NaN and infinities are null.
template <typename T>
void expectSameNumber(const CafTest::JsonValue& json, T value, const std::string& what)
{
    if (!std::isfinite(value)) {
        EXPECT_TRUE(json.isNull()) << what;
        return;
    }
    ASSERT_EQ(json.kind, CafTest::JsonValue::Number) << what;
    // A float is read back through single() and anything else through number(). The two are then
    // compared bit for bit, so -0.0 and 0.0 count as different.
    const T read = std::is_same<T, float>::value ? static_cast<T>(json.single())
                                                 : static_cast<T>(json.number());
    EXPECT_EQ(std::memcmp(&read, &value, sizeof value), 0) << what << ": " << json.text;
}

template <typename T>
void expectLeafValues(const CafTest::JsonValue& json, const Caf::CafChunk* chunk,
                      const std::string& what)
{
    // The dynamic_cast picks the leaf type. Callers try every type in turn, and only the matching
    // one checks anything.
    const auto* leaf = dynamic_cast<const Caf::CafLeafChunk<T>*>(chunk);
    if (!leaf)
        return;
    const std::vector<T>& values = leaf->getData();
    ASSERT_EQ(json.items.size(), values.size()) << what;
    for (size_t i = 0; i < values.size(); ++i) {
        // Strings are compared only when plain, integers through integer(), and floating types
        // through expectSameNumber.
        if constexpr (std::is_same<T, std::string>::value) {
            if (plain(values[i])) {
                EXPECT_EQ(json.items[i].text, values[i]) << what;
            }
        } else if constexpr (std::is_integral<T>::value) {
            EXPECT_EQ(json.items[i].integer(), values[i]) << what;
        } else {
            expectSameNumber(json.items[i], values[i], what);
        }
    }
}

/// The document cafinfo --json prints for `path` against the library's own answers.
void expectInfoMatchesLibrary(const std::string& path)
{
    SCOPED_TRACE(path);
    Caf::CafRoMemCache cache;
    std::ostringstream loaderMessage;
    // Standard output is redirected while the cache loads, so loader messages stay out of the
    // test's own output. It is restored right after.
    std::streambuf* saved = std::cout.rdbuf(loaderMessage.rdbuf());
    const bool loaded = cache.load(path.c_str(), true);
    std::cout.rdbuf(saved);

    const ToolRun run = runTool("cafinfo", {"--json", path});
    // When the library cannot load the file, the tool must fail as well and leave standard output
    // empty.
    if (!loaded) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "") << "nothing but the document goes to standard output";
        return;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const CafTest::JsonValue doc = parseJson(run.out);
    const Caf::CafMETAChunk& meta = cache.meta;
    EXPECT_EQ(doc["version"].integer(), cache.dcaf.version);
    EXPECT_EQ(doc["numSamples"].integer(), meta.numSamples);
    // The object data is looked up at the sample of firstTime. With no samples, -1 is passed.
    const int sample = meta.numSamples != 0 ? cache.getSampleIndex(meta.firstTime) : -1;
    if (meta.numSamples != 0) {
        expectSameNumber(doc["firstTime"], meta.firstTime, "firstTime");
        expectSameNumber(doc["lastTime"], meta.lastTime, "lastTime");
        expectSameNumber(doc["rate"], meta.rate, "rate");
    }
    if (plain(meta.application)) {
        EXPECT_EQ(doc["application"].text, meta.application);
    }
    const CafTest::JsonValue& objects = doc["objects"];
    ASSERT_EQ(objects.items.size(), meta.objects.size());
    for (size_t o = 0; o < meta.objects.size(); ++o) {
        const int object = static_cast<int>(o);
        const CafTest::JsonValue& json = objects.items[o];
        const std::string what = "object " + std::to_string(o);
        if (plain(meta.objects[o]->name)) {
            EXPECT_EQ(json["name"].text, meta.objects[o]->name) << what;
        }
        // vertexCount must be null exactly when the object has no POSI at that sample.
        if (cache.getObjectData(sample, object, Caf::kIdPOSI, nullptr)) {
            EXPECT_EQ(json["vertexCount"].integer(), cache.getNumVertices(sample, object));
        } else {
            EXPECT_TRUE(json["vertexCount"].isNull()) << what;
        }
        const Caf::CafChunk* matrix = cache.getObjectData(sample, object, Caf::kIdMTRX, nullptr);
        EXPECT_EQ(json["matrix"].isNull(), matrix == nullptr) << what;
        // The matrix may be a double or a float leaf, so both are tried.
        expectLeafValues<double>(json["matrix"], matrix, what + " matrix");
        expectLeafValues<float>(json["matrix"], matrix, what + " matrix");

        const Caf::CafDATRChunk* datr = meta.objects[o]->datr.get();
        // Attribute indexes run over the aatr names first and then the satr names, as the count
        // adds the two.
        const size_t count = datr ? datr->aatr.names.size() + datr->satr.names.size() : 0;
        const CafTest::JsonValue& attributes = json["attributes"];
        ASSERT_EQ(attributes.items.size(), count) << what;
        for (size_t a = 0; a < count; ++a) {
            const int index = static_cast<int>(a);
            const CafTest::JsonValue& attr = attributes.items[a];
            const std::string where = what + " attribute " + std::to_string(a);
            if (plain(datr->getAttrName(index))) {
                EXPECT_EQ(attr["name"].text, datr->getAttrName(index)) << where;
            }
            EXPECT_EQ(attr["animated"].boolean, datr->isAnimated(index)) << where;
            const Caf::CafChunk* value = cache.getAttrData(sample, object, index);
            EXPECT_EQ(attr["values"].isNull(), value == nullptr) << where;
            // Every leaf type an attribute value may have is tried.
            expectLeafValues<std::string>(attr["values"], value, where);
            expectLeafValues<int>(attr["values"], value, where);
            expectLeafValues<float>(attr["values"], value, where);
            expectLeafValues<long long>(attr["values"], value, where);
            expectLeafValues<double>(attr["values"], value, where);
        }
    }
}

/// The document cafcheck --json prints for `path` against checkCafFile's own result.
void expectCheckMatchesLibrary(const std::string& path)
{
    SCOPED_TRACE(path);
    const Caf::CafCheckResult result = Caf::checkCafFile(path.c_str());
    const ToolRun run = runTool("cafcheck", {"--json", path});
    // The exit status and the document's status are both the int value of result.status. The names
    // array below maps 0, 1 and 2 to the three verdicts.
    EXPECT_EQ(run.status, static_cast<int>(result.status));
    const CafTest::JsonValue doc = parseJson(run.out);
    EXPECT_EQ(doc["status"].integer(), static_cast<int>(result.status));
    ASSERT_EQ(doc["files"].items.size(), 1u);
    const CafTest::JsonValue& file = doc["files"].items[0];
    EXPECT_EQ(file["path"].text, path);
    const char* names[] = {"ok", "damaged", "unreadable"};
    EXPECT_EQ(file["status"].text, names[static_cast<int>(result.status)]);
    EXPECT_EQ(file["problemCount"].integer(), result.problemCount);
    ASSERT_EQ(file["problems"].items.size(), result.problems.size());
    for (size_t i = 0; i < result.problems.size(); ++i) {
        const CafTest::JsonValue& problem = file["problems"].items[i];
        // A negative offset must appear as null.
        if (result.problems[i].offset < 0) {
            EXPECT_TRUE(problem["offset"].isNull());
        } else {
            EXPECT_EQ(problem["offset"].integer(), result.problems[i].offset);
        }
        if (plain(result.problems[i].message)) {
            EXPECT_EQ(problem["message"].text, result.problems[i].message);
        }
    }
}

/// Bytes no JSON string may hold as they are, and numbers JSON has no form for.
fixtures::File hostileTextFile()
{
    // Mixes control bytes, quotes, backslashes and byte sequences that are not valid UTF-8 into
    // the application, object and string-attribute text. Beside them it adds NaN, an infinity,
    // denormals, the largest float and -0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    fixtures::File file;
    file.application = "app\x01\xc3";
    file.objects = {
        {"bad\xff\x01\"q\\name",
         {fixtures::datr(
             {{"text", "string", fixtures::strings("ATTR", {"caf\xc3\xa9\x80\xed\xa0\x80"})},
              {"single", "float",
               fixtures::floats("ATTR", {0.1f, nan, -inf, 1.4e-45f, 3.4028235e38f, -0.0f})},
              {"wide", "double", fixtures::doubles("ATTR", {0.1, 1e300, 5e-324})}},
             {})}}};
    return file;
}

TEST_F(Tools, JsonKeepsEveryValueOfHostileText)
{
    TempFile hostile;
    ASSERT_TRUE(hostile.write(fixtures::build(hostileTextFile())));
    const ToolRun run = runTool("cafinfo", {"--json", hostile.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    const CafTest::JsonValue doc = parseJson(run.out);
    // Bytes that are not valid UTF-8 must become U+FFFD (EF BF BD). The control byte and quote
    // must survive escaping and come back as they were.
    EXPECT_EQ(doc["application"].text, "app\x01\xef\xbf\xbd");
    const CafTest::JsonValue& object = doc["objects"].items.at(0);
    EXPECT_EQ(object["name"].text, "bad\xef\xbf\xbd\x01\"q\\name");
    const CafTest::JsonValue& attributes = object["attributes"];
    ASSERT_EQ(attributes.items.size(), 3u);
    // An encoded surrogate is no valid UTF-8 either: each of its bytes is replaced.
    EXPECT_EQ(attributes.items[0]["values"].items.at(0).text,
              "caf\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    // Each float must print as the shortest text that reads back as the same float, so 0.1f is
    // "0.1". NaN and -inf become null.
    std::vector<std::string> singles;
    for (const CafTest::JsonValue& v : attributes.items[1]["values"].items)
        singles.push_back(v.isNull() ? "null" : v.text);
    EXPECT_EQ(singles,
              (std::vector<std::string>{"0.1", "null", "null", "1e-45", "3.4028235e+38", "-0"}));
    std::vector<std::string> doubles;
    for (const CafTest::JsonValue& v : attributes.items[2]["values"].items)
        doubles.push_back(v.text);
    EXPECT_EQ(doubles, (std::vector<std::string>{"0.1", "1e+300", "5e-324"}));
    EXPECT_EQ(attributes.items[1]["dataType"].text, "float");
}

TEST_F(Tools, JsonOfEverySampleFileMatchesTheLibrary)
{
    // Combines the sample data with the fuzz corpus. Requiring more than 10 files stops a wrong
    // directory from passing with nothing tested.
    std::vector<std::string> paths = cafFilesIn(std::string(CAF_TEST_SOURCE_DIR) + "/data");
    const std::vector<std::string> corpus =
        cafFilesIn(std::string(CAF_TEST_SOURCE_DIR) + "/../fuzz/corpus");
    paths.insert(paths.end(), corpus.begin(), corpus.end());
    ASSERT_GT(paths.size(), 10u);

    CafTest::TempDir dir;
    const std::string uniform = dir.file("uniform.caf");
    const std::string timed = dir.file("timed.caf");
    const std::string test = dir.file("test.caf");
    const std::string hostile = dir.file("hostile.caf");
    ASSERT_TRUE(CafFuzz::writeSeedScene(uniform.c_str(), CafFuzz::SeedSampling::Uniform, 1, 2));
    ASSERT_TRUE(CafFuzz::writeSeedScene(timed.c_str(), CafFuzz::SeedSampling::NonUniform));
    ASSERT_EQ(caftest(test.c_str()), 0);
    {
        const std::vector<unsigned char> bytes = fixtures::build(hostileTextFile());
        FILE* f = std::fopen(hostile.c_str(), "wb");
        ASSERT_TRUE(f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
        std::fclose(f);
    }
    // m_notCaf is included so the failure branches of both comparisons run.
    paths.insert(paths.end(), {uniform, timed, test, hostile, m_valid.path(), m_notCaf.path()});

    // Every file is checked against both cafinfo --json and cafcheck --json.
    for (const std::string& path : paths) {
        expectInfoMatchesLibrary(path);
        expectCheckMatchesLibrary(path);
    }
}

}  // namespace
