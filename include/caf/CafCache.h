#pragma once

// The file-backed sample cache and the bounded read-only memory cache built on it.
//
// CafCache loads only the descriptive part of a file (version, metadata, the time and jump
// tables of the sample streams) and reads one object's data at one sample on demand.
// CafRoMemCache keeps the object samples it has read, up to a bound, least recently used first
// out; it is what the object views read from.
#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>
#include <caf/CafExport.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

/// The name with every namespace prefix removed from each "|"-separated component: everything
/// up to and including a component's last ":" is dropped ("|ns:a|ns:b" gives "|a|b"). A name
/// without ":" is returned unchanged.
CAF_API std::string stripNamespace(const std::string& name);

namespace Caf {

/// The two fopen modes the caches choose between: index 0 "r" (read-only), index 1 "r+"
/// (read-write, used when the cache may write and the file is writable).
extern CAF_API const char* const mode[2];

/// File-backed reader of a CAF file. Not copyable. Used by one thread at a time: even the const
/// lookups share state with the seeking operations (file position, current object table).
class CAF_API CafCache {
public:
    CafCache();
    virtual ~CafCache();
    CafCache(const CafCache&) = delete;
    CafCache& operator=(const CafCache&) = delete;

    /// Empties the cache: closes the file, clears the path, the metadata (defaults restored,
    /// objects removed) and the tables; keep-open becomes true. The read-write flag is kept.
    virtual void reset();
    /// Loads and validates the version, metadata, time and jump tables of `path`. Sample data
    /// stays on disk. With `keepOpen` false the file is closed afterwards and reopened on
    /// demand. On failure prints one line "<source path>:<line> <message>" on standard output,
    /// leaves the cache empty and returns false.
    virtual bool load(const char* path, bool keepOpen);
    /// The line the last failed load reported, "<source path>:<line> <message>" without the
    /// newline; empty after a successful load and before any load. Kept by reset.
    const std::string& lastError() const { return m_lastError; }
    /// Whether a failed load prints its line on standard output (true by default). Callers that
    /// turn the failure into their own report (lastError) switch it off.
    void setPrintLoadErrors(bool print) { m_printLoadErrors = print; }

    /// Index of the sample at exactly `time` (no tolerance), -1 if none.
    int getSampleIndex(float time) const;
    /// Time of a sample, a quiet NaN for an index outside [0, numSamples).
    float getSampleTime(int sampleIndex) const;
    /// The last sample at or before `time`, the last sample for a time after the last one,
    /// -1 when there are no samples or `time` lies before the first one.
    int getMaxSampleIndexNotGreaterThan(float time) const;
    /// The first sample at or after `time`, sample 0 for a time before the first one, -1 when
    /// there are no samples or `time` lies after the last one.
    int getMinSampleIndexNotLessThan(float time) const;

    /// True if the names are equal or their last "|"-separated components are (byte equality).
    bool compareNames(const std::string& a, const std::string& b) const;
    /// Index of the first object, visited from `hint` (0 when out of range) and wrapping around,
    /// whose stored name matches the namespace-stripped `name` by compareNames; -1 if none or
    /// `name` is empty.
    int findObjectIndex(const std::string& name, int hint) const;
    /// First chunk with this id in the tree (depth-first, pre-order, `chunk` itself first);
    /// null if none or `chunk` is null. The result is owned by the tree.
    CafChunk* findChunk(CafChunk* chunk, unsigned int chunkId);
    /// True if the object's descriptor holds the id, if the id is DATR and the object describes
    /// at least one attribute, or if the object's data at the first sample holds the id.
    /// May read the first sample from the file. False for an unknown object.
    bool objectHas(int objectIndex, unsigned int chunkId);
    /// True if the id is not in the object's descriptor but in its data at the first sample.
    bool isObjectAnimated(int objectIndex, unsigned int chunkId);
    /// Positions the file at the payload of the object's SOBJ group in the sample, reopening
    /// the file if needed; `header` receives the SOBJ header. False (and nothing usable in
    /// `header`) when the sample or object does not exist or the file is malformed there.
    bool seekObjectSample(CafHeader& header, int sampleIndex, int objectIndex);
    /// Positions the file at the payload of the first direct child of the object's SOBJ with
    /// this id; `header` receives the child's header. With `occurrence`, the search starts at
    /// child position *occurrence and the position found is stored there (pass the last one
    /// plus one to walk several channels with the same id). False if there is none. The
    /// child's length is not judged here: reading its payload through the file checks it.
    bool seekChannelSample(CafHeader& header, int sampleIndex, int objectIndex,
                           unsigned int chunkId, int* occurrence = nullptr);
    /// The object's SOBJ group at the sample read into memory, or null on failure. The caller
    /// owns the result. Closes the file afterwards unless keep-open is set.
    CafGroupChunk* loadObjectSample(int sampleIndex, int objectIndex);
    /// The ids of the object's SOBJ group at the sample and of every chunk inside it at any
    /// depth, in file order (the order findChunk visits the loaded group), read from the chunk
    /// headers alone: payloads are skipped, never decoded. Refuses what loadObjectSample would
    /// refuse (a header that does not fit its group or the file, a leaf whose length is no whole
    /// number of elements or too large to read). False, with `ids` empty, when the sample or
    /// object does not exist or its data is malformed. Closes the file afterwards unless
    /// keep-open is set.
    bool listSampleChunkIds(int sampleIndex, int objectIndex, std::vector<unsigned int>& ids);

