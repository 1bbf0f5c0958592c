#pragma once

// A small scene holding one object of every kind the views know, written through the
// read-write cache: the seed of the fuzz corpora and the file the corruption sweep cuts up.
// Values are small and distinct so that a file of a few kilobytes reaches every view.
#include <caf/CafDescriptors.h>
#include <caf/CafRwMemCache.h>

#include <memory>
#include <string>
#include <vector>

namespace CafFuzz {

/// Which time line the scene gets.
enum class SeedSampling {
    Uniform,  ///< samples at 1, 2, 3 (rate 1)
    NonUniform,  ///< samples at 1, 1.5, 4 (time table)
};

namespace seed_detail {

using namespace Caf;

template <class T>
inline void addLeaf(CafGroupChunk* group, unsigned int id, std::vector<T> values,
                    unsigned char compound = kCompoundNone,
                    unsigned char dimension = kDimensionNone)
{
    if (group != nullptr)
        group->addChild(std::make_unique<CafLeafChunk<T>>(id, compound, dimension, values));
}

inline CafGroupChunk* staticData(CafRwMemCache& cache, int objectIndex)
{
    return cache.meta.objects[static_cast<size_t>(objectIndex)].get();
}

// Object indices of the scene, in the order the objects are created.
enum : int { kTransform, kMesh, kCurve, kSurface, kLocator, kCoordSystem, kPoints, kObjectCount };

inline void describe(CafRwMemCache& cache)
{
    cache.meta.application = "seed writer";
    cache.meta.sourceFile = "seed.scene";
    cache.setName(kTransform, "|root|xform");
    cache.setName(kMesh, "|root|xform|ns:mesh");
    cache.setName(kCurve, "|root|curve");
    cache.setName(kSurface, "|root|surface");
    cache.setName(kLocator, "|root|locator");
    cache.setName(kCoordSystem, "|root|coords");
    cache.setName(kPoints, "|points");

    addLeaf<int>(staticData(cache, kTransform), kIdXFRM, {1});
    addLeaf<int>(staticData(cache, kTransform), kIdINHT, {0});
    addLeaf<int>(staticData(cache, kTransform), kIdMTRO, {2});
    auto transformAttrs = std::make_unique<CafDATRChunk>();
    transformAttrs->addAttr(true, "translateX", "double", kTypeDouble, kCompoundNone,
                            kDimensionScalar);
    transformAttrs->addStaticAttribute<double>("rotateY", {30.0}, "double", kCompoundNone,
                                               kDimensionScalar);
    cache.meta.objects[kTransform]->datr = std::move(transformAttrs);

    addLeaf<int>(staticData(cache, kMesh), kIdMESH, {1});
    addLeaf<int>(staticData(cache, kMesh), kIdMSPT, {0});
    addLeaf<int>(staticData(cache, kMesh), kIdPCNT, {4, 3});
    addLeaf<int>(staticData(cache, kMesh), kIdPIDS, {0, 1, 2, 3, 0, 2, 4});
    addLeaf<int>(staticData(cache, kMesh), kIdNCNT, {4, 3});
    addLeaf<int>(staticData(cache, kMesh), kIdNIDS, {0, 1, 2, 3, 4, 5, 6});
    auto meshAttrs = std::make_unique<CafDATRChunk>();
    meshAttrs->addAttr(true, "temperature", "float", kTypeFloat, kCompoundNone, kDimensionScalar);
    meshAttrs->addStaticAttribute<float>("rmanP__Pref",
                                         {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 2, 0}, "point",
                                         kCompoundPoint, kDimension3d);
    meshAttrs->addStaticAttribute<int>("mdShapeType", {1}, "int", kCompoundNone, kDimensionScalar);
    meshAttrs->addStaticAttribute<std::string>("shader", {"plastic", ""}, "string", kCompoundNone,
                                               kDimensionNone);
    meshAttrs->addStaticAttribute<long long>("id", {42}, "int64", kCompoundNone, kDimensionScalar);
    cache.meta.objects[kMesh]->datr = std::move(meshAttrs);

    addLeaf<int>(staticData(cache, kCurve), kIdNRBC, {1});
    addLeaf<int>(staticData(cache, kCurve), kIdDEGR, {3});
    addLeaf<std::string>(staticData(cache, kCurve), kIdFORM, {"kPeriodic"});
    addLeaf<float>(staticData(cache, kCurve), kIdKNTU, {0, 1, 2, 3, 4, 5, 6, 7, 8});

    addLeaf<int>(staticData(cache, kSurface), kIdNRBS, {1});
    // Degree 1 both ways: 4 open U rows and 3 periodic V columns from 4 x 2 stored points.
    addLeaf<int>(staticData(cache, kSurface), kIdDEGR, {1, 1});
    addLeaf<std::string>(staticData(cache, kSurface), kIdFORM, {"kOpen", "kPeriodic"});
    addLeaf<double>(staticData(cache, kSurface), kIdKNTU, {0, 0, 1, 1});
    addLeaf<double>(staticData(cache, kSurface), kIdKNTV, {0, 1, 2});
    auto surfaceAttrs = std::make_unique<CafDATRChunk>();
    surfaceAttrs->addStaticAttribute<float>("weight", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                            "float", kCompoundNone, kDimensionScalar);
    cache.meta.objects[kSurface]->datr = std::move(surfaceAttrs);

    addLeaf<int>(staticData(cache, kLocator), kIdELOC, {1});

    addLeaf<int>(staticData(cache, kCoordSystem), kIdLXCS, {1});
    auto coordAttrs = std::make_unique<CafDATRChunk>();
    coordAttrs->addStaticAttribute<int>("scoped", {0}, "int", kCompoundNone, kDimensionScalar);
    coordAttrs->addStaticAttribute<int>("displayShape", {3}, "int", kCompoundNone,
                                        kDimensionScalar);
    coordAttrs->addStaticAttribute<std::string>("parentRig", {"rig1"}, "string", kCompoundNone,
                                                kDimensionNone);
    cache.meta.objects[kCoordSystem]->datr = std::move(coordAttrs);

    addLeaf<float>(staticData(cache, kPoints), kIdBBOX, {-1, -1, -1, 1, 1, 1});
}

inline void recordSample(CafRwMemCache& cache, float time, float k)
{
    CafGroupChunk* transformSample = cache.allocSample(time, kTransform);
    addLeaf<double>(transformSample, kIdMTRX, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, k, 2 * k, 0, 1},
                    kCompoundTransform, kDimension4x4);
    auto animated = std::make_unique<CafATRSChunk>();
    addLeaf<double>(animated.get(), kIdATTR, {k}, kCompoundNone, kDimensionScalar);
    if (transformSample != nullptr)
        transformSample->addChild(std::move(animated));

