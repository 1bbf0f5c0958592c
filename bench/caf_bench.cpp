// Benchmarks of the library against a plain fwrite/fread baseline on three generated workloads.
//
// Every figure comes in pairs: the library and a baseline doing the same job with the least
// code that could do it (or, for blends, the same arithmetic in a plain loop over the same
// arrays). Whole-file jobs are timed by hand around exactly the work being measured (setup and
// teardown stay outside) and repeated; bench_report.py quotes the medians and their ratios.
//
//   caf_bench [--smoke] [--workloads=W1,W3] [google benchmark flags]
//
// --smoke shrinks the workloads so the whole suite runs in seconds; --workloads builds and
// measures only the named workloads (their files are generated before anything is timed);
// --data-dir=DIR keeps the generated files in DIR and reuses them on the next run, and
// --repetitions=N overrides every workload's repetition count (both for profiling).
#include "bench_support.h"

#include <caf/Caf.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>

using namespace Caf;
using bench::Stopwatch;
using bench::Workload;

namespace {

bench::ScratchDir* gScratch = nullptr;
const bench::PositionSource* gSource = nullptr;

std::string referenceCaf(const Workload& w)
{
    return gScratch->file(w.name + ".caf");
}

std::string referenceRaw(const Workload& w)
{
    return gScratch->file(w.name + ".raw");
}

// Three values of a block, so that a reader cannot be optimised away without paying for a
// pass over the data that the other reader would not pay for.
double touch(const float* data, size_t count)
{
    return count == 0 ? 0.0 : double(data[0]) + double(data[count / 2]) + double(data[count - 1]);
}

void fillMeta(CafMETAChunk& meta, const Workload& w)
{
    meta.numSamples = w.samples;
    meta.firstTime = w.sampleTime(0);
    meta.lastTime = w.sampleTime(w.samples - 1);
    meta.rate = 1.0f;
    // Saving in place compares the stored metadata's size with one that always counts these
    // three fields, so a file without them could never be appended to.
    meta.application = "caf_bench";
    meta.sourceFile = "caf_bench";
    meta.date = static_cast<long long>(std::time(nullptr));
    for (int o = 0; o < w.objects; ++o)
        meta.addDOBJ(w.objectName(o).c_str());
}

CafHeader positionHeader(const Workload& w)
{
    CafHeader header;
    header.id = kIdPOSI;
    header.type = kTypeFloat;
    header.compound = kCompoundPoint;
    header.dimension = kDimension3d;
    header.length = w.bytesPerBlock();
    return header;
}

// The library's streaming writer: every block goes from the caller's buffer to the file.
bool streamWrite(const std::string& path, const Workload& w)
{
    CafFile file;
    if (!file.open(path.c_str(), "w"))
        return false;
    CafDCAFChunk dcaf;
    CafMETAChunk meta;
    fillMeta(meta, w);
    CafSAMSChunk stream;
    const CafHeader header = positionHeader(w);
    std::vector<float> block(static_cast<size_t>(w.floatsPerBlock()));
    bool ok = dcaf.write(file) && meta.write(file) &&
              stream.writeStart(file, w.samples, std::max(2LL * w.samples, 100LL), false);
    for (int s = 0; ok && s < w.samples; ++s) {
        ok = stream.writeStartSAMPChunk(file, w.objects, nullptr);
        for (int o = 0; ok && o < w.objects; ++o) {
            gSource->fill(o, s, block.data(), w.floatsPerBlock());
            ok = stream.writeStartSOBJChunk(file) && file.writeChunk(header, block.data(), -1) &&
                 stream.writeEndSOBJChunk(file);
        }
        ok = ok && stream.writeEndSAMPChunk(file);
    }
    ok = ok && stream.writeEnd(file);
    return file.close() && ok;
}

// Adds one object's positions at a sample to a recording cache, the way a host does it.
bool recordBlock(CafRwMemCache& cache, const Workload& w, int object, int sample)
{
    CafGroupChunk* group = cache.allocSample(w.sampleTime(sample), object);
    if (!group)
        return false;
    auto leaf = std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint, kDimension3d);
    leaf->data.resize(static_cast<size_t>(w.floatsPerBlock()));
    gSource->fill(object, sample, leaf->data.data(), w.floatsPerBlock());
    group->addChild(std::move(leaf));
    return true;
}

std::unique_ptr<CafRwMemCache> record(const Workload& w)
{
    auto cache = std::make_unique<CafRwMemCache>();
    cache->meta.application = "caf_bench";
    cache->meta.sourceFile = "caf_bench";
    for (int o = 0; o < w.objects; ++o)
        cache->setName(o, w.objectName(o).c_str());
    for (int s = 0; s < w.samples; ++s) {
        for (int o = 0; o < w.objects; ++o) {
            if (!recordBlock(*cache, w, o, s))
                return nullptr;
        }
    }
    return cache;
}

