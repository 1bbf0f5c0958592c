// Fuzz body: the chunk layer alone. Every top-level chunk becomes a chunk tree through the
// generic factory, is printed, deep-copied, and written back together with its copy.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <caf/CafChunks.h>

#include <memory>
#include <sstream>

int fuzzChunks(const uint8_t* data, size_t size)
{
    using namespace Caf;
    CafFuzz::ScratchFile input("chunks_in");
    CafFuzz::ScratchFile output("chunks_out");
    if (!input.write(data, size))
        return 0;

    CafFile reader;
    CafFile writer;
    if (!reader.open(input.path(), "r") || !writer.open(output.path(), "w"))
        return 0;
    std::ostringstream text;
    const CafFuzz::HeapBudget budget(size);
    int written = 0;
    CafHeader header;
    while (reader.readHeader(header)) {
        std::unique_ptr<CafChunk> chunk(CafChunk::create(header.id, header.type));
        if (!chunk->read(header, reader))
            break;
        chunk->print(text, 0);
        chunk->getLength();
        if (!chunk->write(writer))
            break;
        ++written;
        std::unique_ptr<CafChunk> copy(CafChunk::copy(chunk.get()));
        budget.check("holding a chunk tree and its copy", 2);
        if (copy) {
            copy->print(text, 1);
            if (!copy->write(writer))
                break;
            ++written;
        }
        chunk->reset();
        // The text of a large tree is of no interest; keep the sink from growing without end.
        text.str(std::string());
    }
    if (!writer.close())
        return 0;

    // Every chunk the library wrote must read back.
    int readBack = 0;
    if (reader.open(output.path(), "r")) {
        while (reader.readHeader(header)) {
            std::unique_ptr<CafChunk> chunk(CafChunk::create(header.id, header.type));
            if (!chunk->read(header, reader))
                break;
            ++readBack;
        }
    }
    if (readBack != written)
        CafFuzz::invariantBroken("a written chunk does not read back", output.path());
    return 0;
}