    /// The format version chunk of the loaded file.
    CafDCAFChunk dcaf;
    /// The metadata of the loaded file: sampling parameters and the object list.
    CafMETAChunk meta;
    /// Time of each sample; empty for uniform sampling (rate not 0).
    std::vector<float> timeTable;
    /// File offset of each sample's SAMP header.
    std::vector<long long> jumpTable;

protected:
    /// Constructs an empty cache with the given read-write flag (0 or 1).
    explicit CafCache(int readWrite);

    /// The sample count as the lookups use it: numSamples when it is in [0, INT_MAX], else 0.
    int sampleCount() const;
    /// Opens the file at m_path with the mode chosen by the read-write flag if it is not open.
    /// False if that fails.
    bool openFile();

    /// The file last loaded or saved; empty after reset.
    std::string m_path;
    /// When false the file is closed after load and after each sample read.
    bool m_keepOpen = true;
    /// 0 for a read-only cache, 1 for a read-write cache; selects the open mode from `mode`.
    int m_readWrite = 0;
    /// The file all reading goes through.
    CafFile m_file;
    /// The sample whose object table is held, -1 for none. Set it to -1 after changing the file.
    int m_currentSample = -1;
    /// Whether uniform sampling from firstTime to lastTime at `rate` holds exactly `count`
    /// samples, by the rule `load` applies: a writer must not store parameters it refuses.
    static bool uniformCountMatches(float firstTime, float lastTime, float rate, long long count);
    /// The JOBJ table of the current sample: file offsets of its SOBJ headers.
    std::vector<long long> m_objectTable;
    /// Per object of the current sample: the offset its SOBJ must end by (the next object's
    /// SOBJ, or the sample's end), so that no two objects can claim the same bytes.
    std::vector<long long> m_objectEnd;
    /// File offsets of the current sample's first payload byte and of the byte after it.
    long long m_sampleBegin = 0;
    long long m_sampleEnd = 0;

    /// Whether the object table of a sample should stay in memory after another sample has
    /// become current, so that returning to it needs no read. The file cache keeps only the
    /// current one; a memory cache keeps those of the samples it holds.
    virtual bool keepsObjectTable(int sampleIndex) const;
    /// Forgets the held object table of a sample (when its data leaves memory).
    void releaseObjectTable(int sampleIndex);
    /// Forgets every held object table.
    void releaseObjectTables();
    /// Reads the object's SOBJ group at the sample like loadObjectSample. When `reuse` is given
    /// its children (and theirs) are read into again where they have the id and type found in
    /// the file, so that a dropped sample's storage serves the next read without allocation.
    std::unique_ptr<CafGroupChunk> readObjectSample(int sampleIndex, int objectIndex,
                                                    std::unique_ptr<CafGroupChunk> reuse);

private:
    /// A sample's object table kept while another sample is current.
    struct HeldObjectTable {
        std::vector<long long> offsets;
        std::vector<long long> ends;
        long long begin = 0;
        long long end = 0;
        bool held = false;
    };

    void clearState();
    void reportLoadError(int error);

    std::string m_lastError;
    bool m_printLoadErrors = true;
    bool loadTables(int& error);
    bool makeCurrentSample(int sampleIndex);
    bool readObjectTable(int sampleIndex);
    bool findInFirstSample(int objectIndex, unsigned int chunkId);