// Views of every object, built directly (no factory) so that reading benchmarks measure only
// the reads.
std::vector<std::unique_ptr<GeometryCafObj>> geometryViews(CafRoMemCache& cache, const Workload& w)
{
    std::vector<std::unique_ptr<GeometryCafObj>> views;
    for (int o = 0; o < w.objects; ++o)
        views.push_back(std::make_unique<GeometryCafObj>(&cache, o));
    return views;
}

// The cache's own position vector of an animated object at a sample, null on failure.
const std::vector<float>* animatedPositions(GeometryCafObj& view, int sample)
{
    const std::vector<float>* data = nullptr;
    CafHelperObj::AnimationState state = CafHelperObj::kStatic;
    int dimension = 0;
    if (!view.getPositionData(sample, data, state, dimension) || state != CafHelperObj::kAnimated ||
        dimension != 3)
        return nullptr;
    return data;
}

// Checks, before anything is timed, that both reference files hold the positions the source
// produces, so that the two readers are known to do the same job.
bool verifyReferences(const Workload& w)
{
    CafRoMemCache cache;
    if (!cache.load(referenceCaf(w).c_str(), true))
        return false;
    bench::RawReader raw;
    if (!raw.open(referenceRaw(w)))
        return false;
    auto views = geometryViews(cache, w);
    std::vector<float> expected(static_cast<size_t>(w.floatsPerBlock()));
    std::vector<float> rawBlock;
    const int probes[][2] = {
        {0, 0}, {w.objects - 1, w.samples - 1}, {w.objects / 2, w.samples / 2}};
    for (const auto& probe : probes) {
        const int o = probe[0], s = probe[1];
        gSource->fill(o, s, expected.data(), w.floatsPerBlock());
        const std::vector<float>* data = animatedPositions(*views[o], s);
        if (!data || *data != expected)
            return false;
        if (!raw.read(o, s, rawBlock) || rawBlock != expected)
            return false;
    }
    return true;
}

// Registers a benchmark timed by hand: `body` returns the seconds to count, or a negative
// value after reporting an error.
void registerTimed(const std::string& name, const Workload& w,
                   std::function<double(benchmark::State&)> body)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [body](benchmark::State& state) {
                                     for (auto _ : state) {
                                         const double seconds = body(state);
                                         if (seconds < 0)
                                             break;
                                         state.SetIterationTime(seconds);
                                     }
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(w.repetitions)
        ->Unit(benchmark::kMillisecond);
}

double fail(benchmark::State& state, const char* what)
{
    state.SkipWithError(what);
    return -1.0;
}

// --- writing ----------------------------------------------------------------------------------

