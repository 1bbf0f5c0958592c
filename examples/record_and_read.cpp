// Records a point set over three frames, saves it, and reads a position back between frames.
// The README shows this program; it is built with the examples so it cannot drift from the API.
#include <caf/Caf.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace Caf;

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "points.caf";

    // Record: one SOBJ group per object and frame, filled with data chunks.
    CafRwMemCache writer;
    writer.setName(0, "|scene|points");
    for (int frame = 1; frame <= 3; ++frame) {
        CafGroupChunk* sample = writer.allocSample(static_cast<float>(frame), 0);
        if (!sample)
            return 1;
        const float x = static_cast<float>(frame);
        sample->addChild(std::make_unique<CafLeafChunk<float>>(
            kIdPOSI, kCompoundPoint, kDimension3d, std::vector<float>{x, 0, 0, x, 1, 0}));
    }
    bool saved = false;
    bool deleted = false;
    if (!writer.saveAs(path, &saved, &deleted) || !saved)
        return 1;

    // Read: load read-only, let the factory pick the view, and blend between frames.
    CafRoMemCache reader;
    if (!reader.load(path, true))
        return 1;
    CafHelperObjFactory factory(&reader);
    std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(0));
    auto* points = dynamic_cast<GeometryCafObj*>(view.get());
    if (!points)
        return 1;
    CafInterpolationHints hints;  // linear blending by default
    std::vector<float> positions;
    CafHelperObj::AnimationState state;
    int dimension = 0;
    if (!points->getPositionAtTime(1.5f, hints, positions, state, dimension))
        return 1;
    std::printf("%s: first point at frame 1.5 is (%g, %g, %g)\n", path, positions[0], positions[1],
                positions[2]);
    return 0;
}
