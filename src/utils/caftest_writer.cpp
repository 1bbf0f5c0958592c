// caftest: writes a small fixed CAF file, the smallest complete example of writing a file with
// the chunk writer, the descriptor chunks and the sample-stream writer, in the order a real
// writer uses them.
#include <caf/CafUtils.h>

#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>
#include <caf/CafSamples.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace Caf;

namespace {

// Writes the failure line of one step and gives the utility's failure result.
int fail(int line, const char* message)
{
    std::cerr << "caftest at " << __FILE__ << ":" << line << " Error " << message << std::endl;
    return -1;
}

bool writeFloatLeaf(CafFile& file, unsigned int id, const std::vector<float>& values)
{
    CafHeader header;
    header.id = id;
    header.type = kTypeFloat;
    header.length = static_cast<long long>(values.size() * sizeof(float));
    return file.writeChunk(header, values.data(), -1);
}

// One object's sample data: positions and velocities of `count` points, 3*i and 4*i for the
// second object, i and 2*i for the first.
bool writeObject(CafSAMSChunk& sams, CafFile& file, int count, float positionStep,
                 float velocityStep, int& failedLine, const char*& failedMessage)
{
    std::vector<float> positions(static_cast<size_t>(count));
    std::vector<float> velocities(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        positions[static_cast<size_t>(i)] = positionStep * static_cast<float>(i);
        velocities[static_cast<size_t>(i)] = velocityStep * static_cast<float>(i);
    }
    if (!sams.writeStartSOBJChunk(file)) {
        failedLine = __LINE__;
        failedMessage = "starting SOBJ chunk";
        return false;
    }
    if (!writeFloatLeaf(file, kIdPOSI, positions)) {
        failedLine = __LINE__;
        failedMessage = "writing POS chunk";
        return false;
    }
    if (!writeFloatLeaf(file, kIdVELO, velocities)) {
        failedLine = __LINE__;
        failedMessage = "writing VELO chunk";
        return false;
    }
    if (!sams.writeEndSOBJChunk(file)) {
        failedLine = __LINE__;
        failedMessage = "ending SOBJ chunk";
        return false;
    }
    return true;
}

}  // namespace

int caftest(const char* path)
{
    CafFile file;
    if (!path || !file.open(path, "w"))
        return fail(__LINE__, "opening file");

    CafDCAFChunk dcaf;
    dcaf.version = 1;
    if (!dcaf.write(file))
        return fail(__LINE__, "writing DCAF chunk");

    CafMETAChunk meta;
    meta.numSamples = 0;
    meta.firstTime = 5.0f;
    meta.lastTime = 7.0f;
    meta.rate = 1.0f;
    meta.space = 0;
    meta.date = 0;
    meta.addDOBJ("foo");
    meta.addDOBJ("bar");
    meta.addChild(std::make_unique<CafLeafChunk<std::string>>(
        makeChunkId("ABCD"), std::vector<std::string>{"aaa", "bbb", "ccc", "ddd"}));
    if (!meta.write(file))
        return fail(__LINE__, "writing META chunk");

    CafSAMSChunk sams;
    if (!sams.writeStart(file, 1, 2, false))
        return fail(__LINE__, "starting SAMS chunk");
    if (!sams.writeStartSAMPChunk(file, 2, nullptr))
        return fail(__LINE__, "starting SAMP chunk");

    int failedLine = 0;
    const char* failedMessage = "";
    if (!writeObject(sams, file, 4, 1.0f, 2.0f, failedLine, failedMessage) ||
        !writeObject(sams, file, 10, 3.0f, 4.0f, failedLine, failedMessage))
        return fail(failedLine, failedMessage);

    if (!sams.writeEndSAMPChunk(file))
        return fail(__LINE__, "ending SAMP chunk");
    if (!sams.writeEnd(file))
        return fail(__LINE__, "end SAMS chunk");
    if (!file.close())
        return fail(__LINE__, "closing CAF file");
    return 0;
}