void registerWrites(const Workload& w)
{
    const std::string target = gScratch->file(w.name + "-out");
    const std::string warm = gScratch->file("warm");
    auto prepare = [w, target, warm]() {
        bench::removeFile(target);
        bench::warmPageCache(warm, w.payloadBytes());
    };
    auto sizeCounters = [w, target](benchmark::State& state) {
        state.counters["file_bytes"] = static_cast<double>(bench::fileSize(target));
        state.counters["payload_bytes"] = static_cast<double>(w.payloadBytes());
    };

    // Recording a whole capture and saving it, durable (the default) and without the fsync
    // calls, which the plain writer it is compared with does not make either.
    for (const bool durable : {true, false}) {
        const std::string name = durable ? "write_record/" : "write_record_nosync/";
        registerTimed(name + w.name + "/lib", w, [=](benchmark::State& state) {
            prepare();
            Stopwatch clock;
            std::unique_ptr<CafRwMemCache> cache = record(w);
            if (cache)
                cache->setDurableSaves(durable);
            bool saved = false;
            if (!cache || !cache->saveAs(target.c_str(), &saved, nullptr) || !saved)
                return fail(state, "recording or saving failed");
            const double seconds = clock.seconds();
            sizeCounters(state);
            return seconds;
        });
    }
    // A host recording while it plays: a save after every `every` frames, each appending the
    // new frames in place; saved frames are dropped from memory. Peak resident memory of the
    // recording is reported (the kernel's high-water mark, reset before it starts).
    const int every = w.objects > 1 ? 1 : 5;
    // The second variant skips the fsync calls (safe against a killed process, not against
    // power loss), which dominate short saves on slow disks.
    for (const bool durable : {true, false}) {
        const std::string name = durable ? "record_saving/" : "record_saving_nosync/";
        registerTimed(name + w.name + "/lib", w, [=](benchmark::State& state) {
            prepare();
            bench::resetPeakResident();
            const double residentAtStart = bench::residentBytes();
            Stopwatch clock;
            CafRwMemCache cache;
            cache.setMaxSavedSamples(1);
            cache.setDurableSaves(durable);
            cache.meta.application = "caf_bench";
            for (int o = 0; o < w.objects; ++o)
                cache.setName(o, w.objectName(o).c_str());
            for (int s = 0; s < w.samples; ++s) {
                for (int o = 0; o < w.objects; ++o) {
                    if (!recordBlock(cache, w, o, s))
                        return fail(state, "recording failed");
                }
                if ((s + 1) % every != 0 && s + 1 != w.samples)
                    continue;
                const bool saved = s + 1 == every ? cache.saveAs(target.c_str(), nullptr, nullptr)
                                                  : cache.save(nullptr, nullptr);
                if (!saved)
                    return fail(state, "saving failed");
            }
            const double seconds = clock.seconds();
            state.counters["peak_rss_mb"] = bench::peakResidentBytes() / 1e6;
            // What the recording itself added at its peak, above what the process held
            // before it started (the workload's source data among it).
            state.counters["recording_peak_mb"] =
                (bench::peakResidentBytes() - residentAtStart) / 1e6;
            state.counters["sample_mb"] = static_cast<double>(w.objects * w.bytesPerBlock()) / 1e6;
            state.counters["save_every"] = every;
            sizeCounters(state);
            return seconds;
        });
    }
    // A save of a recorded cache, durable and without the fsync calls, as above.
    for (const bool durable : {true, false}) {
        const std::string name = durable ? "write_save/" : "write_save_nosync/";
        registerTimed(name + w.name + "/lib", w, [=](benchmark::State& state) {
            std::unique_ptr<CafRwMemCache> cache = record(w);
            if (cache)
                cache->setDurableSaves(durable);
            prepare();
            Stopwatch clock;
            bool saved = false;
            if (!cache || !cache->saveAs(target.c_str(), &saved, nullptr) || !saved)
                return fail(state, "saving failed");
            const double seconds = clock.seconds();
            sizeCounters(state);
            return seconds;
        });
    }
    // Writers that need no setup beyond a fresh target: time the one call.
    auto registerPlainWrite = [=](const std::string& name, const char* failure,
                                  std::function<bool()> write) {
        registerTimed(name, w, [=](benchmark::State& state) {
            prepare();
            Stopwatch clock;
            if (!write())
                return fail(state, failure);
            const double seconds = clock.seconds();
            sizeCounters(state);
            return seconds;
        });
    };
    registerPlainWrite("write_stream/" + w.name + "/lib", "stream writing failed",
                       [=] { return streamWrite(target, w); });
    registerPlainWrite("write/" + w.name + "/raw", "raw writing failed",
                       [=] { return bench::rawWrite(target, w, *gSource, false); });
    // The library's save makes its file durable before it replaces the old one; this variant
    // shows what that flush alone costs a plain writer.
    registerPlainWrite("write_fsync/" + w.name + "/raw", "raw writing failed",
                       [=] { return bench::rawWrite(target, w, *gSource, true); });
}

// --- loading and reading ------------------------------------------------------------------------

void registerLoads(const Workload& w)
{
    registerTimed("load/" + w.name + "/lib", w, [w](benchmark::State& state) {
        CafRoMemCache cache;
        const long long before = bench::readCharCount();
        Stopwatch clock;
        if (!cache.load(referenceCaf(w).c_str(), true))
            return fail(state, "load failed");
        const double seconds = clock.seconds();
        state.counters["rchar"] = static_cast<double>(bench::readCharCount() - before);
        return seconds;
    });
    registerTimed("load/" + w.name + "/raw", w, [w](benchmark::State& state) {
        bench::RawReader raw;
        const long long before = bench::readCharCount();
        Stopwatch clock;
        if (!raw.open(referenceRaw(w)))
            return fail(state, "raw open failed");
        const double seconds = clock.seconds();
        state.counters["rchar"] = static_cast<double>(bench::readCharCount() - before);
        return seconds;
    });
}

// The whole-file check against the least a check must do: read every byte of the file once
// (1 MiB read(2) calls, like the check). From the page cache: the file was just written or read.
void registerCheck(const Workload& w)
{
    const long long size = bench::fileSize(referenceCaf(w));
    registerTimed("check/" + w.name + "/lib", w, [w, size](benchmark::State& state) {
        const long long before = bench::readCharCount();
        Stopwatch clock;
        const CafCheckResult result = checkCafFile(referenceCaf(w).c_str());
        const double seconds = clock.seconds();
        if (result.status != CafCheckStatus::Ok)
            return fail(state, "the check found the file damaged");
        state.counters["rchar"] = static_cast<double>(bench::readCharCount() - before);
        state.counters["file_bytes"] = static_cast<double>(size);
        state.SetBytesProcessed(size);
        return seconds;
    });
    registerTimed("check/" + w.name + "/raw", w, [w, size](benchmark::State& state) {
        Stopwatch clock;
        const int fd = ::open(referenceCaf(w).c_str(), O_RDONLY);
        if (fd < 0)
            return fail(state, "open failed");
        std::vector<char> block(1 << 20);
        long long total = 0;
        ssize_t got;
        while ((got = ::read(fd, block.data(), block.size())) > 0)
            total += got;
        ::close(fd);
        const double seconds = clock.seconds();
        if (total != size)
            return fail(state, "short read");
        state.SetBytesProcessed(size);
        return seconds;
    });
}