    /// Per sample, its object table when held (read-only caches only: a read-write cache
    /// changes its file and reads the tables afresh).
    std::vector<HeldObjectTable> m_heldObjectTables;
};

/// The stored elements of one leaf, handed out by CafRoMemCache::getLeafView without a copy
/// where possible.
struct CAF_API CafLeafView {
    /// The first element; null when there are none. Its element type is given by `type`.
    const void* data = nullptr;
    /// Number of elements (bytes for type 0).
    size_t count = 0;
    /// The leaf's header codes: data type (0, 3, 4, 5 or 6), compound and dimension.
    unsigned char type = 0;
    unsigned char compound = 0;
    unsigned char dimension = 0;
    /// True: `data` points into the cache's read-only mapping of its file. False: into the
    /// cache's own vector of the chunk (static data, a copy, or a cache without a mapping).
    bool mapped = false;
    /// True when `data` is aligned for its element type. Only a view asked for as stored can
    /// be unaligned; read it then with memcpy.
    bool aligned = true;
    /// Shares ownership of the mapping when `mapped` is true (null otherwise): while a copy of
    /// it lives, the mapped bytes stay readable even after the cache has let the mapping go.
    std::shared_ptr<const void> owner;
};

/// A CafCache that keeps the object samples it reads in memory, up to a bound on the number of
/// samples held (least recently used dropped first). Chunks it hands out stay owned by the
/// cache and remain valid until their sample is dropped: by the bound, deleteSample,
/// deleteAllSamples, reset, a new load or destruction.
class CAF_API CafRoMemCache : public CafCache {
public:
    /// One sample's object groups, indexed by object; a null entry is not loaded.
    using SampleTable = std::vector<std::unique_ptr<CafGroupChunk>>;

    CafRoMemCache();
    ~CafRoMemCache() override;

    /// Drops every sample, sets the bound to 0 (none), then empties the file cache part.
    void reset() override;
    /// Loads like CafCache::load, keeping the sample bound, and makes room for every sample.
    bool load(const char* path, bool keepOpen) override;
    /// Sets the sample bound (`maxSamples`, 0 for none) and loads.
    virtual bool load(const char* path, bool keepOpen, int maxSamples);

    /// The object's SOBJ group at the sample, read from the file on first use; null when the
    /// sample or object does not exist or cannot be read (a later call tries again).
    virtual CafGroupChunk* getSample(int sampleIndex, int objectIndex);
    /// The first direct child with this id of the object's SOBJ at the sample, searched from
    /// position *occurrence (0 without `occurrence`). With `occurrence`, the position found, or
    /// the child count when none, is stored there. Null if none.
    virtual CafChunk* getSample(int sampleIndex, int objectIndex, unsigned int chunkId,
                                int* occurrence);
    /// The object's chunk with this id: from its descriptor (static data) if there, else from
    /// its data at the sample. `fromSample`, when given, tells which. Null if none.
    virtual CafChunk* getObjectData(int sampleIndex, int objectIndex, unsigned int chunkId,
                                    bool* fromSample);
    /// Number of points of the object's POSI channel (static, or at the sample when
    /// `sampleIndex` >= 0); 0 if there is none.
    virtual int getNumVertices(int sampleIndex, int objectIndex);
    /// The data chunk of the object's attribute: its static value, or its value at the sample
    /// for an animated attribute. Null if missing; an index out of range and missing animated
    /// data are reported on standard error.
    virtual CafChunk* getAttrData(int sampleIndex, int objectIndex, int attrIndex);

    /// The elements of the object's channel with this id at the sample lying exactly at `time`,
    /// found as by the four-argument getSample, when that channel is a CafLeafChunk<T>; null
    /// otherwise (also for a channel without elements). The element count is that of the
    /// channel. Valid until the sample is dropped. T is char, int, float, long long, double or
    /// std::string.
    template <typename T>
    const typename CafLeafChunk<T>::data_type*
    getSampleDataAtTime(float time, int objectIndex, unsigned int chunkId, int* occurrence);

    /// Maps the loaded file read-only into memory so that getLeafView can hand out stored
    /// elements without reading or copying them. False, with nothing mapped, without a loaded
    /// file, for a read-write cache (which rewrites its file in place), or when the system
    /// refuses the mapping. The mapping ends with reset, the next load or destruction (views
    /// keep it alive through their `owner`).
    ///
    /// The mapping shows the file as it is on disk. Offsets are checked against the size the
    /// file had when it was mapped; if the file is shortened afterwards, touching a view's bytes
    /// beyond the new end raises SIGBUS. Replace a mapped file by renaming a new one over it
    /// (as CafRwMemCache::saveAs does), never by truncating or rewriting it in place.
    bool mapFile();
    /// True while the file is mapped.
    bool isMapped() const { return m_mapping != nullptr; }
    /// The elements of the object's leaf with this id at the sample, found as getObjectData
    /// finds it (static data first). From the mapping when the file is mapped, the leaf lies
    /// in the sample and its elements are aligned (or `asStored` is true); otherwise the sample
    /// is read into the cache as by getObjectData and the view shows the chunk's own vector.
    /// Views into the mapping stay valid until reset, the next load or destruction, or as long
    /// as their `owner` is held; other views as long as the chunk (see getObjectData). False,
    /// `view` reset, when there is no such leaf or it holds strings or an unknown type.
    bool getLeafView(int sampleIndex, int objectIndex, unsigned int chunkId, CafLeafView& view,
                     bool asStored = false);

