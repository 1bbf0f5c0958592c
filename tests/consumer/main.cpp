// Writes a small chunk tree with nested groups and leaves, reads it back generically and checks
// that it is the same tree. Exit status 0 only when everything matches.
#include <caf/Caf.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Caf;

// Prints at indent zero into a string so that two chunks can be compared by their printed form.
// The equality check in main therefore covers only what print shows.
static std::string text(const CafChunk& chunk)
{
    std::ostringstream os;
    chunk.print(os, 0);
    return os.str();
}

// Builds the tree with the header lengths a reader would find, so printed forms compare.
static std::unique_ptr<CafGroupChunk> buildTree()
{
    auto root = std::make_unique<CafGroupChunk>(kIdMETA);
    root->addChild(
        std::make_unique<CafLeafChunk<std::string>>(kIdWAPP, std::vector<std::string>{"consumer"}));
    root->addChild(std::make_unique<CafLeafChunk<long long>>(kIdNSAM, std::vector<long long>{3}));
    auto object = std::make_unique<CafGroupChunk>(kIdDOBJ);
    object->addChild(std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint, kDimension3d,
                                                           std::vector<float>{0.5f, 1, -2}));
    auto matrix = std::make_unique<CafGroupChunk>(kIdXFRM);
    matrix->addChild(
        std::make_unique<CafLeafChunk<double>>(kIdMTRX, std::vector<double>(16, 0.25)));
    // Each inner group's length is set before that group is moved into its parent. Lengths are
    // filled in from the innermost group outwards, ending with the root, so every group carries
    // its figure when its parent's getLength is taken.
    matrix->header.length = matrix->getLength();
    object->addChild(std::move(matrix));
    object->addChild(std::make_unique<CafLeafChunk<int>>(kIdPCNT, std::vector<int>{3, 4}));
    object->header.length = object->getLength();
    root->addChild(std::move(object));
    root->header.length = root->getLength();
    return root;
}

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "consumer.caf";
    const auto tree = buildTree();
    // Written ahead of the tree, so the file holds two top-level chunks: this version leaf, then
    // the META group. The read-back check expects exactly that order and count.
    const CafLeafChunk<long long> version(kIdDCAF, {2});
    {
        CafFile file;
        // The short-circuit means close is reached only if every write succeeded. The enclosing
        // block destroys this file object before the same path is reopened for reading.
        if (!file.open(path, "w") || !version.write(file) || !tree->write(file) || !file.close()) {
            std::cerr << "cannot write " << path << "\n";
            return 1;
        }
    }
    if (!CafFile::isCafFile(path)) {
        std::cerr << path << " is not recognised as a CAF file\n";
        return 1;
    }
    std::vector<std::unique_ptr<CafChunk>> chunks;
    CafFile file;
    if (!file.open(path, "r"))
        return 1;
    CafHeader header;
    while (file.readHeader(header)) {
        // The chunk class is picked from the header's id and type. The loop ends when readHeader
        // fails, and between headers it relies on read having consumed the chunk's whole payload.
        std::unique_ptr<CafChunk> chunk(CafChunk::create(header.id, header.type));
        if (!chunk->read(header, file)) {
            std::cerr << "cannot read a chunk back\n";
            return 1;
        }
        chunks.push_back(std::move(chunk));
    }
    if (chunks.size() != 2 || text(*chunks[0]) != text(version) ||
        text(*chunks[1]) != text(*tree)) {
        std::cerr << "read back differs:\n";
        for (const auto& chunk : chunks)
            chunk->print(std::cerr, 0) << "\n";
        return 1;
    }
    // Reached only when everything matched, so a failing run leaves its file behind.
    std::remove(path);
    std::cout << "consumer: tree read back equal\n";
    return 0;
}