// A player's bound: enough samples for a cubic window.
constexpr int kSequentialBound = 4;

void registerSequential(const Workload& w)
{
    registerTimed("seq/" + w.name + "/lib", w, [w](benchmark::State& state) {
        CafRoMemCache cache;
        if (!cache.load(referenceCaf(w).c_str(), true, kSequentialBound))
            return fail(state, "load failed");
        auto views = geometryViews(cache, w);
        double sum = 0;
        Stopwatch clock;
        for (int s = 0; s < w.samples; ++s) {
            for (int o = 0; o < w.objects; ++o) {
                const std::vector<float>* data = animatedPositions(*views[o], s);
                if (!data)
                    return fail(state, "position read failed");
                sum += touch(data->data(), data->size());
            }
        }
        const double seconds = clock.seconds();
        benchmark::DoNotOptimize(sum);
        return seconds;
    });
    registerTimed("seq/" + w.name + "/raw", w, [w](benchmark::State& state) {
        bench::RawReader raw;
        if (!raw.open(referenceRaw(w)))
            return fail(state, "raw open failed");
        std::vector<float> block;
        double sum = 0;
        Stopwatch clock;
        for (int s = 0; s < w.samples; ++s) {
            for (int o = 0; o < w.objects; ++o) {
                if (!raw.read(o, s, block))
                    return fail(state, "raw read failed");
                sum += touch(block.data(), block.size());
            }
        }
        const double seconds = clock.seconds();
        benchmark::DoNotOptimize(sum);
        return seconds;
    });
}

// Every (object, sample) pair in reading order: all objects of a sample, then the next sample.
std::vector<std::pair<int, int>> sequentialPairs(const Workload& w)
{
    std::vector<std::pair<int, int>> pairs;
    for (int s = 0; s < w.samples; ++s)
        for (int o = 0; o < w.objects; ++o)
            pairs.emplace_back(o, s);
    return pairs;
}

// The pairs a random-read benchmark visits: distinct pairs, so that every query is a read from
// the file for both readers (never a repeat the library answers from memory). A workload with
// fewer pairs than queries (a few huge samples) visits each of its pairs once.
std::vector<std::pair<int, int>> randomPairs(const Workload& w)
{
    std::mt19937 random(20261212u);
    std::vector<std::pair<int, int>> pairs;
    const long long total = w.blocks();
    const long long count = std::min<long long>(total, w.randomPairs);
    std::vector<long long> all(static_cast<size_t>(total));
    std::iota(all.begin(), all.end(), 0LL);
    for (long long i = 0; i < count; ++i) {
        std::uniform_int_distribution<long long> pick(i, total - 1);
        std::swap(all[i], all[pick(random)]);
        pairs.emplace_back(static_cast<int>(all[i] % w.objects),
                           static_cast<int>(all[i] / w.objects));
    }
    return pairs;
}

// Zero-copy readers: the library's leaf views on a mapped cache against the raw file mapped
// whole. Both read every byte of every block once (touchEveryByte), which is what a copying
// reader pays for in its copy. The views are asked for as stored: the format has no padding, so
// where a payload lands depends on the strings before it, and touchEveryByte reads through
// memcpy, which needs no alignment. The share of aligned views is reported.
void registerMappedReads(const Workload& w, const std::string& name,
                         const std::vector<std::pair<int, int>>& pairs, int bound)
{
    registerTimed(name + "_view/" + w.name + "/lib", w, [w, pairs, bound](benchmark::State& state) {
        CafRoMemCache cache;
        if (!cache.load(referenceCaf(w).c_str(), true, bound) || !cache.mapFile())
            return fail(state, "load or mapping failed");
        uint64_t sum = 0;
        size_t aligned = 0;
        Stopwatch clock;
        for (const auto& pair : pairs) {
            CafLeafView view;
            if (!cache.getLeafView(pair.second, pair.first, kIdPOSI, view, true) || !view.mapped ||
                view.type != kTypeFloat || view.count != static_cast<size_t>(w.floatsPerBlock()))
                return fail(state, "leaf view failed");
            aligned += view.aligned ? 1 : 0;
            sum += bench::touchEveryByte(view.data, view.count * sizeof(float));
        }
        const double seconds = clock.seconds();
        benchmark::DoNotOptimize(sum);
        state.counters["aligned_share"] = static_cast<double>(aligned) / pairs.size();
        return seconds;
    });
    registerTimed(name + "/" + w.name + "/mmap", w, [w, pairs](benchmark::State& state) {
        bench::MappedRaw raw;
        if (!raw.open(referenceRaw(w)))
            return fail(state, "raw mapping failed");
        uint64_t sum = 0;
        Stopwatch clock;
        for (const auto& pair : pairs) {
            const float* block = raw.block(pair.first, pair.second);
            if (!block)
                return fail(state, "raw block missing");
            sum += bench::touchEveryByte(block, static_cast<size_t>(w.bytesPerBlock()));
        }
        const double seconds = clock.seconds();
        benchmark::DoNotOptimize(sum);
        return seconds;
    });
}

