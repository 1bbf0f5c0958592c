// A small demo of the chunk container: writes a file with a version chunk and a group of typed
// leaves, then reads every chunk back and prints the tree as indented text.
#include <caf/CafChunks.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace Caf;

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "demo.caf";

    CafGroupChunk meta(kIdMETA);
    meta.addChild(std::make_unique<CafLeafChunk<std::string>>(kIdWAPP, std::vector<std::string>{"demo"}));
    meta.addChild(std::make_unique<CafLeafChunk<long long>>(kIdNSAM, std::vector<long long>{1}));
    meta.addChild(std::make_unique<CafLeafChunk<float>>(kIdFTIM, std::vector<float>{1.0f}));
    auto object = std::make_unique<CafGroupChunk>(kIdDOBJ);
    object->addChild(std::make_unique<CafLeafChunk<std::string>>(kIdNAME, std::vector<std::string>{"|cube"}));
    object->addChild(std::make_unique<CafLeafChunk<float>>(
        kIdPOSI, kCompoundPoint, kDimension3d, std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
    object->addChild(std::make_unique<CafLeafChunk<int>>(kIdPCNT, std::vector<int>{4}));
    object->addChild(std::make_unique<CafLeafChunk<int>>(kIdPIDS, std::vector<int>{0, 1, 2, 3}));
    meta.addChild(std::move(object));

    CafFile out;
    if (!out.open(path.c_str(), "w") || !CafLeafChunk<long long>(kIdDCAF, {2}).write(out) ||
        !meta.write(out) || !out.close()) {
        std::cerr << "demo: cannot write " << path << "\n";
        return 1;
    }
    std::cout << "wrote " << path << "\n";

    CafFile in;
    if (!in.open(path.c_str(), "r")) {
        std::cerr << "demo: cannot open " << path << "\n";
        return 1;
    }
    CafHeader header;
    while (in.readHeader(header)) {
        std::unique_ptr<CafChunk> chunk(CafChunk::create(header.id, header.type));
        if (!chunk->read(header, in)) {
            std::cerr << "demo: cannot read " << path << "\n";
            return 1;
        }
        chunk->print(std::cout, 0) << std::endl;
    }
    return 0;
}
