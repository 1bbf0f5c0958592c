// Records a scene frame by frame the way a host does while it plays an animation: every object
// gets its group at each new frame, the cache is saved every few frames (each save appends the
// new frames in place), and saved frames are dropped from memory so that it stays flat however
// long the shot. A crash of the host loses at most the frames since the last save.
//
//   record_scene FILE [OBJECTS] [POINTS] [FRAMES] [SAVE_EVERY]
#include <caf/CafChunks.h>
#include <caf/CafRwMemCache.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace Caf;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: record_scene FILE [OBJECTS] [POINTS] [FRAMES] [SAVE_EVERY]\n");
        return 1;
    }
    const char* path = argv[1];
    const int objects = argc > 2 ? std::atoi(argv[2]) : 10;
    const int points = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int frames = argc > 4 ? std::atoi(argv[4]) : 48;
    const int saveEvery = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;

    CafRwMemCache cache;
    cache.meta.application = "record_scene";
    // Only the newest saved frame stays in memory; older ones are read back from the file if
    // the host asks for them again.
    cache.setMaxSavedSamples(1);
    for (int k = 0; k < objects; ++k)
        cache.setName(k, ("|scene|object" + std::to_string(k)).c_str());

    bool firstSave = true;
    for (int frame = 1; frame <= frames; ++frame) {
        for (int k = 0; k < objects; ++k) {
            CafGroupChunk* group = cache.allocSample(static_cast<float>(frame), k);
            auto positions =
                std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint, kDimension3d);
            positions->data.resize(3 * static_cast<size_t>(points));
            for (size_t i = 0; i < positions->data.size(); ++i)
                positions->data[i] = static_cast<float>(frame) + static_cast<float>(i % 7);
            group->addChild(std::move(positions));
        }
        if (frame % saveEvery == 0 || frame == frames) {
            // The first save writes the file; later ones append the new frames in place.
            const bool ok =
                firstSave ? cache.saveAs(path, nullptr, nullptr) : cache.save(nullptr, nullptr);
            if (!ok) {
                std::fprintf(stderr, "record_scene: saving frame %d failed\n", frame);
                return 1;
            }
            firstSave = false;
        }
    }
    std::printf("recorded %d frames of %d objects into %s\n", frames, objects, path);
    return 0;
}