void registerRandom(const Workload& w)
{
    const auto pairs = randomPairs(w);
    registerMappedReads(w, "random", pairs, 0);
    for (int bound : {0, 16}) {
        registerTimed("random_b" + std::to_string(bound) + "/" + w.name + "/lib", w,
                      [w, pairs, bound](benchmark::State& state) {
                          CafRoMemCache cache;
                          if (!cache.load(referenceCaf(w).c_str(), true, bound))
                              return fail(state, "load failed");
                          auto views = geometryViews(cache, w);
                          double sum = 0;
                          Stopwatch clock;
                          for (const auto& pair : pairs) {
                              const std::vector<float>* data =
                                  animatedPositions(*views[pair.first], pair.second);
                              if (!data)
                                  return fail(state, "position read failed");
                              sum += touch(data->data(), data->size());
                          }
                          const double seconds = clock.seconds();
                          benchmark::DoNotOptimize(sum);
                          return seconds;
                      });
    }
    registerTimed("random/" + w.name + "/raw", w, [w, pairs](benchmark::State& state) {
        bench::RawReader raw;
        if (!raw.open(referenceRaw(w)))
            return fail(state, "raw open failed");
        std::vector<float> block;
        double sum = 0;
        Stopwatch clock;
        for (const auto& pair : pairs) {
            if (!raw.read(pair.first, pair.second, block))
                return fail(state, "raw read failed");
            sum += touch(block.data(), block.size());
        }
        const double seconds = clock.seconds();
        benchmark::DoNotOptimize(sum);
        return seconds;
    });
}

// --- blending -----------------------------------------------------------------------------------

// A loaded cache holding every sample, built once per workload and kept for the whole run (so
// that repetitions do not reload it), with the address of every block for the plain loops.
struct BlendFixture {
    CafRoMemCache cache;
    std::vector<std::unique_ptr<GeometryCafObj>> views;
    std::vector<std::vector<const float*>> blocks;  // [sample][object]
    std::vector<float> times;  // query times, between samples
    std::vector<int> firstSamples;  // the window's first sample for each time
    bool ok = false;
};

BlendFixture& blendFixture(const Workload& w)
{
    static std::map<std::string, std::unique_ptr<BlendFixture>> fixtures;
    std::unique_ptr<BlendFixture>& slot = fixtures[w.name];
    if (slot)
        return *slot;
    slot = std::make_unique<BlendFixture>();
    BlendFixture& f = *slot;
    if (!f.cache.load(referenceCaf(w).c_str(), true) || !f.cache.loadAllSamples())
        return f;
    f.views = geometryViews(f.cache, w);
    f.blocks.assign(static_cast<size_t>(w.samples), std::vector<const float*>(w.objects));
    for (int s = 0; s < w.samples; ++s) {
        for (int o = 0; o < w.objects; ++o) {
            const std::vector<float>* data = animatedPositions(*f.views[o], s);
            if (!data)
                return f;
            f.blocks[s][o] = data->data();
        }
    }
    // Windows of up to four samples that never reach the last sample, so that neither rule
    // has to move its window and both loops see the same samples.
    const int firsts = std::max(1, w.samples - 4);
    for (int k = 0; k < 16; ++k) {
        const int first = (k * 37) % firsts;
        f.firstSamples.push_back(first);
        f.times.push_back(w.sampleTime(first) + 0.37f);
    }
    f.ok = w.samples >= 5;
    return f;
}

