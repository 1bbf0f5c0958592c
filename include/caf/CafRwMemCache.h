#pragma once

// The read-write memory cache: records samples object by object, edits the time line, names
// and attributes, and saves, either by appending the new samples in place into the room the
// last save reserved, or by a full rewrite.
#include <caf/CafCache.h>
#include <caf/CafExport.h>

#include <string>
#include <vector>

namespace Caf {

class CafSAMSChunk;
namespace internal {
class SaveLock;
}

/// A CafRoMemCache that can be edited and saved. The file is opened "r+" when it is writable.
/// The read-only cache's sample bound is never applied; instead setMaxSavedSamples bounds the
/// samples that are held in memory although the file holds them too, so that a long recording
/// keeps its memory flat. Not copyable; used by one thread at a time.
///
/// Saving is safe against a process killed at any moment and, with durable saves (the
/// default), against power loss:
/// - A full rewrite never touches the file it replaces until it is complete: it is written to
///   an unnamed file beside the target, synced and renamed over the target.
/// - An in-place append first writes a rollback journal beside the file; the next save or
///   read-write load of a file whose append was interrupted puts the old bytes back, so the
///   file holds every sample of the last completed save and none of the interrupted one.
/// - A save holds an advisory lock (flock) on the file: a second process saving the same file
///   waits for the first. Readers take no lock; a load that overlapped a save is repeated.
/// A failed save leaves the previous file as it was and the cache's state in memory, so the
/// save can be repeated.
class CAF_API CafRwMemCache : public CafRoMemCache {
public:
    CafRwMemCache();
    ~CafRwMemCache() override;

    /// Loads like CafRoMemCache::load. A successful load makes the cache match its file: the
    /// modified and append-in-place flags are cleared.
    bool load(const char* path, bool keepOpen) override;
    using CafRoMemCache::load;

    /// The object's SOBJ group at the sample, as CafRoMemCache::getSample; a saved sample that
    /// was dropped is read back from the file, and counts as used for setMaxSavedSamples.
    CafGroupChunk* getSample(int sampleIndex, int objectIndex) override;
    using CafRoMemCache::getSample;
    /// Drops a saved sample's data from memory; it is read back from the file when next asked
    /// for. Nothing for a sample that is not saved, or whose stored data an edit has changed
    /// since the last save: its only copy is in memory.
    void deleteSample(int sampleIndex);
    /// Keeps at most `maxSavedSamples` saved samples in memory, the most recently saved or used
    /// ones; the others are dropped after each save and whenever a dropped one is read back.
    /// 0 (the default, also for negative values) keeps every sample. Unsaved samples are never
    /// dropped. Kept across load, reset and deleteCache.
    void setMaxSavedSamples(int maxSavedSamples);
    int getMaxSavedSamples() const { return m_maxSavedSamples; }
    /// True when `count` samples fetched one after another all stay held: no bound on saved
    /// samples, or one of at least `count` (unsaved samples are never dropped).
    bool keepsSamples(int count) const override
    {
        return m_maxSavedSamples == 0 || count <= m_maxSavedSamples;
    }
    /// With false, saves skip the fsync calls: a save stays safe against the process being
    /// killed, but not against power loss or a system crash. True by default.
    void setDurableSaves(bool durable) { m_durable = durable; }
    bool getDurableSaves() const { return m_durable; }

    /// The object's SOBJ group at `time`: a new sample after the last one (keeping a uniform
    /// cache uniform while the spacing stays the same), the existing sample at exactly that
    /// time, or a new sample inserted before the next later one (a uniform cache then becomes
    /// non-uniform unless the sample extends the spacing at the front). Objects up to
    /// `objectIndex` are created with empty names as needed. The group is owned by the cache and
    /// stays valid until its sample is truncated or the cache is emptied or loaded. Null for a
    /// negative `objectIndex` or a time that is not finite.
    CafGroupChunk* allocSample(float time, int objectIndex);
    /// Keeps every sample up to and including the first one at or after `time`; empties the
    /// cache (as deleteCache) when `time` lies before the first sample.
    void truncate(float time);
    /// Moves every sample time so that the first sample lies at `time`. Nothing for a time that
    /// is not finite or a cache without samples.
    void shiftFirstTimeTo(float time);
    /// Makes a non-uniform cache uniform if its samples are evenly spaced (exactly, in 32-bit
    /// floats). True if the cache is uniform afterwards.
    bool convertToUniformSampling();
    /// Makes a uniform cache non-uniform, giving every sample its time in the time table.
    void convertToNonUniformSampling();

