// cafdiff: compares two CAF files by running the system's diff program on flat text dumps.
//
// The dumps go to private temporary files (unique names from mkostemp, mode 0600) that are
// removed whatever happens, and diff is started directly with fork and execvp: the caller's
// option text is split into separate arguments and never reaches a shell, so it cannot run
// commands, and concurrent comparisons never share a file.
#include <caf/CafUtils.h>

#include <caf/CafChunks.h>

#include "internal_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kName = "cafdiff";

/// A unique temporary file in TMPDIR (or /tmp), created exclusively and closed on exec. The
/// file is unlinked when this object goes away, on every path out of the comparison.
class TempDumpFile {
public:
    TempDumpFile() = default;
    ~TempDumpFile()
    {
        closeDescriptor();
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    TempDumpFile(const TempDumpFile&) = delete;
    TempDumpFile& operator=(const TempDumpFile&) = delete;

    bool create()
    {
        const char* dir = std::getenv("TMPDIR");
        m_directory = (dir && *dir) ? dir : "/tmp";
        std::string pattern = m_directory + "/cafdiff-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        m_fd = mkostemp(name.data(), O_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_path = name.data();
        return true;
    }
    /// False if closing reported an error (a late write failure on some file systems).
    bool closeDescriptor()
    {
        if (m_fd < 0)
            return true;
        const int result = ::close(m_fd);
        m_fd = -1;
        return result == 0;
    }

    int descriptor() const { return m_fd; }
    const std::string& path() const { return m_path; }
    const std::string& directory() const { return m_directory; }

private:
    std::string m_directory;
    std::string m_path;
    int m_fd = -1;
};

/// Output stream buffer writing to a file descriptor. Every failed write is remembered, so a
/// dump that was cut short (a full disk, a file size limit) is reported instead of compared.
class DescriptorStreamBuffer : public std::streambuf {
public:
    explicit DescriptorStreamBuffer(int fd) : m_fd(fd)
    {
        setp(m_buffer, m_buffer + sizeof(m_buffer));
    }
    ~DescriptorStreamBuffer() override { flushBuffer(); }
    DescriptorStreamBuffer(const DescriptorStreamBuffer&) = delete;
    DescriptorStreamBuffer& operator=(const DescriptorStreamBuffer&) = delete;

    bool failed() const { return m_failed; }

protected:
    int_type overflow(int_type c) override
    {
        if (!flushBuffer())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return flushBuffer() ? 0 : -1; }

private:
    bool flushBuffer()
    {
        const char* next = pbase();
        const char* end = pptr();
        while (next < end && !m_failed) {
            const ssize_t written = ::write(m_fd, next, static_cast<size_t>(end - next));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                m_failed = true;
            else
                next += written;
        }
        setp(m_buffer, m_buffer + sizeof(m_buffer));
        return !m_failed;
    }

    int m_fd;
    bool m_failed = false;
    char m_buffer[8192];
};

/// Dumps the CAF file at `path` into a new temporary file. Returns false after printing the
/// error line.
bool dumpToTempFile(const char* path, TempDumpFile& dump)
{
    using namespace Caf;
    using namespace Caf::utils;
    const std::string name = pathText(path);

    CafFile file;
    if (!file.open(path, "r")) {
        reportError(kName, __FILE__, __LINE__, name + kCouldNotOpen);
        return false;
    }
    if (!dump.create()) {
        reportError(kName, __FILE__, __LINE__, dump.directory() + kCouldNotCreateTemp);
        return false;
    }

    DumpCounters unused;
    DumpResult result;
    bool written;
    {
        DescriptorStreamBuffer buffer(dump.descriptor());
        std::ostream out(&buffer);
        result = dumpChunks(file, out, DumpForm::Flat, unused);
        out.flush();
        written = !buffer.failed() && out.good();
    }
    written = dump.closeDescriptor() && written;

    if (result == DumpResult::UnrecognizedChunk) {
        reportError(kName, __FILE__, __LINE__, kUnrecognizedChunk);
        return false;
    }
    if (result == DumpResult::LeafReadError) {
        reportError(kName, __FILE__, __LINE__, name + kErrorReadingLeaf);
        return false;
    }
    if (result == DumpResult::GroupReadError) {
        reportError(kName, __FILE__, __LINE__, name + kErrorReadingGroup);
        return false;
    }
    if (!written) {
        reportError(kName, __FILE__, __LINE__, dump.path() + kErrorWritingTemp);
        return false;
    }
    if (!file.close()) {
        reportError(kName, __FILE__, __LINE__, name + kErrorClosing);
        return false;
    }
    return true;
}

/// The words of the option text, split on blanks and tabs; empty words are dropped.
std::vector<std::string> splitOptions(const char* options)
{
    std::vector<std::string> words;
    if (!options)
        return words;
    std::string word;
    for (const char* c = options; *c; ++c) {
        if (*c == ' ' || *c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

/// Runs "diff [options] first second" without a shell and returns its raw wait status, the
/// value a shell command line would have given: 0 when equal, exit code 1 when different,
/// exit code 127 when diff cannot be started. -1 after printing the error line when no child
/// process could be made or waited for.
int runDiff(const char* options, const std::string& first, const std::string& second)
{
    std::vector<std::string> words = splitOptions(options);
    // Text mode: the dumps hold the NUL bytes of reserve chunks, and without -a diff would call
    // them binary and print one line for the whole difference.
    words.insert(words.begin(), {"diff", "-a"});
    words.push_back(first);
    words.push_back(second);
    // Built before fork: the child only calls execvp and _exit.
    std::vector<char*> arguments;
    for (std::string& word : words)
        arguments.push_back(&word[0]);
    arguments.push_back(nullptr);

    // diff writes to the same standard output; what this process has buffered goes first.
    std::cout.flush();
    std::fflush(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        Caf::utils::reportError(kName, __FILE__, __LINE__, Caf::utils::kCouldNotRunDiff);
        return -1;
    }
    if (child == 0) {
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            Caf::utils::reportError(kName, __FILE__, __LINE__, Caf::utils::kCouldNotRunDiff);
            return -1;
        }
    }
    return status;
}

}  // namespace

int cafdiff(const char* path1, const char* path2, const char* diffOptions)
{
    using namespace Caf;
    using namespace Caf::utils;

    if (!CafFile::isCafFile(path1)) {
        reportError(kName, __FILE__, __LINE__, pathText(path1) + kNotCafFile);
        return -1;
    }
    if (!CafFile::isCafFile(path2)) {
        reportError(kName, __FILE__, __LINE__, pathText(path2) + kNotCafFile);
        return -1;
    }
    TempDumpFile first;
    TempDumpFile second;
    if (!dumpToTempFile(path1, first) || !dumpToTempFile(path2, second))
        return -1;
    return runDiff(diffOptions, first.path(), second.path());
}
