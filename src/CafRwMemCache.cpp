// CafRwMemCache: recording and editing samples in memory, and saving them, either by appending
// the new samples in place or by writing a complete replacement file.
#include <caf/CafRwMemCache.h>
#include <caf/CafSamples.h>

#include "internal_chunks.h"
#include "internal_file_safety.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <stdio_ext.h>
#include <unistd.h>

namespace Caf {

namespace {

using internal::FileSnapshot;
using internal::kHeaderBytes;
using internal::ReplacementFile;
using internal::RollbackJournal;
using internal::SaveLock;
using internal::StoredLayout;

void setFlag(bool* flag, bool value)
{
    if (flag)
        *flag = value;
}

}  // namespace

CafRwMemCache::CafRwMemCache() : CafRoMemCache(1) {}

CafRwMemCache::~CafRwMemCache() = default;

bool CafRwMemCache::load(const char* path, bool keepOpen)
{
    // An in-place append that a killed process left half done is undone first, under the save
    // lock so that a save running now is not taken for a dead one.
    if (path && RollbackJournal::pending(path)) {
        SaveLock lock;
        if (lock.acquire(path))
            RollbackJournal::rollBack(path, m_durable);
    }
    if (!CafRoMemCache::load(path, keepOpen))
        return false;
    m_modified = false;
    m_appendInPlace = false;
    m_storedSamplesChanged = false;
    m_storedObjectCount = meta.objects.size();
    noteStoredFile();
    return true;
}

void CafRwMemCache::noteStoredFile()
{
    const FileSnapshot stored = FileSnapshot::after(m_path);
    m_storedDevice = static_cast<unsigned long long>(stored.device);
    m_storedInode = static_cast<unsigned long long>(stored.inode);
}

bool CafRwMemCache::isSavedSample(int sampleIndex) const
{
    return !m_storedSamplesChanged && sampleIndex >= 0 &&
           static_cast<size_t>(sampleIndex) < jumpTable.size() && jumpTable[sampleIndex] >= 0;
}

void CafRwMemCache::forgetSavedSampleOrder()
{
    m_recency.clear();
    m_recencyPosition.clear();
}

void CafRwMemCache::useSavedSample(int sampleIndex)
{
    if (m_maxSavedSamples <= 0 || !isSavedSample(sampleIndex))
        return;
    // The recency list of the read-only cache, kept here for saved samples alone: only they
    // can be dropped and read back.
    const int bound = m_maxSamples;
    m_maxSamples = m_maxSavedSamples;
    touchSample(sampleIndex);
    m_maxSamples = bound;
}

void CafRwMemCache::setMaxSavedSamples(int maxSavedSamples)
{
    m_maxSavedSamples = std::max(maxSavedSamples, 0);
    if (m_maxSavedSamples == 0) {
        forgetSavedSampleOrder();
        return;
    }
    while (m_recency.size() > static_cast<size_t>(m_maxSavedSamples)) {
        const int oldest = m_recency.back();
        m_recency.pop_back();
        m_recencyPosition[oldest] = m_recency.end();
        CafRoMemCache::deleteSample(oldest);
    }
}

void CafRwMemCache::deleteSample(int sampleIndex)
{
    // An unsaved sample exists nowhere else.
    if (!isSavedSample(sampleIndex))
        return;
    if (static_cast<size_t>(sampleIndex) < m_recencyPosition.size() &&
        m_recencyPosition[sampleIndex] != m_recency.end()) {
        m_recency.erase(m_recencyPosition[sampleIndex]);
        m_recencyPosition[sampleIndex] = m_recency.end();
    }
    CafRoMemCache::deleteSample(sampleIndex);
}

CafGroupChunk* CafRwMemCache::getSample(int sampleIndex, int objectIndex)
{
    if (sampleIndex >= 0 && sampleIndex < sampleCount() && objectIndex >= 0 &&
        static_cast<size_t>(objectIndex) < meta.objects.size())
        useSavedSample(sampleIndex);
    return CafRoMemCache::getSample(sampleIndex, objectIndex);
}

CafGroupChunk* CafRwMemCache::newSampleObject(SampleTable& table, int objectIndex)
{
    if (table.size() <= static_cast<size_t>(objectIndex))
        table.resize(static_cast<size_t>(objectIndex) + 1);
    table[objectIndex] = std::make_unique<CafGroupChunk>(kIdSOBJ);
    return table[objectIndex].get();
}

CafGroupChunk* CafRwMemCache::allocSample(float time, int objectIndex)
{
    if (objectIndex < 0 || !std::isfinite(time))
        return nullptr;
    while (meta.objects.size() <= static_cast<size_t>(objectIndex)) {
        meta.addDOBJ("");
        m_modified = true;
        m_appendInPlace = false;
        // The stored samples hold no slot for the new object.
        m_storedSamplesChanged = true;
        forgetSavedSampleOrder();
    }

    const int count = sampleCount();
    if (count == 0) {
        m_modified = true;
        m_appendInPlace = false;
        meta.numSamples = 1;
        meta.firstTime = time;
        meta.lastTime = time;
        meta.rate = 1.0f;
        timeTable.clear();
        jumpTable.clear();
        m_currentSample = -1;
        m_samples.clear();
        m_samples.push_back(std::make_unique<SampleTable>(static_cast<size_t>(objectIndex) + 1));
        return newSampleObject(*m_samples.front(), objectIndex);
    }
    m_modified = true;

    if (time > meta.lastTime) {
        // A new last sample: the stored ones stay as they are.
        m_appendInPlace = !m_storedSamplesChanged;
        const float rate = 1.0f / (time - meta.lastTime);
        if (count == 1) {
            if (std::isfinite(rate)) {
                meta.rate = rate;
                timeTable.clear();
            } else {
                // Two times too close for their spacing to be a rate.
                meta.rate = 0.0f;
                timeTable.assign(1, meta.firstTime);
            }
        } else if (meta.rate != 0.0f && rate != meta.rate) {
            convertToNonUniformSampling();
        }
        m_samples.resize(static_cast<size_t>(count));
        m_samples.push_back(std::make_unique<SampleTable>(static_cast<size_t>(objectIndex) + 1));
        if (meta.rate == 0.0f) {
            timeTable.resize(static_cast<size_t>(count) + 1);
            timeTable[count] = time;
        }
        meta.lastTime = time;
        meta.numSamples = count + 1;
        return newSampleObject(*m_samples.back(), objectIndex);
    }

    // The first and last times are stored exactly, while a uniform sample's time is computed
    // from the rate and may miss them by a rounding step: a recorder adding one object after
    // another at the latest time must find that sample, not insert a second one beside it.
    const int index = time == meta.lastTime    ? count - 1
                      : time == meta.firstTime ? 0
                                               : getMinSampleIndexNotLessThan(time);
    if (index < 0) {
        m_appendInPlace = false;
        return nullptr;
    }
    if (time == meta.lastTime || time == meta.firstTime || getSampleTime(index) == time) {
        // The object's data at a stored sample is about to change. A sample not saved yet (the
        // newest, while a recorder adds its objects one by one) changes nothing on disk, and
        // the next save may still append in place.
        if (static_cast<size_t>(index) < jumpTable.size()) {
            m_appendInPlace = false;
            m_storedSamplesChanged = true;
            forgetSavedSampleOrder();
        }
        SampleTable& table = sampleTable(index, objectIndex + 1);
        if (table[objectIndex])
            return table[objectIndex].get();
        return newSampleObject(table, objectIndex);
    }

    // A new sample before sample `index`: every later sample moves up by one, so everything
    // still on disk is read in first, while the jump table still matches the indices.
    m_appendInPlace = false;
    forgetSavedSampleOrder();
    loadAllSamples();
    bool staysUniform = false;
    if (time < meta.firstTime && meta.rate != 0.0f) {
        const float spacing = meta.firstTime - time;
        staysUniform = 1.0 / static_cast<double>(spacing) == static_cast<double>(meta.rate);
    }
    if (!staysUniform)
        convertToNonUniformSampling();
    m_samples.insert(m_samples.begin() + index,
                     std::make_unique<SampleTable>(static_cast<size_t>(objectIndex) + 1));
    if (meta.rate == 0.0f)
        timeTable.insert(timeTable.begin() + index, time);
    // Keep the jump table aligned with the shifted samples; the new sample has nothing on disk,
    // and an object that failed to load must not be read later from its old neighbour's place.
    if (static_cast<size_t>(index) < jumpTable.size())
        jumpTable.insert(jumpTable.begin() + index, -1LL);
    m_currentSample = -1;
    meta.numSamples = count + 1;
    if (index == 0)
        meta.firstTime = time;
    m_storedSamplesChanged = true;
    return newSampleObject(*m_samples[index], objectIndex);
}

void CafRwMemCache::truncate(float time)
{
    if (!(time < meta.lastTime))
        return;
    const int index = time < meta.firstTime ? -1 : getMinSampleIndexNotLessThan(time);
    if (index < 0) {
        deleteCache();
        return;
    }
    const float last = getSampleTime(index);
    m_modified = true;
    m_appendInPlace = false;
    m_storedSamplesChanged = true;
    forgetSavedSampleOrder();
    m_file.close();
    m_currentSample = -1;
    const size_t kept = static_cast<size_t>(index) + 1;
    meta.numSamples = index + 1;
    if (!std::isnan(last))
        meta.lastTime = last;
    if (m_samples.size() > kept)
        m_samples.resize(kept);
    if (meta.rate == 0.0f && timeTable.size() > kept)
        timeTable.resize(kept);
    // Entries past the kept samples would let samples recorded later read the old ones' data.
    if (jumpTable.size() > kept)
        jumpTable.resize(kept);
}

void CafRwMemCache::shiftFirstTimeTo(float time)
{
    if (sampleCount() == 0 || !std::isfinite(time))
        return;
    const float shift = time - meta.firstTime;
    if (shift == 0.0f || !std::isfinite(shift))
        return;
    if (meta.rate != 0.0f) {
        meta.firstTime = time;
        meta.lastTime += shift;
    } else {
        if (timeTable.empty())
            return;
        for (float& entry : timeTable)
            entry += shift;
        meta.firstTime += shift;
        meta.lastTime += shift;
        // The stored time table no longer holds these times.
        m_storedSamplesChanged = true;
        forgetSavedSampleOrder();
    }
    m_modified = true;
}

bool CafRwMemCache::applyEvenSpacingTest()
{
    const int count = sampleCount();
    if (count <= 1) {
        if (count == 1 && !uniformCountMatches(meta.firstTime, meta.lastTime, 1.0f, count))
            return false;
        meta.rate = 1.0f;
        timeTable.clear();
        return true;
    }
    if (timeTable.size() < static_cast<size_t>(count))
        return false;
    const float spacing = timeTable[1] - timeTable[0];
    for (int i = 2; i < count; ++i) {
        if (!(timeTable[i] - timeTable[i - 1] == spacing))
            return false;
    }
    const float rate = 1.0f / spacing;
    // Equal times have no spacing that a rate could express.
    if (!(spacing > 0.0f) || !std::isfinite(rate))
        return false;
    if (!uniformCountMatches(meta.firstTime, meta.lastTime, rate, count))
        return false;
    meta.rate = rate;
    timeTable.clear();
    return true;
}

bool CafRwMemCache::convertToUniformSampling()
{
    if (meta.rate != 0.0f)
        return true;
    return applyEvenSpacingTest();
}

void CafRwMemCache::convertToNonUniformSampling()
{
    if (meta.rate == 0.0f)
        return;
    const int count = sampleCount();
    timeTable.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        timeTable[i] = static_cast<float>(i) / meta.rate + meta.firstTime;
    // Readers check the last entry against the last time exactly, and i / rate can miss the
    // recorded last time by a rounding step.
    if (count > 0)
        timeTable[count - 1] = meta.lastTime;
    meta.rate = 0.0f;
}

void CafRwMemCache::setName(int objectIndex, const char* name)
{
    if (objectIndex < 0)
        return;
    while (meta.objects.size() <= static_cast<size_t>(objectIndex)) {
        meta.addDOBJ("");
        m_modified = true;
    }
    const char* newName = name ? name : "";
    CafDOBJChunk& object = *meta.objects[objectIndex];
    if (object.name != newName) {
        m_modified = true;
        object.name = newName;
    }
}

CafDATRChunk* CafRwMemCache::attributesToEdit(int objectIndex, int attrIndex)
{
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size())
        return nullptr;
    m_modified = true;
    // The index is checked here so that a bad one is a false result rather than the
    // descriptor's exception.
    CafDATRChunk* datr = meta.objects[objectIndex]->datr.get();
    if (!datr || attrIndex < 0 ||
        static_cast<size_t>(attrIndex) >= datr->aatr.names.size() + datr->satr.names.size())
        return nullptr;
    return datr;
}