    CafGroupChunk* meshSample = cache.allocSample(time, kMesh);
    addLeaf<float>(meshSample, kIdPOSI, {0, 0, k, 1, 0, k, 1, 1, k, 0, 1, k, 2, 2, k},
                   kCompoundPoint, kDimension3d);
    addLeaf<float>(meshSample, kIdVPNO, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1},
                   kCompoundNormal, kDimension3d);
    addLeaf<double>(meshSample, kIdPONO, {0, 0, 1, 0, 0, 1}, kCompoundNormal, kDimension3d);
    addLeaf<float>(meshSample, kIdVELO, {k, 0, 0, k, 0, 0, k, 0, 0, k, 0, 0, k, 0, 0},
                   kCompoundVector, kDimension3d);
    auto temperature = std::make_unique<CafATRSChunk>();
    addLeaf<float>(temperature.get(), kIdATTR, {20 + k}, kCompoundNone, kDimensionScalar);
    if (meshSample != nullptr)
        meshSample->addChild(std::move(temperature));

    addLeaf<float>(cache.allocSample(time, kCurve), kIdPOSI,
                   {0, 0, k, 1, 1, k, 2, 0, k, 3, 1, k, 4, 0, k}, kCompoundPoint, kDimension3d);
    addLeaf<float>(cache.allocSample(time, kSurface), kIdPOSI,
                   {0, 0, k, 1, 0, k, 2, 0, k, 3, 0, k, 0, 1, k, 1, 1, k, 2, 1, k, 3, 1, k},
                   kCompoundPoint, kDimension3d);
    addLeaf<double>(cache.allocSample(time, kLocator), kIdPOSI, {k, k, k}, kCompoundPoint,
                    kDimension3d);
    cache.allocSample(time, kCoordSystem);
    addLeaf<float>(cache.allocSample(time, kPoints), kIdPOSI, {k, 0, 0, 0, k, 0, 0, 0, k, 1},
                   kCompoundPoint, kDimension4d);
}

}  // namespace seed_detail

