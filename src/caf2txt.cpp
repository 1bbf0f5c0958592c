// caf2txt: every chunk of a CAF file as one line of text, in file order.
#include <caf/CafUtils.h>

#include <caf/CafChunks.h>

#include "internal_utils.h"

#include <iostream>
#include <memory>

namespace Caf {
namespace utils {

DumpResult dumpChunks(CafFile& file, std::ostream& out, DumpForm form, DumpCounters& counters)
{
    const bool indented = form == DumpForm::Indented;
    int depth = static_cast<int>(file.groupDepth());
    CafHeader header;
    for (;;) {
        // Damage inside a group is reported, not taken for the end of the data: a header that
        // straddles its group's end, or a group running past its parent or the file.
        if (!file.headerFits())
            return DumpResult::GroupReadError;
        if (!file.readHeader(header))
            break;
        if (header.type == kTypeGroup && !file.payloadFits(header))
            return DumpResult::GroupReadError;
        if (header.type != kTypeGroup && header.length != 0) {
            if (!indented && header.id == kIdDATE) {
                // The date stamp changes on every save of the same data; comparisons ignore it.
                out << "DATE skipped";
                if (!file.skipData(header))
                    return DumpResult::LeafReadError;
            } else {
                // Checked before the chunk allocates room for the payload the header claims.
                if (!file.payloadFits(header))
                    return DumpResult::LeafReadError;
                std::unique_ptr<CafChunk> leaf(CafChunk::create(header.id, header.type));
                if (!leaf)
                    return DumpResult::UnrecognizedChunk;
                if (!leaf->read(header, file))
                    return DumpResult::LeafReadError;
                leaf->print(out, indented ? depth : 0);
            }
        } else if (indented) {
            printIndent(out, depth);
            header.print(out);
            out << " : ";
            if (header.id == kIdSAMP) {
                out << "#" << counters.samples++;
                counters.objects = 0;
            } else if (header.id == kIdDOBJ) {
                out << "#" << counters.objects++;
                counters.descriptors = counters.objects;
            } else if (header.id == kIdSOBJ) {
                out << "#" << counters.objects++;
            }
        } else {
            header.print(out);
        }
        depth = static_cast<int>(file.groupDepth());
        out << "\n";
        if (indented)
            out.flush();
    }
    return DumpResult::Done;
}

} // namespace utils
} // namespace Caf

namespace {

/// Leaf prints leave the stream's precision at 8 or 16; the caller's standard output should not
/// keep that setting after the dump.
class StreamFormatGuard {
public:
    explicit StreamFormatGuard(std::ostream& stream)
        : m_stream(stream), m_flags(stream.flags()), m_precision(stream.precision())
    {
    }
    ~StreamFormatGuard()
    {
        m_stream.flags(m_flags);
        m_stream.precision(m_precision);
    }
    StreamFormatGuard(const StreamFormatGuard&) = delete;
    StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

private:
    std::ostream& m_stream;
    std::ios::fmtflags m_flags;
    std::streamsize m_precision;
};

} // namespace

int caf2txt(const char* path)
{
    using namespace Caf;
    using namespace Caf::utils;
    static const char* const kName = "caf2txt";
    const std::string name = pathText(path);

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
        StreamFormatGuard guard(std::cout);
        result = dumpChunks(file, std::cout, DumpForm::Indented, counters);
        std::cout.flush();
    }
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
    if (counters.descriptors != counters.objects) {
        reportError(kName, __FILE__, __LINE__, kObjectCountMismatch);
        return -1;
    }
    return 0;
}