bool CafRwMemCache::setAttrName(int objectIndex, int attrIndex, const std::string& name)
{
    CafDATRChunk* datr = attributesToEdit(objectIndex, attrIndex);
    return datr && datr->setAttrName(attrIndex, name);
}

bool CafRwMemCache::setAttrType(int objectIndex, int attrIndex, const std::string& type)
{
    CafDATRChunk* datr = attributesToEdit(objectIndex, attrIndex);
    return datr && datr->setAttrType(attrIndex, type);
}

void CafRwMemCache::deleteCache()
{
    const std::string path = m_path;
    const bool keepOpen = m_keepOpen;
    reset();
    m_path = path;
    m_keepOpen = keepOpen;
    m_storedObjectCount = 0;
}

bool CafRwMemCache::save(bool* saved, bool* deleted)
{
    if (!m_modified) {
        setFlag(saved, false);
        setFlag(deleted, false);
        return true;
    }
    const std::string path = m_path;
    return saveAs(path.c_str(), saved, deleted);
}

bool CafRwMemCache::saveAs(const char* path, bool* saved, bool* deleted)
{
    setFlag(saved, false);
    setFlag(deleted, false);
    if (!path || *path == '\0')
        return false;
    const std::string target(path);
    if (meta.objects.empty()) {
        m_file.close();
        m_currentSample = -1;
        if (access(path, F_OK) != 0)
            return true;
        setFlag(deleted, unlink(path) == 0);
        jumpTable.clear();
        timeTable.clear();
        return true;
    }
    SaveLock lock;
    if (!lockForSave(target, lock))
        return false;
    // Another process replaced the file since this cache loaded or saved it: the stored samples
    // can only be read back now, through the stream still open on the replaced file (the
    // append, which opens the path anew, no longer can).
    if (target == m_path && storedFileReplaced() && !loadStoredSamples())
        return false;
    if (target == m_path && appendInPlace()) {
        setFlag(saved, true);
        return true;
    }
    return rewrite(target, saved);
}