// The blend of one object by the plain rule, into `out`. Linear: p1*u + p0*(1-u) with u
// measured on the first interval; cubic: Catmull-Rom weights with u measured on the window's
// second interval, terms added in window order.
void plainBlend(int mode, float time, const Workload& w, const BlendFixture& f, int first,
                int object, std::vector<float>& out)
{
    const size_t n = static_cast<size_t>(w.floatsPerBlock());
    out.resize(n);
    float* result = out.data();
    if (mode == 1) {
        const float t0 = w.sampleTime(first), t1 = w.sampleTime(first + 1);
        const float u = (time - t0) / (t1 - t0);
        const float v = 1.0f - u;
        const float* p0 = f.blocks[first][object];
        const float* p1 = f.blocks[first + 1][object];
        for (size_t i = 0; i < n; ++i)
            result[i] = p1[i] * u + p0[i] * v;
        return;
    }
    const float t1 = w.sampleTime(first + 1), t2 = w.sampleTime(first + 2);
    const float u = (time - t1) / (t2 - t1);
    const float w0 = ((-0.5f * u + 1.0f) * u - 0.5f) * u;
    const float w1 = (1.5f * u - 2.5f) * u * u + 1.0f;
    const float w2 = ((-1.5f * u + 2.0f) * u + 0.5f) * u;
    const float w3 = (0.5f * u - 0.5f) * u * u;
    const float* p0 = f.blocks[first][object];
    const float* p1 = f.blocks[first + 1][object];
    const float* p2 = f.blocks[first + 2][object];
    const float* p3 = f.blocks[first + 3][object];
    for (size_t i = 0; i < n; ++i)
        result[i] = p0[i] * w0 + p1[i] * w1 + p2[i] * w2 + p3[i] * w3;
}

void registerBlends(const Workload& w)
{
    for (int mode : {1, 3}) {
        const std::string rule = mode == 1 ? "blend_linear/" : "blend_cubic/";
        benchmark::RegisterBenchmark(
            (rule + w.name + "/lib").c_str(),
            [w, mode](benchmark::State& state) {
                BlendFixture& f = blendFixture(w);
                if (!f.ok) {
                    state.SkipWithError("blend fixture failed");
                    return;
                }
                CafInterpolationHints hints;
                hints.interpMode = mode;
                std::vector<float> values;
                // The library must agree with the plain rule to the bit: same operations in
                // the same order. Checked once, before timing.
                std::vector<float> expected;
                long long mismatches = 0;
                for (size_t k = 0; k < f.times.size(); ++k) {
                    for (int o = 0; o < w.objects; ++o) {
                        CafHelperObj::AnimationState animation;
                        int dimension = 0;
                        plainBlend(mode, f.times[k], w, f, f.firstSamples[k], o, expected);
                        if (!f.views[o]->getPositionAtTime(f.times[k], hints, values, animation,
                                                           dimension) ||
                            values != expected)
                            ++mismatches;
                    }
                }
                if (mismatches != 0) {
                    state.SkipWithError("library blend differs from the plain rule");
                    return;
                }
                size_t k = 0;
                for (auto _ : state) {
                    const float time = f.times[k++ % f.times.size()];
                    for (int o = 0; o < w.objects; ++o) {
                        CafHelperObj::AnimationState animation;
                        int dimension = 0;
                        f.views[o]->getPositionAtTime(time, hints, values, animation, dimension);
                        benchmark::DoNotOptimize(values.data());
                        benchmark::ClobberMemory();
                    }
                }
            })
            ->Repetitions(w.repetitions)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((rule + w.name + "/plain").c_str(),
                                     [w, mode](benchmark::State& state) {
                                         BlendFixture& f = blendFixture(w);
                                         if (!f.ok) {
                                             state.SkipWithError("blend fixture failed");
                                             return;
                                         }
                                         std::vector<float> values;
                                         size_t k = 0;
                                         for (auto _ : state) {
                                             const size_t at = k++ % f.times.size();
                                             for (int o = 0; o < w.objects; ++o) {
                                                 plainBlend(mode, f.times[at], w, f,
                                                            f.firstSamples[at], o, values);
                                                 benchmark::DoNotOptimize(values.data());
                                                 benchmark::ClobberMemory();
                                             }
                                         }
                                     })
            ->Repetitions(w.repetitions)
            ->Unit(benchmark::kMicrosecond);
    }
}

// --- views --------------------------------------------------------------------------------------

// Building views reads chunk headers of each object's first sample; these counters show how
// many bytes that costs next to the position bytes it must not need.
void viewCounters(benchmark::State& state, const Workload& w, long long readBytes)
{
    state.counters["rchar_per_object"] = static_cast<double>(readBytes) / w.objects;
    state.counters["position_bytes_per_object"] = static_cast<double>(w.bytesPerBlock());
}

