// Runs the built demo program in a scratch directory and checks what it prints and the file it
// leaves behind: every object with its view kind, the summary, the values under each
// interpolation mode, and a file that loads with all its samples after the append.
#include <caf/CafCache.h>

#include <gtest/gtest.h>

#include "temp_files.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

bool hasLineMatching(const std::string& text, const std::string& pattern)
{
    const std::regex re(pattern);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, re))
            return true;
    return false;
}

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef CAF_EXAMPLES_DIR
        GTEST_SKIP() << "the examples are not part of this build";
#else
        m_program = fs::path(CAF_EXAMPLES_DIR) / "demo";
        ASSERT_TRUE(fs::exists(m_program)) << m_program;
        ASSERT_FALSE(m_scratch.path().empty());
        m_dir = m_scratch.path();
#endif
    }

    // Runs the demo inside the scratch directory; an empty argument runs it without one.
    RunResult run(const std::string& argument) const
    {
        std::string command = "cd '" + m_dir.string() + "' && '" + m_program.string() + "'";
        if (!argument.empty())
            command += " '" + argument + "'";
        command += " 2>&1";
        RunResult result;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return result;
        std::array<char, 4096> buffer;
        size_t got;
        while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            result.output.append(buffer.data(), got);
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    fs::path m_program;
    CafTest::TempDir m_scratch;
    fs::path m_dir;
};

struct ExpectedObject {
    const char* name;
    const char* node;  // last path component, as the hierarchy prints it
    const char* kind;
};

const ExpectedObject kObjects[] = {
    {"|scene|arm", "arm", "transform"},
    {"|scene|arm|hand", "hand", "mesh"},
    {"|scene|arm|hand|finger", "finger", "nurbscurve"},
    {"|scene|target", "target", "locator"},
    {"|scene|camera|frame", "frame", "lxcoordsystem"},
};

// With and without a file argument: the default is "demo.caf" in the current directory.
TEST_F(DemoTest, RecordsReadsBackAndAppends)
{
    const struct {
        const char* argument;
        const char* file;
    } cases[] = {{"", "demo.caf"}, {"scene.caf", "scene.caf"}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult result = run(c.argument);
        ASSERT_EQ(result.status, 0) << result.output;
        const std::string& out = result.output;

        for (size_t i = 0; i < std::size(kObjects); ++i) {
            const ExpectedObject& object = kObjects[i];
            const std::string name = object.name;
            // The hierarchy line, indented two blanks per level: the node's name, its object
            // index and its view kind.
            const std::string indent(2 * std::count(name.begin(), name.end(), '|'), ' ');
            EXPECT_TRUE(hasLineMatching(out, indent + object.node + " +#" + std::to_string(i) +
                                                 " " + object.kind))
                << name << "\n"
                << out;
            // The summary names every object by its full path.
            EXPECT_TRUE(hasLineMatching(
                out, "object\\[" + std::to_string(i) +
                         "\\] name: " + std::regex_replace(name, std::regex("\\|"), "\\|")))
                << name;
        }
        // A prefix that is no object has a node but no view.
        EXPECT_TRUE(hasLineMatching(out, "    camera")) << out;
        for (const char* mode : {"exact", "none", "linear", "quadratic", "cubic"})
            EXPECT_TRUE(hasLineMatching(out, std::string(" +") + mode + " .*\\[.*\\]")) << mode;
        EXPECT_TRUE(hasLineMatching(out, " +before: 5 samples, [0-9]+ bytes")) << out;
        EXPECT_TRUE(hasLineMatching(out, " +after: +8 samples, [0-9]+ bytes")) << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << out;

        // The file left behind holds the whole scene with the appended frames.
        const fs::path file = m_dir / c.file;
        Caf::CafRoMemCache cache;
        ASSERT_TRUE(cache.load(file.string().c_str(), true)) << file;
        ASSERT_EQ(cache.meta.objects.size(), std::size(kObjects));
        for (size_t i = 0; i < std::size(kObjects); ++i)
            EXPECT_EQ(cache.meta.objects[i]->name, kObjects[i].name);
        EXPECT_EQ(cache.meta.numSamples, 8);
        EXPECT_EQ(cache.meta.firstTime, 1.0f);
        EXPECT_EQ(cache.meta.lastTime, 8.0f);
        // Every sample of the animated mesh is readable, the appended ones included.
        for (int sample = 0; sample < 8; ++sample)
            EXPECT_EQ(cache.getNumVertices(sample, 1), 8) << "sample " << sample;
    }
}

TEST_F(DemoTest, FailsWithAMessageWhenTheFileCannotBeWritten)
{
    const RunResult result = run("missing/dir/scene.caf");
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(hasLineMatching(result.output, "demo: error: .*missing/dir/scene\\.caf.*"))
        << result.output;
    EXPECT_FALSE(fs::exists(m_dir / "missing"));
}

}  // namespace
