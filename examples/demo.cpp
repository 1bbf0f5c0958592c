// A tour of libTolmCaf: records a small animated scene through the read-write cache, saves it,
// reads it back read-only (object hierarchy, file summary, values between samples under each
// interpolation mode), then reopens it read-write and appends a few frames.
//
// Usage: demo [FILE]   (default "demo.caf" in the current directory)
// Exit status 0 on success; 1 with a "demo: error: ..." line on standard error otherwise.
#include <caf/Caf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using namespace Caf;

namespace {

// The scene. An object's index is its position in this table and in the file's object list.
enum SceneObject { kArm, kHand, kFinger, kTarget, kFrame, kObjectCount };
const char* const kObjectNames[kObjectCount] = {"|scene|arm", "|scene|arm|hand",
                                                "|scene|arm|hand|finger", "|scene|target",
                                                "|scene|camera|frame"};

// Attribute indices: animated attributes are numbered first, so they are added first.
constexpr int kArmRotateZ = 0;
constexpr int kArmTranslateX = 1;

// Frames recorded first, and frames appended afterwards.
constexpr int kFirstFrame = 1;
constexpr int kLastFrame = 5;
constexpr int kAppendedFrames = 3;

// The point of the mesh that the demo follows: a corner of its top face.
constexpr int kTrackedPoint = 6;

// The animation, as functions of the frame. Curved on purpose, so that the interpolation modes
// give visibly different values between samples.
double armRotateZ(float frame)
{
    return 10.0 * frame * frame;
}  // degrees
double armTranslateX(float frame)
{
    return 0.5 * frame;
}
constexpr double kArmTranslateY = 1.0;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
float handLift(float frame)
{
    return 1.0f + 0.5f * std::sin(frame);
}

// Every step reports its failure by printing one line and returning false.
bool fail(const std::string& message)
{
    std::cerr << "demo: error: " << message << std::endl;
    return false;
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

template <typename T>
CafChunk* addLeaf(CafGroupChunk& group, unsigned int id, unsigned char compound,
                  unsigned char dimension, const std::vector<T>& values)
{
    return group.addChild(std::make_unique<CafLeafChunk<T>>(id, compound, dimension, values));
}

// Marker chunks tell readers which kind of object they look at.
void addMarker(CafGroupChunk& group, unsigned int id)
{
    addLeaf<int>(group, id, kCompoundNone, kDimensionScalar, {1});
}

// The arm's matrix, built from the same named parameters that are stored as its attributes,
// so that readers blending either get the same motion.
std::vector<double> armMatrix(float frame)
{
    DGTransform<double> transform;
    transform.param[DGTransform<double>::kTranslateX] = armTranslateX(frame);
    transform.param[DGTransform<double>::kTranslateY] = kArmTranslateY;
    transform.param[DGTransform<double>::kRotateZ] = armRotateZ(frame) * kRadiansPerDegree;
    const DGMatrix4<double>& m = transform.matrix();
    return std::vector<double>(m.m, m.m + 16);
}

// A unit box whose top face rises and falls.
std::vector<float> handPositions(float frame)
{
    const float top = handLift(frame);
    return {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, top, 0, 1, top, 0, 1, top, 1, 0, top, 1};
}

// Per-point normals of the box, pointing away from its centre.
std::vector<float> handNormals(const std::vector<float>& positions)
{
    std::vector<float> normals(positions.size());
    const float centre[3] = {0.5f, positions[13] * 0.5f, 0.5f};
    for (size_t p = 0; p + 2 < positions.size(); p += 3) {
        float length = 0;
        for (int c = 0; c < 3; ++c) {
            normals[p + c] = positions[p + c] - centre[c];
            length += normals[p + c] * normals[p + c];
        }
        for (int c = 0; c < 3; ++c)
            normals[p + c] /= std::sqrt(length);
    }
    return normals;
}

// Five control points of a cubic curve that waves.
std::vector<float> fingerPoints(float frame)
{
    std::vector<float> points;
    for (int i = 0; i < 5; ++i) {
        points.push_back(0.25f * static_cast<float>(i));
        points.push_back(0.2f * std::sin(frame + static_cast<float>(i)));
        points.push_back(0.0f);
    }
    return points;
}

// Everything that does not change over time: names, markers, topology, attribute descriptors.
bool describeScene(CafRwMemCache& cache)
{
    cache.meta.application = "libTolmCaf demo";
    cache.meta.sourceFile = "demo scene";
    for (int i = 0; i < kObjectCount; ++i)
        cache.setName(i, kObjectNames[i]);
    if (cache.meta.objects.size() != kObjectCount)
        return fail("the cache did not create the scene's objects");

    CafDOBJChunk& arm = *cache.meta.objects[kArm];
    addMarker(arm, kIdXFRM);
    addLeaf<int>(arm, kIdINHT, kCompoundNone, kDimensionScalar, {1});
    arm.datr = std::make_unique<CafDATRChunk>();
    if (arm.datr->addAttr(true, "rotateZ", "double", kTypeDouble, kCompoundNone,
                          kDimensionScalar) != kArmRotateZ ||
        arm.datr->addAttr(true, "translateX", "double", kTypeDouble, kCompoundNone,
                          kDimensionScalar) != kArmTranslateX ||
        !arm.datr->addStaticAttribute<double>("translateY", {kArmTranslateY}, "double",
                                              kCompoundNone, kDimensionScalar) ||
        !arm.datr->addStaticAttribute<std::string>("label", {"upper arm"}, "string", kCompoundNone,
                                                   kDimensionNone))
        return fail("cannot describe the attributes of " + arm.name);

    CafDOBJChunk& hand = *cache.meta.objects[kHand];
    addMarker(hand, kIdMESH);
    addLeaf<int>(hand, kIdMSPT, kCompoundNone, kDimensionScalar, {1});  // polygons
    addLeaf<int>(hand, kIdPCNT, kCompoundNone, kDimensionScalar, {4, 4, 4, 4, 4, 4});
    addLeaf<int>(hand, kIdPIDS, kCompoundNone, kDimensionScalar,
                 {0, 1, 2, 3, 4, 7, 6, 5, 0, 4, 5, 1, 1, 5, 6, 2, 2, 6, 7, 3, 3, 7, 4, 0});
    hand.datr = std::make_unique<CafDATRChunk>();
    if (hand.datr->addAttr(true, "lift", "double", kTypeDouble, kCompoundNone, kDimensionScalar) !=
            0 ||
        !hand.datr->addStaticAttribute<std::string>("material", {"rubber"}, "string", kCompoundNone,
                                                    kDimensionNone))
        return fail("cannot describe the attributes of " + hand.name);

    CafDOBJChunk& finger = *cache.meta.objects[kFinger];
    addMarker(finger, kIdNRBC);
    addLeaf<int>(finger, kIdDEGR, kCompoundNone, kDimensionScalar, {3});
    addLeaf<std::string>(finger, kIdFORM, kCompoundNone, kDimensionNone, {"kOpen"});
    addLeaf<float>(finger, kIdKNTU, kCompoundNone, kDimensionScalar, {0, 0, 0, 1, 2, 2, 2});

    CafDOBJChunk& target = *cache.meta.objects[kTarget];
    addMarker(target, kIdELOC);
    target.datr = std::make_unique<CafDATRChunk>();
    if (target.datr->addAttr(true, "visibility", "int", kTypeInt32, kCompoundNone,
                             kDimensionScalar) != 0 ||
        !target.datr->addStaticAttribute<float>("size", {0.5f}, "float", kCompoundNone,
                                                kDimensionScalar))
        return fail("cannot describe the attributes of " + target.name);

    CafDOBJChunk& frame = *cache.meta.objects[kFrame];
    addMarker(frame, kIdLXCS);
    frame.datr = std::make_unique<CafDATRChunk>();
    if (!frame.datr->addStaticAttribute<int>("displayShape", {3}, "int", kCompoundNone,
                                             kDimensionScalar) ||
        !frame.datr->addStaticAttribute<std::string>("parentRig", {kObjectNames[kArm]}, "string",
                                                     kCompoundNone, kDimensionNone))
        return fail("cannot describe the attributes of " + frame.name);
    return true;
}

// The group holding an object's animated attribute values at one sample, in attribute order.
CafGroupChunk& addAttributeValues(CafGroupChunk& sample)
{
    return static_cast<CafGroupChunk&>(*sample.addChild(std::make_unique<CafATRSChunk>()));
}

// One frame of the animation: every animated object's data at that time.
bool recordFrame(CafRwMemCache& cache, float frame)
{
    CafGroupChunk* sample[kObjectCount] = {};
    for (int i : {kArm, kHand, kFinger, kTarget}) {
        sample[i] = cache.allocSample(frame, i);
        if (!sample[i])
            return fail("allocSample refused frame " + format("%g", frame));
    }

    CafGroupChunk& armValues = addAttributeValues(*sample[kArm]);
    addLeaf<double>(armValues, kIdATTR, kCompoundNone, kDimensionScalar, {armRotateZ(frame)});
    addLeaf<double>(armValues, kIdATTR, kCompoundNone, kDimensionScalar, {armTranslateX(frame)});
    addLeaf<double>(*sample[kArm], kIdMTRX, kCompoundTransform, kDimension4x4, armMatrix(frame));

    const std::vector<float> positions = handPositions(frame);
    addLeaf<float>(*sample[kHand], kIdPOSI, kCompoundPoint, kDimension3d, positions);
    addLeaf<float>(*sample[kHand], kIdVPNO, kCompoundNormal, kDimension3d, handNormals(positions));
    addLeaf<double>(addAttributeValues(*sample[kHand]), kIdATTR, kCompoundNone, kDimensionScalar,
                    {static_cast<double>(handLift(frame))});

    addLeaf<float>(*sample[kFinger], kIdPOSI, kCompoundPoint, kDimension3d, fingerPoints(frame));

    addLeaf<int>(addAttributeValues(*sample[kTarget]), kIdATTR, kCompoundNone, kDimensionScalar,
                 {static_cast<int>(frame) % 2});
    return true;
}

bool recordFrames(CafRwMemCache& cache, int first, int last)
{
    for (int frame = first; frame <= last; ++frame)
        if (!recordFrame(cache, static_cast<float>(frame)))
            return false;
    return true;
}

bool fileSize(const std::string& path, unsigned long long& size)
{
    std::error_code error;
    size = std::filesystem::file_size(path, error);
    return !error || fail("cannot stat " + path + ": " + error.message());
}

// ---------------------------------------------------------------------------------------------

bool recordAndSave(const std::string& path)
{
    CafRwMemCache cache;
    if (!describeScene(cache) || !recordFrames(cache, kFirstFrame, kLastFrame))
        return false;
    bool saved = false;
    bool deleted = false;
    if (!cache.saveAs(path.c_str(), &saved, &deleted) || !saved)
        return fail("cannot save " + path);
    std::cout << "recorded " << cache.meta.objects.size() << " objects at frames " << kFirstFrame
              << " to " << kLastFrame << " and saved them to " << path << "\n";
    return true;
}

// The most specific kind among a view's type names.
const char* viewKind(const CafHelperObj& view)
{
    for (const char* kind :
         {mesh, nurbscurve, nurbssurface, geometry, transform, locator, lxcoordsystem})
        if (view.isA(kind))
            return kind;
    return helperObj;
}

void printNode(const CafHierarchyNode& node, int depth)
{
    for (const CafHierarchyNode* child : node.children) {
        std::string line = std::string(2 * depth + 2, ' ') + child->name;
        if (child->view) {
            line.resize(std::max<size_t>(line.size() + 1, 30), ' ');
            line += "#" + std::to_string(child->objectIndex) + " " + viewKind(*child->view);
        }
        std::cout << line << "\n";
        printNode(*child, depth + 1);
    }
}

std::string formatMatrix(const std::vector<double>& m)
{
    std::string text = "[";
    for (size_t i = 0; i < m.size(); ++i)
        text += (i == 0 ? "" : i % 4 == 0 ? " | " : " ") + format("%.3g", m[i]);
    return text + "]";
}

// Values at a time between two samples, under each interpolation mode, beside the exact ones.
bool printBetweenSamples(CafRoMemCache& cache, float time)
{
    CafHelperObjFactory factory(&cache);
    std::unique_ptr<CafHelperObj> armView(factory.cafObjBuilder(kArm));
    std::unique_ptr<CafHelperObj> handView(factory.cafObjBuilder(kHand));
    auto* arm = dynamic_cast<TransformCafObj*>(armView.get());
    auto* hand = dynamic_cast<GeometryCafObj*>(handView.get());
    if (!arm || !hand)
        return fail("the arm or the hand was not given the expected view");

    std::cout << "\nat frame " << format("%g", time) << ": arm rotateZ, y of hand point "
              << kTrackedPoint << ", arm matrix\n";
    std::cout << "  exact      " << format("%7.3f", armRotateZ(time)) << "  "
              << format("%6.4f", handLift(time)) << "  " << formatMatrix(armMatrix(time)) << "\n";
    const char* const modeNames[] = {"none", "linear", "quadratic", "cubic"};
    for (int mode = CafInterpolationHints::kNone; mode <= CafInterpolationHints::kCubic; ++mode) {
        CafInterpolationHints hints;
        hints.interpMode = mode;
        CafHelperObj::AnimationState state = CafHelperObj::kStatic;
        int dimension = 0;
        std::vector<double> rotateZ;
        std::vector<float> positions;
        std::vector<double> matrix;
        if (!arm->getAttrAtTime(time, kArmRotateZ, hints, rotateZ, dimension) || rotateZ.empty())
            return fail(std::string("rotateZ at a time, mode ") + modeNames[mode]);
        if (!hand->getPositionAtTime(time, hints, positions, state, dimension) ||
            positions.size() < 3 * (kTrackedPoint + 1))
            return fail(std::string("positions at a time, mode ") + modeNames[mode]);
        if (!arm->getTransformAtTime(time, hints, matrix, state))
            return fail(std::string("matrix at a time, mode ") + modeNames[mode]);
        std::string label = modeNames[mode];
        label.resize(10, ' ');
        std::cout << "  " << label << " " << format("%7.3f", rotateZ[0]) << "  "
                  << format("%6.4f", positions[3 * kTrackedPoint + 1]) << "  "
                  << formatMatrix(matrix) << "\n";
    }
    return true;
}

bool readBack(const std::string& path)
{
    CafRoMemCache cache;
    if (!cache.load(path.c_str(), true))
        return fail("cannot load " + path + " read-only");
    if (cache.meta.objects.size() != kObjectCount)
        return fail(path + " holds " + std::to_string(cache.meta.objects.size()) +
                    " objects instead of " + std::to_string(kObjectCount));

    std::cout << "\nhierarchy (object index, view kind):\n";
    {
        CafHierarchy hierarchy(cache);
        printNode(*hierarchy.root, 0);
    }

    std::cout << "\nsummary:\n" << std::flush;
    if (cafinfo(path.c_str()) != 0)
        return fail("cafinfo could not read " + path);

    return printBetweenSamples(cache, 2.5f);
}

// Reopens the file read-write, records frames after the last one and saves them into it.
bool appendFrames(const std::string& path)
{
    unsigned long long sizeBefore = 0;
    if (!fileSize(path, sizeBefore))
        return false;
    CafRwMemCache cache;
    if (!cache.load(path.c_str(), true))
        return fail("cannot load " + path + " read-write");
    const long long samplesBefore = cache.meta.numSamples;
    const int first = static_cast<int>(cache.meta.lastTime) + 1;
    const int last = first + kAppendedFrames - 1;
    if (!recordFrames(cache, first, last))
        return false;

    // Writing only the new samples behind the stored ones is tried first; when the edits rule
    // that out, save rewrites the whole file.
    const bool inPlace = cache.append();
    bool saved = inPlace;
    bool deleted = false;
    if (!inPlace && (!cache.save(&saved, &deleted) || !saved))
        return fail("cannot save the appended frames to " + path);

    CafRoMemCache check;
    unsigned long long sizeAfter = 0;
    if (!check.load(path.c_str(), true) || !fileSize(path, sizeAfter))
        return fail("cannot reload " + path + " after the append");
    const long long samplesAfter = check.meta.numSamples;
    if (samplesAfter != samplesBefore + kAppendedFrames || sizeAfter <= sizeBefore)
        return fail("the append did not add " + std::to_string(kAppendedFrames) + " samples");

    GeometryCafObj hand(&check, kHand);
    std::vector<float> positions;
    CafHelperObj::AnimationState state = CafHelperObj::kStatic;
    int dimension = 0;
    if (!hand.getPosition(check.getSampleIndex(static_cast<float>(last)), positions, state,
                          dimension) ||
        positions.size() < 3 * (kTrackedPoint + 1))
        return fail("the hand has no positions at the appended frame " + std::to_string(last));

    std::cout << "\nappended frames " << first << " to " << last << " ("
              << (inPlace ? "written in place" : "file rewritten") << "):\n"
              << "  before: " << samplesBefore << " samples, " << sizeBefore << " bytes\n"
              << "  after:  " << samplesAfter << " samples, " << sizeAfter << " bytes\n"
              << "  y of hand point " << kTrackedPoint << " at frame " << last << ": "
              << format("%6.4f", positions[3 * kTrackedPoint + 1]) << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "demo.caf";
    if (!recordAndSave(path) || !readBack(path) || !appendFrames(path))
        return 1;
    std::cout << "\ndone: " << path << std::endl;
    return 0;
}