void registerViews(const Workload& w)
{
    registerTimed("factory/" + w.name + "/lib", w, [w](benchmark::State& state) {
        CafRoMemCache cache;
        if (!cache.load(referenceCaf(w).c_str(), true))
            return fail(state, "load failed");
        CafHelperObjFactory factory(&cache);
        const long long before = bench::readCharCount();
        Stopwatch clock;
        int geometry = 0;
        for (int o = 0; o < w.objects; ++o) {
            std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(o));
            geometry += view->isA(Caf::geometry) ? 1 : 0;
        }
        const double seconds = clock.seconds();
        viewCounters(state, w, bench::readCharCount() - before);
        if (geometry != w.objects)
            return fail(state, "factory built the wrong views");
        return seconds;
    });
    if (w.objects < 2)
        return;
    registerTimed("hierarchy/" + w.name + "/lib", w, [w](benchmark::State& state) {
        CafRoMemCache cache;
        if (!cache.load(referenceCaf(w).c_str(), true))
            return fail(state, "load failed");
        const long long before = bench::readCharCount();
        Stopwatch clock;
        CafHierarchy hierarchy(cache);
        const double seconds = clock.seconds();
        viewCounters(state, w, bench::readCharCount() - before);
        if (hierarchy.root->children.size() != 1)
            return fail(state, "unexpected hierarchy");
        return seconds;
    });
    // Opening a many-object cache as a host does: load it and build its name tree and views.
    registerTimed("open/" + w.name + "/lib", w, [w](benchmark::State& state) {
        CafRoMemCache cache;
        const long long before = bench::readCharCount();
        Stopwatch clock;
        if (!cache.load(referenceCaf(w).c_str(), true))
            return fail(state, "load failed");
        CafHierarchy hierarchy(cache);
        const double seconds = clock.seconds();
        state.counters["rchar"] = static_cast<double>(bench::readCharCount() - before);
        return seconds;
    });
}

// A file of `count` objects named |scene|objN, all siblings under one group: the shape whose
// name tree once took quadratic time. Its hierarchy is measured against its load.
void registerSiblings(bool smoke)
{
    const int count = smoke ? 2000 : 200000;
    const std::string section = "S" + std::to_string(count / 1000) + "k";
    const std::string path = gScratch->file(section + "-siblings");
    Workload w;
    w.name = section;
    w.repetitions = smoke ? 1 : 5;
    auto ensureFile = [path, count]() {
        if (bench::fileSize(path) > 0)
            return true;
        CafRwMemCache cache;
        for (int i = 0; i < count; ++i)
            cache.setName(i, ("|scene|obj" + std::to_string(i)).c_str());
        return cache.saveAs(path.c_str(), nullptr, nullptr);
    };
    registerTimed("load_siblings/" + section + "/lib", w, [=](benchmark::State& state) {
        if (!ensureFile())
            return fail(state, "writing the siblings failed");
        CafRoMemCache cache;
        Stopwatch clock;
        if (!cache.load(path.c_str(), true))
            return fail(state, "load failed");
        return clock.seconds();
    });
    registerTimed("hierarchy_siblings/" + section + "/lib", w, [=](benchmark::State& state) {
        CafRoMemCache cache;
        if (!ensureFile() || !cache.load(path.c_str(), true))
            return fail(state, "load failed");
        Stopwatch clock;
        size_t siblings = 0;
        {
            CafHierarchy hierarchy(cache);
            if (hierarchy.root->children.size() == 1)
                siblings = hierarchy.root->children[0]->children.size();
        }
        const double seconds = clock.seconds();
        if (siblings != static_cast<size_t>(count))
            return fail(state, "unexpected hierarchy");
        return seconds;
    });
}

// --- appending ----------------------------------------------------------------------------------