long long CafRwMemCache::streamReserve() const
{
    const long long requested = m_reserveCount != 0 ? m_reserveCount : 2 * meta.numSamples;
    return std::max(requested, 100LL);
}

bool CafRwMemCache::writeSample(CafSAMSChunk& stream, CafFile& out, int sampleIndex,
                                std::vector<long long>& jumps) const
{
    if (sampleIndex < 0 || static_cast<size_t>(sampleIndex) >= m_samples.size() ||
        static_cast<size_t>(sampleIndex) >= jumps.size())
        return false;
    const SampleTable* table = m_samples[sampleIndex].get();
    const long long position = out.fp ? ftello(out.fp) : -1;
    if (!table || position < 0)
        return false;
    jumps[sampleIndex] = position;
    float time = 0.0f;
    float* timeEntry = nullptr;
    if (meta.rate == 0.0f) {
        if (static_cast<size_t>(sampleIndex) >= timeTable.size())
            return false;
        time = timeTable[sampleIndex];
        timeEntry = &time;
    }
    const size_t objectCount = meta.objects.size();
    if (!stream.writeStartSAMPChunk(out, static_cast<long long>(objectCount), timeEntry))
        return false;
    for (size_t k = 0; k < objectCount; ++k) {
        const CafGroupChunk* object = k < table->size() ? (*table)[k].get() : nullptr;
        const bool written = object
                                 ? stream.writeSOBJChunk(out, object)
                                 : stream.writeStartSOBJChunk(out) && stream.writeEndSOBJChunk(out);
        if (!written)
            return false;
    }
    internal::crashPoint();
    return stream.writeEndSAMPChunk(out);
}

