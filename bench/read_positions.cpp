// The C++ side of bench/python_read.py: reads every sample's positions of one object the way
// the Python module does (a bounded read-only cache, the factory's view, a copy per sample) and
// prints the seconds each repetition took, one per line.
//
//   read_positions FILE OBJECT-INDEX MAX-SAMPLES REPETITIONS
#include <caf/Caf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace Caf;

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: read_positions FILE OBJECT-INDEX MAX-SAMPLES REPETITIONS\n");
        return 2;
    }
    const int object = std::atoi(argv[2]);
    const int maxSamples = std::atoi(argv[3]);
    const int repetitions = std::atoi(argv[4]);
    double sink = 0;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
        CafRoMemCache cache;
        if (!cache.load(argv[1], true, maxSamples))
            return 1;
        std::unique_ptr<CafHelperObj> view(CafHelperObjFactory(&cache).cafObjBuilder(object));
        auto* points = dynamic_cast<GeometryCafObj*>(view.get());
        if (!points)
            return 1;
        const int samples = static_cast<int>(cache.jumpTable.size());
        for (int s = 0; s < samples; ++s) {
            std::vector<float> values;
            CafHelperObj::AnimationState state;
            int dimension = 0;
            if (!points->getPosition(s, values, state, dimension) || values.empty())
                return 1;
            sink += values[values.size() / 2];
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.6f\n", took.count());
    }
    // Printed so the reads cannot be optimised away.
    std::fprintf(stderr, "checksum %g\n", sink);
    return 0;
}