void registerAppend(const Workload& w)
{
    const std::string work = gScratch->file(w.name + "-append");
    const std::string other = gScratch->file(w.name + "-rewrite");
    auto addSample = [w](CafRwMemCache& cache) {
        for (int o = 0; o < w.objects; ++o) {
            if (!recordBlock(cache, w, o, w.samples))
                return false;
        }
        return true;
    };

    registerTimed("append/" + w.name + "/lib", w, [=](benchmark::State& state) {
        if (!bench::copyFile(referenceCaf(w), work))
            return fail(state, "copy failed");
        const long long before = bench::fileSize(work);
        CafRwMemCache cache;
        if (!cache.load(work.c_str(), true))
            return fail(state, "load failed");
        Stopwatch clock;
        bool saved = false;
        if (!addSample(cache) || !cache.save(&saved, nullptr) || !saved)
            return fail(state, "append failed");
        const double seconds = clock.seconds();
        const long long added = bench::fileSize(work) - before;
        state.counters["bytes_added"] = static_cast<double>(added);
        // In place means the file grew by about one sample, not by a whole new copy.
        state.counters["in_place"] = added < 2 * w.objects * (w.bytesPerBlock() + 64) ? 1 : 0;
        return seconds;
    });
    registerTimed("append_rewrite/" + w.name + "/lib", w, [=](benchmark::State& state) {
        if (!bench::copyFile(referenceCaf(w), work))
            return fail(state, "copy failed");
        bench::removeFile(other);
        CafRwMemCache cache;
        if (!cache.load(work.c_str(), true))
            return fail(state, "load failed");
        Stopwatch clock;
        bool saved = false;
        if (!addSample(cache) || !cache.saveAs(other.c_str(), &saved, nullptr) || !saved)
            return fail(state, "rewrite failed");
        return clock.seconds();
    });
    // The library's in-place save ends with an fsync; the second variant pays for one too.
    for (bool sync : {false, true}) {
        registerTimed(std::string(sync ? "append_fsync/" : "append/") + w.name + "/raw", w,
                      [=](benchmark::State& state) {
                          if (!bench::copyFile(referenceRaw(w), work))
                              return fail(state, "copy failed");
                          bench::RawReader raw;
                          if (!raw.open(work, true))
                              return fail(state, "raw open failed");
                          Stopwatch clock;
                          if (!raw.appendSample(*gSource, sync))
                              return fail(state, "raw append failed");
                          const double seconds = clock.seconds();
                          raw.close();
                          return seconds;
                      });
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool smoke = false;
    std::string only;
    std::string dataDir;
    int repetitions = 0;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else if (std::strncmp(argv[i], "--workloads=", 12) == 0)
            only = std::string(",") + (argv[i] + 12) + ",";
        else if (std::strncmp(argv[i], "--data-dir=", 11) == 0)
            dataDir = argv[i] + 11;
        else if (std::strncmp(argv[i], "--repetitions=", 14) == 0)
            repetitions = std::atoi(argv[i] + 14);
        else
            args.push_back(argv[i]);
    }
    int argCount = static_cast<int>(args.size());
    benchmark::Initialize(&argCount, args.data());
    if (benchmark::ReportUnrecognizedArguments(argCount, args.data()))
        return 1;

    auto scratchOwner = dataDir.empty() ? std::make_unique<bench::ScratchDir>()
                                        : std::make_unique<bench::ScratchDir>(dataDir);
    bench::ScratchDir& scratch = *scratchOwner;
    if (!scratch.ok()) {
        std::cerr << "caf_bench: cannot create a scratch directory\n";
        return 1;
    }
    gScratch = &scratch;
    std::vector<Workload> workloads;
    for (const Workload& w : bench::makeWorkloads(smoke)) {
        if (only.empty() || only.find("," + w.name + ",") != std::string::npos)
            workloads.push_back(w);
        if (!workloads.empty() && repetitions > 0)
            workloads.back().repetitions = repetitions;
    }
    long long maxFloats = 0;
    for (const Workload& w : workloads)
        maxFloats = std::max(maxFloats, w.floatsPerBlock());
    const bench::PositionSource source(maxFloats);
    gSource = &source;

    for (const Workload& w : workloads) {
        const bool reuse = !dataDir.empty() && bench::fileSize(referenceCaf(w)) > 0 &&
                           bench::fileSize(referenceRaw(w)) > 0;
        if ((!reuse && (!streamWrite(referenceCaf(w), w) ||
                        !bench::rawWrite(referenceRaw(w), w, source, false))) ||
            !verifyReferences(w)) {
            std::cerr << "caf_bench: cannot build or verify the " << w.name << " files in "
                      << scratch.path() << "\n";
            return 1;
        }
        benchmark::AddCustomContext(w.name, std::to_string(w.objects) + " objects x " +
                                                std::to_string(w.points) + " points x " +
                                                std::to_string(w.samples) + " samples");
        benchmark::AddCustomContext(w.name + "_caf_bytes",
                                    std::to_string(bench::fileSize(referenceCaf(w))));
        benchmark::AddCustomContext(w.name + "_raw_bytes",
                                    std::to_string(bench::fileSize(referenceRaw(w))));
        benchmark::AddCustomContext(w.name + "_payload_bytes", std::to_string(w.payloadBytes()));
        benchmark::AddCustomContext(w.name + "_random_pairs",
                                    std::to_string(std::min<long long>(w.blocks(), w.randomPairs)) +
                                        " distinct");
    }
    benchmark::AddCustomContext("mode", smoke ? "smoke" : "full");

    for (const Workload& w : workloads) {
        registerWrites(w);
        registerLoads(w);
        registerCheck(w);
        registerSequential(w);
        registerMappedReads(w, "seq", sequentialPairs(w), kSequentialBound);
        registerRandom(w);
        registerBlends(w);
        registerViews(w);
        if (w.name == "W1")
            registerAppend(w);
    }
    if (only.empty() || only.find(",siblings,") != std::string::npos)
        registerSiblings(smoke);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