void CafRwMemCache::markSaved(int firstWritten)
{
    m_currentSample = -1;
    m_modified = false;
    m_appendInPlace = false;
    m_storedSamplesChanged = false;
    m_storedObjectCount = meta.objects.size();
    noteStoredFile();
    if (m_maxSavedSamples <= 0)
        return;
    // The samples just written join the saved ones in time order, and the bound keeps the
    // newest of them.
    if (firstWritten == 0)
        forgetSavedSampleOrder();
    for (int i = firstWritten; i < sampleCount(); ++i) {
        if (static_cast<size_t>(i) < m_samples.size() && m_samples[i])
            useSavedSample(i);
    }
}

bool CafRwMemCache::storedFileReplaced() const
{
    const FileSnapshot current = FileSnapshot::after(m_path);
    return static_cast<unsigned long long>(current.device) != m_storedDevice ||
           static_cast<unsigned long long>(current.inode) != m_storedInode;
}

bool CafRwMemCache::loadStoredSamples()
{
    const int count = sampleCount();
    m_samples.resize(static_cast<size_t>(count));
    // Reading a stored sample through a file that another save has since replaced would read
    // the wrong bytes; an open stream still reads the file this cache knows.
    const bool sameFile = m_file.fp || !storedFileReplaced();
    const size_t objectCount = meta.objects.size();
    for (int i = 0; i < count; ++i) {
        // Samples without a place in the file exist only in memory, and objects added since
        // the file was written have nothing stored.
        const bool stored = static_cast<size_t>(i) < jumpTable.size() && jumpTable[i] >= 0;
        const size_t storedObjects = stored ? std::min(m_storedObjectCount, objectCount) : 0;
        SampleTable& table = sampleTable(i, static_cast<int>(objectCount));
        for (size_t k = 0; k < storedObjects; ++k) {
            if (table[k])
                continue;
            if (!sameFile)
                return false;
            std::unique_ptr<CafGroupChunk> object(loadObjectSample(i, static_cast<int>(k)));
            // Writing the sample empty would report success for lost data.
            if (!object)
                return false;
            table[k] = std::move(object);
        }
    }
    return true;
}

