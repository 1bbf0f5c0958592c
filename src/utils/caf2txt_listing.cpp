// caf2txt: every chunk of a CAF file as one line of text, in file order.
#include <caf/CafUtils.h>

#include <caf/CafChunks.h>

#include "internal_utils.h"

#include <iostream>

namespace {

/// Leaf prints leave the stream's precision at 8 or 16; the caller's standard output should not
/// keep that setting after the dump.
class StreamFormatGuard {
public:
    // Takes the flags and precision the stream has now, before any leaf print changes them, so the
    // destructor puts back the caller's own settings.
    explicit StreamFormatGuard(std::ostream& stream)
        : m_stream(stream), m_flags(stream.flags()), m_precision(stream.precision())
    {
    }
    ~StreamFormatGuard()
    {
        m_stream.flags(m_flags);
        m_stream.precision(m_precision);
    }
    // Not copyable, so each stream state is restored once, when the one guard leaves its scope.
    StreamFormatGuard(const StreamFormatGuard&) = delete;
    StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

private:
    std::ostream& m_stream;
    std::ios::fmtflags m_flags;
    std::streamsize m_precision;
};

}  // namespace

int caf2txt(const char* path)
{
    using namespace Caf;
    using namespace Caf::utils;
    static const char* const kName = "caf2txt";
    const std::string name = pathText(path);

    // The format test comes before opening, so a file that is not CAF is reported as such rather
    // than as an open failure.
    if (!CafFile::isCafFile(path)) {
        reportError(kName, __FILE__, __LINE__, name + kNotCafFile);
        return -1;
    }
    CafFile file;
    if (!file.open(path, "r")) {
        reportError(kName, __FILE__, __LINE__, name + kCouldNotOpen);
        return -1;
    }

    DumpCounters counters;
    DumpResult result;
    {
        // The scope closes before any error is reported, so the dump is flushed and standard
        // output has its old format back whatever dumpChunks returned.
        StreamFormatGuard guard(std::cout);
        result = dumpChunks(file, std::cout, DumpForm::Indented, counters);
        std::cout.flush();
    }
    // After a failed dump the file is closed but the result of close is not reported, only the
    // dump's error.
    if (result == DumpResult::UnrecognizedChunk) {
        reportError(kName, __FILE__, __LINE__, kUnrecognizedChunk);
        file.close();
        return -1;
    }
    if (result == DumpResult::LeafReadError) {
        reportError(kName, __FILE__, __LINE__, name + kErrorReadingLeaf);
        file.close();
        return -1;
    }
    if (result == DumpResult::GroupReadError) {
        reportError(kName, __FILE__, __LINE__, name + kErrorReadingGroup);
        file.close();
        return -1;
    }
    if (!file.close()) {
        reportError(kName, __FILE__, __LINE__, name + kErrorClosing);
        return -1;
    }
    // dumpChunks sets descriptors to the running object count after each DOBJ, and restarts
    // objects at 0 on each SAMP before counting its SOBJ. With 3 DOBJ and a last SAMP holding 2
    // SOBJ, descriptors is 3 and objects 2, so this check fails.
    if (counters.descriptors != counters.objects) {
        reportError(kName, __FILE__, __LINE__, kObjectCountMismatch);
        return -1;
    }
    return 0;
}
