// Tests of the installed command-line programs: arguments, --help, --version, exit status.
#include <caf/CafChunks.h>

#include "utils_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using CafTest::TempFile;
using testing::HasSubstr;

namespace {

struct ToolRun {
    int status = -1;  ///< exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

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

/// Runs a program from the build's tools directory with its output sent to files.
ToolRun runTool(const std::string& name, const std::vector<std::string>& arguments)
{
    const std::string program = std::string(CAF_TOOLS_DIR) + "/" + name;
    TempFile out;
    TempFile err;
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    ToolRun run;
    const pid_t child = fork();
    if (child < 0)
        return run;
    if (child == 0) {
        const int outFd = open(out.path(), O_WRONLY | O_TRUNC);
        const int errFd = open(err.path(), O_WRONLY | O_TRUNC);
        if (outFd < 0 || errFd < 0)
            _exit(126);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = readAll(out.path());
    run.err = readAll(err.path());
    return run;
}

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

class Tools : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef CAF_NO_TOOLS
        GTEST_SKIP() << "the command-line programs are not built";
#endif
        ASSERT_TRUE(m_valid.write(fixtures::build(smallFile())));
        fixtures::File changed = smallFile();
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

TEST_F(Tools, EveryProgramAnswersHelpAndVersion)
{
    for (const char* name : {"cafinfo", "caf2txt", "cafdiff", "caftest"}) {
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

struct ExitCase {
    const char* name;
    const char* program;
    /// "VALID", "CHANGED", "NOTCAF" and the damaged "LEAF" and "META" stand for the fixtures
    std::vector<std::string> arguments;
    int status;
};

class ToolExit : public Tools, public testing::WithParamInterface<ExitCase> {};

TEST_P(ToolExit, ReportsTheOutcomeInItsStatus)
{
    std::vector<std::string> arguments;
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
    EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
}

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

TEST_F(Tools, TxtPrintsTheDump)
{
    const ToolRun run = runTool("caf2txt", {m_valid.path()});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr(". . . POSI float (12) : 1 2 3 \n"));
}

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

TEST_F(Tools, DiffPassesItsOptionsOn)
{
    const ToolRun run = runTool("cafdiff", {m_valid.path(), m_changed.path(), "-u"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("\n-POSI float (12) : 1 2 3 \n+POSI float (12) : 1 2 4 \n"));
}

TEST_F(Tools, TestWritesACafFile)
{
    CafTest::TempDir dir;
    const std::string path = dir.path() + "/written.caf";
    const ToolRun run = runTool("caftest", {path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Caf::CafFile::isCafFile(path.c_str()));
    EXPECT_EQ(runTool("caf2txt", {path}).status, 0);
}

} // namespace