bool CafRwMemCache::makeTimesLoadable()
{
    if (meta.rate == 0.0f)
        applyEvenSpacingTest();
    const int count = sampleCount();
    // Far from zero, float times are too coarse for the first time, last time and rate to give
    // the sample count back: such a cache keeps its times in a table instead.
    if (meta.rate != 0.0f && count >= 1 &&
        !uniformCountMatches(meta.firstTime, meta.lastTime, meta.rate, count))
        convertToNonUniformSampling();
    if (meta.rate != 0.0f || count < 1)
        return true;
    return timeTable.size() == static_cast<size_t>(count) && timeTable.front() == meta.firstTime &&
           timeTable.back() == meta.lastTime;
}

bool CafRwMemCache::rewrite(const std::string& path, bool* saved)
{
    if (!loadStoredSamples() || !makeTimesLoadable())
        return false;
    const bool uniform = meta.rate != 0.0f;
    meta.date = static_cast<long long>(std::time(nullptr));
    const int count = sampleCount();
    if (count >= 1 && m_samples.size() != static_cast<size_t>(count))
        return false;

    ReplacementFile out;
    if (!out.open(path) || !dcaf.write(out.file) || !meta.write(out.file))
        return false;
    // The jump table changes only once the new file is in place: until then the cache still
    // reads from the old one.
    std::vector<long long> jumps;
    if (count >= 1) {
        CafSAMSChunk stream;
        if (!stream.writeStart(out.file, count, streamReserve(), !uniform))
            return false;
        jumps.assign(static_cast<size_t>(count), -1LL);
        for (int i = 0; i < count; ++i) {
            if (!writeSample(stream, out.file, i, jumps))
                return false;
        }
        if (!stream.writeEnd(out.file))
            return false;
    }
    // The cache's own stream points at the file about to be replaced.
    m_file.close();
    m_currentSample = -1;
    if (!out.commit(m_durable))
        return false;
    jumpTable = std::move(jumps);
    m_path = path;
    markSaved(0);
    setFlag(saved, true);
    return true;
}

bool CafRwMemCache::lockForSave(const std::string& target, SaveLock& lock)
{
    // One saver at a time: a second process saving the same file waits here. What a killed
    // saver left behind (a half-done append, a named temporary file) is cleaned up first.
    if (!lock.acquire(target))
        return false;
    if (RollbackJournal::pending(target)) {
        // The stream may hold bytes read before the rollback.
        m_file.close();
        m_currentSample = -1;
        if (!RollbackJournal::rollBack(target, m_durable))
            return false;
    }
    ReplacementFile::removeLeftovers(target);
    return true;
}

bool CafRwMemCache::append()
{
    if (m_path.empty())
        return false;
    SaveLock lock;
    return lockForSave(m_path, lock) && appendInPlace();
}

