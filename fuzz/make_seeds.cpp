// Writes the seed corpus of the fuzz targets into a directory: the test file the library's
// own test writer makes, the multi-object scene with uniform, non-uniform and appended time
// lines, and files of deep, wide and namespaced object names.
#include "seed_scene.h"

#include <caf/CafUtils.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    bool ok = caftest((directory + "/caftest.caf").c_str()) == 0;
    ok = CafFuzz::writeSeedScene((directory + "/scene_uniform.caf").c_str(),
                                 CafFuzz::SeedSampling::Uniform) &&
         ok;
    ok = CafFuzz::writeSeedScene((directory + "/scene_nonuniform.caf").c_str(),
                                 CafFuzz::SeedSampling::NonUniform) &&
         ok;
    ok = CafFuzz::writeSeedScene((directory + "/scene_appended.caf").c_str(),
                                 CafFuzz::SeedSampling::Uniform, 2) &&
         ok;
    ok = CafFuzz::writeNameShapes((directory + "/names_deep.caf").c_str(), CafFuzz::SeedNames::Deep,
                                  1000) &&
         ok;
    ok = CafFuzz::writeNameShapes((directory + "/names_wide.caf").c_str(), CafFuzz::SeedNames::Wide,
                                  100) &&
         ok;
    ok = CafFuzz::writeNameShapes((directory + "/names_namespaced.caf").c_str(),
                                  CafFuzz::SeedNames::Namespaced, 100) &&
         ok;
    if (!ok)
        std::fprintf(stderr, "%s: could not write every seed into %s\n", argv[0], argv[1]);
    return ok ? 0 : 1;
}
