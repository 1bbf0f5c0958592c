// Scratch files and silenced streams for the fuzz target bodies.
#include "fuzz_support.h"

#include "alloc_budget.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef CAF_FUZZ_HEAP_BUDGET
#include <sanitizer/allocator_interface.h>
#endif

namespace CafFuzz {

// Dot entries, including "." and "..", are skipped, and sorting makes the order independent of the
// file system, so callers see the same sequence on every run.
std::vector<std::string> listDirectory(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

void removeDirectoryEntries(const std::string& directory, const std::string& prefix)
{
    // A name matches when its first prefix.size() characters equal the prefix; an empty prefix
    // therefore matches every entry, and a name shorter than the prefix never matches.
    for (const std::string& name : listDirectory(directory))
        if (name.compare(0, prefix.size(), prefix) == 0)
            std::remove((directory + "/" + name).c_str());
}

// One private directory per process holds every scratch file, so that whatever a failed save
// leaves beside its target can be found and removed without scanning a shared directory.
struct ScratchDirectory {
    std::string path;
    ScratchDirectory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/caf_fuzz_XXXXXX";
        // mkdtemp fills in the XXXXXX in place; on failure path stays empty, and ScratchFile then
        // falls back to /tmp.
        if (mkdtemp(&pattern[0]) != nullptr)
            path = pattern;
    }
    ~ScratchDirectory()
    {
        if (path.empty())
            return;
        removeDirectoryEntries(path, "");
        rmdir(path.c_str());
    }
};

const std::string& scratchDirectory()
{
    // Created on the first ScratchFile and destroyed at process exit, which empties and removes
    // the directory once for the whole run.
    static ScratchDirectory directory;
    return directory.path;
}

}  // namespace

ScratchFile::ScratchFile(const char* tag)
{
    const std::string& directory = scratchDirectory();
    // For tag "rocache_in" and process id 4242 this gives "<directory>/rocache_in_4242".
    m_path = (directory.empty() ? std::string("/tmp") : directory) + "/" + tag + "_" +
             std::to_string(static_cast<long>(getpid()));
}

ScratchFile::~ScratchFile()
{
    std::remove(m_path.c_str());
    const std::string& directory = scratchDirectory();
    if (!directory.empty())
        removeDirectoryEntries(directory, m_path.substr(directory.size() + 1));
}

bool ScratchFile::write(const uint8_t* data, size_t size) const
{
    FILE* file = std::fopen(m_path.c_str(), "wb");
    if (file == nullptr)
        return false;
    // With size 0 fwrite is skipped, so data may be null, yet opening with "wb" still leaves an
    // empty file.
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // fclose is checked as well because buffered bytes are flushed there and that flush can fail.
    return std::fclose(file) == 0 && written;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    bytes.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at end of file and on error; ferror tells them apart.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

namespace {

long long heapInUse()
{
#ifdef CAF_FUZZ_HEAP_BUDGET
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return 0;
#endif
}

}  // namespace

HeapBudget::HeapBudget(size_t inputSize) : m_inputSize(inputSize), m_before(heapInUse()) {}

void HeapBudget::check(const char* where, int trees) const
{
    // Without the sanitizer's count both readings are 0 and nothing ever exceeds the budget.
    const long long grown = heapInUse() - m_before;
    if (grown > trees * budgetFor(m_inputSize)) {
        std::fprintf(stderr, "heap budget exceeded %s: %lld bytes for an input of %zu\n", where,
                     grown, m_inputSize);
        std::abort();
    }
}

namespace {
void (*g_invariantHandler)(const char*, const char*) = nullptr;
}  // namespace

void invariantBroken(const char* what, const char* path)
{
    if (g_invariantHandler != nullptr) {
        g_invariantHandler(what, path);
        return;
    }
    std::fprintf(stderr, "invariant broken: %s (%s)\n", what, path);
    std::abort();
}

void setInvariantHandler(void (*handler)(const char* what, const char* path))
{
    g_invariantHandler = handler;
}

// m_null is declared before m_out and m_err, so it exists before rdbuf installs it; each rdbuf
// call returns the previous buffer, kept for the destructor.
QuietStreams::QuietStreams() : m_out(std::cout.rdbuf(&m_null)), m_err(std::cerr.rdbuf(&m_null)) {}

QuietStreams::~QuietStreams()
{
    std::cout.rdbuf(m_out);
    std::cerr.rdbuf(m_err);
}

}  // namespace CafFuzz