bool CafRwMemCache::appendInPlace()
{
    if (m_path.empty() || access(m_path.c_str(), W_OK) != 0 || meta.objects.empty())
        return false;
    if (sampleCount() == 0)
        return rewrite(m_path, nullptr);
    if (!m_appendInPlace)
        return false;

    if (!m_file.open(m_path.c_str(), "r+"))
        return false;
    m_currentSample = -1;
    const int firstNew = static_cast<int>(jumpTable.size());
    const bool appended = writeNewSamplesInPlace();
    const bool closed = m_file.close();
    if (!appended || !closed)
        return false;
    markSaved(firstNew);
    return true;
}

bool CafRwMemCache::writeNewSamplesInPlace()
{
    if (!makeTimesLoadable())
        return false;
    const bool uniform = meta.rate != 0.0f;
    meta.date = static_cast<long long>(std::time(nullptr));
    // The length check compares with what the metadata takes when written, which leaves empty
    // names out.
    std::vector<char> metaBytes;
    if (!internal::serialize(meta, metaBytes))
        return false;
    StoredLayout layout;
    if (!internal::scanStoredLayout(m_file, static_cast<long long>(metaBytes.size()) - kHeaderBytes,
                                    layout))
        return false;
    const int count = sampleCount();
    const size_t stored = layout.jumps.size();
    if (static_cast<long long>(stored) >= count)
        return false;
    // The stored samples must be the ones this cache knows; a file changed behind its back is
    // rewritten instead.
    if (stored > jumpTable.size() ||
        !std::equal(layout.jumps.begin(), layout.jumps.end(), jumpTable.begin()))
        return false;
    // An entry naming a place at or behind the end of the file (a sample the file lost) would
    // name the bytes appended there, and the table would no longer load.
    if (std::any_of(layout.jumps.begin(), layout.jumps.end(),
                    [&layout](long long offset) { return offset >= layout.fileSize; }))
        return false;
    const long long added = count - static_cast<long long>(stored);
    if (layout.timeReserve != 0 && layout.timeReserve != layout.jumpReserve)
        return false;
    if (uniform == (layout.lastTimeCount > 0))
        return false;

    const bool newStream = layout.jumpReserve < added;
    FILE* stream = m_file.fp.get();
    std::vector<internal::SavedRegion> regions;
    if (!internal::saveRegion(stream, layout.metaPosition, kHeaderBytes + layout.metaLength,
                              regions) ||
        (!newStream && !internal::saveRegion(stream, layout.streamPosition,
                                             layout.tablesEnd - layout.streamPosition, regions)))
        return false;
    RollbackJournal journal;
    if (!journal.begin(m_path, stream, regions, layout.fileSize, m_durable))
        return false;

    std::vector<long long> jumps = jumpTable;
    jumps.resize(static_cast<size_t>(count), -1LL);
    CafSAMSChunk samples;
    m_file.groupStack.clear();
    bool ok = fseeko(stream, layout.metaPosition, SEEK_SET) == 0 &&
              std::fwrite(metaBytes.data(), 1, metaBytes.size(), stream) == metaBytes.size();
    internal::crashPoint();
    if (ok && newStream) {
        ok = fseeko(stream, 0, SEEK_END) == 0 &&
             samples.writeStart(m_file, added, streamReserve(), !uniform);
    } else if (ok) {
        ok = fseeko(stream, layout.streamPosition, SEEK_SET) == 0 &&
             samples.appendStart(m_file, added);
    }
    internal::crashPoint();
    for (int i = static_cast<int>(stored); ok && i < count; ++i)
        ok = writeSample(samples, m_file, i, jumps);
    ok = ok && samples.writeEnd(m_file);
    internal::crashPoint();
    ok = ok && std::fflush(stream) == 0 && (!m_durable || fsync(fileno(stream)) == 0);
    internal::crashPoint();
    // Until the journal is gone the update counts as not done: a failure anywhere before that
    // puts the old bytes back. Data still waiting in the stream's buffer belongs to the failed
    // update, so it is dropped first.
    if (!ok || !journal.commit(m_durable)) {
        __fpurge(stream);
        clearerr(stream);
        m_file.close();
        if (!RollbackJournal::rollBack(m_path, m_durable)) {
        }
        return false;
    }
    jumpTable = std::move(jumps);
    return true;
}

}  // namespace Caf
