#pragma once

// Bodies of the fuzz targets. They compile with any compiler and need no fuzzing engine: the
// libFuzzer entry points, the corpus replay driver and the regression test all call them. Each
// takes the raw bytes of a would-be CAF file, must never crash, hang or allocate far beyond the
// input's size, and returns 0.
#include <cstddef>
#include <cstdint>

namespace Caf {
class CafRoMemCache;
}

/// Reads every top-level chunk into a chunk tree, prints it, deep-copies it and writes both
/// back to a scratch file.
int fuzzChunks(const uint8_t* data, size_t size);
/// Loads the bytes read-only (sample bound 1, then none) and queries every object's view at and
/// between samples under every interpolation mode.
int fuzzRoCache(const uint8_t* data, size_t size);
/// Runs caf2txt and cafinfo on the bytes with their output discarded.
int fuzzUtils(const uint8_t* data, size_t size);
/// Loads the bytes read-write, records one sample after the last, saves to a scratch file and
/// loads the result.
int fuzzRwCache(const uint8_t* data, size_t size);

namespace CafFuzz {

/// A fuzz target by name, for drivers that replay files.
struct Target {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

/// The four targets, in the order above, named "chunks", "rocache", "utils", "rwcache".
inline constexpr Target kTargets[] = {
    {"chunks", fuzzChunks},
    {"rocache", fuzzRoCache},
    {"utils", fuzzUtils},
    {"rwcache", fuzzRwCache},
};

/// How much queryEverything asks. Full: the first three samples, the last one and one past
/// it; times on each, between each pair and outside the range. Light: the first and last
/// samples and one past; the first sample's time, the midpoint after it and a time after the
/// last. Both ask under every interpolation mode. Quick: the first and last samples, the
/// midpoint and the time after the last, linear and cubic blends only.
enum class QueryDepth { Quick, Light, Full };

/// Asks every view the factory builds for the cache's objects everything it offers, at every
/// sample (and no sample) and at times on, between and outside the samples, under every
/// interpolation mode, and runs the cache's own lookups. The cache must be loaded (or empty).
/// Object and sample counts are capped so that one call stays fast on any input.
void queryEverything(Caf::CafRoMemCache& cache, QueryDepth depth = QueryDepth::Full);

/// Maps the cache's file and asks for the leaf views of every data id of the first objects at
/// the first and last samples, as stored and aligned. A view from the mapping must hold the
/// same bytes as the chunk the cache reads for it; otherwise invariantBroken is called with
/// `path`.
void queryLeafViews(Caf::CafRoMemCache& cache, const char* path);

}  // namespace CafFuzz
