// Runs files through the fuzz target bodies without a fuzzing engine: for reproducing a crash
// with any compiler or debugger, and for replaying a corpus.
//   caf_fuzz_replay TARGET|all FILE|DIRECTORY...
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Walks a path given on the command line: each non-directory is added as one file and each
// directory entry is visited recursively, so a corpus tree flattens into one list.
void collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat info;
    // A path stat cannot inspect is dropped here without a message, so it never counts as
    // unreadable below.
    if (stat(path.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        files.push_back(path);
        return;
    }
    for (const std::string& name : CafFuzz::listDirectory(path))
        collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s chunks|rocache|utils|rwcache|all FILE|DIRECTORY...\n",
                     argv[0]);
        return 2;
    }
    std::vector<const CafFuzz::Target*> targets;
    // "all" picks every entry of kTargets; any other name picks the entries whose name matches it
    // exactly.
    for (const CafFuzz::Target& target : CafFuzz::kTargets)
        if (std::strcmp(argv[1], "all") == 0 || std::strcmp(argv[1], target.name) == 0)
            targets.push_back(&target);
    if (targets.empty()) {
        std::fprintf(stderr, "%s: unknown target %s\n", argv[0], argv[1]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i)
        collect(argv[i], files);
    // One buffer, refilled by readFile for each file in turn.
    std::vector<uint8_t> bytes;
    int unreadable = 0;
    for (const std::string& file : files) {
        if (!CafFuzz::readFile(file, bytes)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
            ++unreadable;
            continue;
        }
        for (const CafFuzz::Target* target : targets)
            target->run(bytes.data(), bytes.size());
    }
    // Counts only the files that were read, each once, however many targets ran on it.
    std::printf("replayed %zu files through %zu targets\n", files.size() - unreadable,
                targets.size());
    // Exits 1 when any file could not be read; usage and target errors exit 2 above.
    return unreadable == 0 ? 0 : 1;
}
