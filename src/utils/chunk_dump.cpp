// The sequential chunk walk behind two utilities: caf2txt prints its indented form, cafdiff
// compares the flat forms of two files.
#include <caf/CafChunks.h>

#include "internal_utils.h"

#include <memory>
#include <ostream>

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

}  // namespace utils
}  // namespace Caf