/// Writes the scene to `path` (replacing it). The scene is saved with `firstSamples` samples
/// (1 to 3); with `appendedSamples` > 0 it then grows by that many samples saved in place, so
/// the file holds an appended stream too. True on success.
inline bool writeSeedScene(const char* path, SeedSampling sampling, int appendedSamples = 0,
                           int firstSamples = 3)
{
    using namespace seed_detail;
    std::vector<float> times = sampling == SeedSampling::Uniform
                                   ? std::vector<float>{1.0f, 2.0f, 3.0f}
                                   : std::vector<float>{1.0f, 1.5f, 4.0f};
    if (firstSamples >= 1 && firstSamples < 3)
        times.resize(static_cast<size_t>(firstSamples));
    {
        CafRwMemCache cache;
        cache.setReserveCount(1);
        describe(cache);
        for (size_t i = 0; i < times.size(); ++i)
            recordSample(cache, times[i], static_cast<float>(i + 1));
        if (!cache.saveAs(path, nullptr, nullptr))
            return false;
    }
    if (appendedSamples <= 0)
        return true;
    CafRwMemCache cache;
    if (!cache.load(path, true))
        return false;
    for (int i = 0; i < appendedSamples; ++i)
        recordSample(cache, times.back() + 1.0f + static_cast<float>(i), 10.0f + i);
    return cache.save(nullptr, nullptr);
}

/// Object name shapes an attacker would choose. Building the hierarchy and looking names up
/// must stay linear in each of them.
enum class SeedNames {
    Deep,  ///< one path of `scale` "|a" components, and its half-way prefix
    Wide,  ///< `scale` siblings "|scene|objN"
    Namespaced,  ///< `scale` components each behind namespace prefixes, and odd ":" and "|"
};

/// The object names of a file of that shape and scale.
inline std::vector<std::string> seedNames(SeedNames shape, int scale)
{
    std::vector<std::string> names;
    std::string path;
    switch (shape) {
    case SeedNames::Deep:
        for (int i = 0; i < scale; ++i) {
            path += "|a";
            if (i == scale / 2)
                names.push_back(path);
        }
        names.insert(names.begin(), path);
        break;
    case SeedNames::Wide:
        for (int i = 0; i < scale; ++i)
            names.push_back("|scene|obj" + std::to_string(i));
        break;
    case SeedNames::Namespaced:
        path = "ns:";
        for (int i = 0; i < scale; ++i)
            path += "|x" + std::to_string(i % 10) + ":y:a";
        names = {path, ":", "|:|::|", "|ns:scene|ns:obj", "|scene|obj:"};
        break;
    }
    return names;
}

/// Writes a file whose objects carry the names of `shape` at `scale`, with one sample of
/// positions for the first object. True on success.
inline bool writeNameShapes(const char* path, SeedNames shape, int scale)
{
    using namespace seed_detail;
    const std::vector<std::string> names = seedNames(shape, scale);
    CafRwMemCache cache;
    for (size_t i = 0; i < names.size(); ++i)
        cache.setName(static_cast<int>(i), names[i].c_str());
    addLeaf<float>(cache.allocSample(1.0f, 0), kIdPOSI, {0, 0, 0}, kCompoundPoint, kDimension3d);
    return cache.saveAs(path, nullptr, nullptr);
}

}  // namespace CafFuzz