    /// Reads every object of every sample into memory, bypassing the bound. Objects that fail
    /// to read are skipped. Always true.
    bool loadAllSamples();
    /// Reads every object of samples 0 to `sampleIndex` (clamped to the last sample). False at
    /// the first object that fails to read, except when the whole file is asked for.
    bool loadSamplesNotGreaterThan(int sampleIndex);
    /// Sets the bound on samples held (negative counts as 0, none). A smaller bound drops the
    /// least recently used samples at once. Ignored by a read-write cache.
    void setMaxSamples(int maxSamples);
    /// The bound on samples held through getSample; 0 means none.
    int getMaxSamples() const { return m_maxSamples; }
    /// True when `count` samples fetched one after another through getSample all stay held:
    /// no bound, or a bound of at least `count`.
    virtual bool keepsSamples(int count) const
    {
        return m_maxSamples == 0 || count <= m_maxSamples;
    }
    /// Drops the sample's data from memory (it is read again when next asked for).
    void deleteSample(int sampleIndex);
    /// Drops every sample's data from memory.
    void deleteAllSamples();

protected:
    /// Constructs an empty cache with the given read-write flag (0 or 1).
    explicit CafRoMemCache(int readWrite);

    /// The sample's table, created if missing, the store and the table grown as needed to hold
    /// `sampleIndex` and `objectCount` objects. Both must be non-negative.
    SampleTable& sampleTable(int sampleIndex, int objectCount);
    /// Moves the sample to the front of the recency list, dropping the least recently used
    /// samples when the bound would be exceeded.
    void touchSample(int sampleIndex);

    /// Sample store: one entry per sample, null when nothing of that sample is held.
    std::vector<std::unique_ptr<SampleTable>> m_samples;
    /// Largest number of samples held through getSample; 0 means no bound.
    int m_maxSamples = 0;
    /// Samples requested through getSample under a bound, most recently used first.
    std::list<int> m_recency;
    /// Per sample, its entry in m_recency, or m_recency.end() when it has none; lets a request
    /// find and move its entry without scanning the list.
    std::vector<std::list<int>::iterator> m_recencyPosition;

    bool keepsObjectTable(int sampleIndex) const override;

private:
    void dropLeastRecent();
    /// Removes the sample's table from the store (and its held object table) and returns it;
    /// null when the sample is not held.
    std::unique_ptr<SampleTable> takeSample(int sampleIndex);
    bool loadSampleObjects(int sampleIndex, int objectCount, bool stopAtFailure);

    struct Mapping;
    bool mappedLeafView(int sampleIndex, int objectIndex, unsigned int chunkId, CafLeafView& view,
                        bool asStored);
    /// The read-only mapping of the loaded file, null when not mapped.
    std::shared_ptr<const Mapping> m_mapping;

    /// The last sample the bound dropped, kept until the next read so that its groups and
    /// vectors are read into again instead of being freed and allocated anew. Never more than
    /// one sample: with it the cache holds no more than its bound's worth of storage.
    std::unique_ptr<SampleTable> m_spareSample;
};

extern template CAF_API const char* CafRoMemCache::getSampleDataAtTime<char>(float, int,
                                                                             unsigned int, int*);
extern template CAF_API const int* CafRoMemCache::getSampleDataAtTime<int>(float, int, unsigned int,
                                                                           int*);
extern template CAF_API const float* CafRoMemCache::getSampleDataAtTime<float>(float, int,
                                                                               unsigned int, int*);
extern template CAF_API const long long*
CafRoMemCache::getSampleDataAtTime<long long>(float, int, unsigned int, int*);
extern template CAF_API const double*
CafRoMemCache::getSampleDataAtTime<double>(float, int, unsigned int, int*);
extern template CAF_API const std::string*
CafRoMemCache::getSampleDataAtTime<std::string>(float, int, unsigned int, int*);

}  // namespace Caf