    /// Sets the object's name, creating objects up to `objectIndex` (with empty names) as
    /// needed. Nothing for a negative index; a null name counts as empty.
    void setName(int objectIndex, const char* name);
    /// Renames attribute `attrIndex` of the object. False for an unknown object, an object
    /// without attribute descriptor, or an attribute index out of range.
    bool setAttrName(int objectIndex, int attrIndex, const std::string& name);
    /// Sets the type string of attribute `attrIndex` of the object. False as for setAttrName.
    bool setAttrType(int objectIndex, int attrIndex, const std::string& type);

    /// Empties the cache (samples, metadata, tables), keeping its path and keep-open setting
    /// and its flags: a following save deletes the file only if the cache had been modified.
    void deleteCache();

    /// Saves to the cache's own path if anything was modified (saveAs); otherwise writes
    /// nothing and returns true. `saved` and `deleted` (either may be null) tell whether the
    /// file was written or removed.
    bool save(bool* saved, bool* deleted);
    /// Saves the cache to `path`: deletes the file there if the cache has no objects; appends
    /// the new samples in place when `path` is the cache's own path and that is possible;
    /// otherwise writes the whole file anew and makes `path` the cache's path. Uniform times that
    /// the first time, last time and rate cannot reproduce (float times far from zero) are
    /// written as a time table. False on any failure, leaving the file at `path` as it was,
    /// also when a stored sample that is not in memory cannot be read back from the file.
    bool saveAs(const char* path, bool* saved, bool* deleted);
    /// Writes the samples recorded after the end of the cache's file into that file, using the
    /// room reserved behind its index tables or a new sample stream at its end; the metadata is
    /// rewritten in place. Any number of objects may be recorded into the new samples. Holds
    /// the save lock and writes the rollback journal first. False when the file is not
    /// writable, when an edit since the last load or save rules the in-place append out, when
    /// the stored file's metadata size or layout differs from what the cache expects, or on any
    /// failed write; a write that fails part-way is undone before it returns. A cache without
    /// samples writes its file anew.
    bool append();

    /// Table entries of room a written sample stream reserves behind each index table;
    /// 0 (the default) selects twice the sample count. At least 100 are reserved in any case.
    void setReserveCount(int reserveCount) { m_reserveCount = reserveCount; }
    int getReserveCount() const { return m_reserveCount; }
    /// True when the cache holds changes that are not saved yet.
    bool isModified() const { return m_modified; }

private:
    /// The object's attribute descriptor when `attrIndex` names one of its attributes, else
    /// null. Any existing object counts as modified.
    CafDATRChunk* attributesToEdit(int objectIndex, int attrIndex);
    bool applyEvenSpacingTest();
    CafGroupChunk* newSampleObject(SampleTable& table, int objectIndex);
    long long streamReserve() const;
    bool writeSample(CafSAMSChunk& stream, CafFile& out, int sampleIndex,
                     std::vector<long long>& jumps) const;
    bool rewrite(const std::string& path, bool* saved);
    bool lockForSave(const std::string& target, internal::SaveLock& lock);
    bool appendInPlace();
    bool writeNewSamplesInPlace();
    /// Clears the flags after a save that wrote samples `firstWritten` on.
    void markSaved(int firstWritten);
    /// Notes which file the path names now: stored samples are read back only from it.
    void noteStoredFile();
    /// True when the path no longer names the file the stored samples are in.
    bool storedFileReplaced() const;
    /// Reads every stored object sample that is not in memory. False when one cannot be read.
    bool loadStoredSamples();
    /// Chooses uniform or tabled times so that the loader accepts what is written. False when
    /// the times cannot be stored at all.
    bool makeTimesLoadable();
    /// True when the file holds the sample exactly as memory does.
    bool isSavedSample(int sampleIndex) const;
    void useSavedSample(int sampleIndex);
    /// Stops tracking saved samples for the bound: after edits that shift or change them,
    /// nothing is dropped until the next save.
    void forgetSavedSampleOrder();

    /// Set by every edit, cleared by a successful save or load.
    bool m_modified = false;
    /// True when the latest sample was added after the last one and the stored samples are
    /// untouched, so that append may write just the new samples.
    bool m_appendInPlace = false;
    /// True once an edit changed what the stored file holds (its samples' data, their times or
    /// their order); the in-place append is then ruled out until the next load or save.
    bool m_storedSamplesChanged = false;
    int m_reserveCount = 0;
    int m_maxSavedSamples = 0;
    bool m_durable = true;
    /// Objects each stored sample holds: those added later have nothing in the file.
    size_t m_storedObjectCount = 0;
    /// The file the stored samples are in (device and inode).
    unsigned long long m_storedDevice = 0;
    unsigned long long m_storedInode = 0;
};

}  // namespace Caf
