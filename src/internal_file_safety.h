#pragma once

// What keeps a cache file whole while it is saved: the save lock, the replacement file of a full
// rewrite, the rollback journal of an in-place append, the scan of the stored layout that the
// append relies on, and the checks that let a reader notice a save running beside its load.
#include <caf/CafChunks.h>
#include <caf/CafExport.h>

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Caf {
namespace internal {

/// The exact bytes `chunk` writes. A chunk rewritten in place must keep its size to the byte,
/// and only writing it shows that size (descriptor lengths leave generic children out).
bool serialize(const CafChunk& chunk, std::vector<char>& bytes);

/// Makes a directory entry change (a new name, a rename, a removal) durable. False when the
/// directory cannot be opened or synced.
bool syncDirectoryOf(const std::string& path);

/// An exclusive advisory lock (flock) on an existing file, held from acquire() until release()
/// or destruction. Only savers take it; readers never do. The lock follows the file's inode, and
/// a full rewrite puts a new inode at the path, so acquire() checks after waiting that the path
/// still names the locked file and starts again when it does not.
class SaveLock {
public:
    SaveLock() = default;
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    ~SaveLock() { release(); }

    /// Waits for the lock on the file at `path`. True when it is held, or when there is no file
    /// there yet (nothing to lock: a new file only appears by an atomic rename). False when the
    /// file exists but cannot be opened or locked.
    bool acquire(const std::string& path);
    void release();

private:
    int m_fd = -1;
};

/// Writes a file that replaces `target` only once it is complete. The content goes to an
/// unnamed file in the target's directory (O_TMPFILE), which gets a name only when commit()
/// links it in and renames it over the target, so a process killed while writing leaves
/// nothing behind. Where the file system has no unnamed files, a named temporary file is used;
/// one left by a killed process is removed by removeLeftovers() on a later save. Anything short
/// of commit() leaves the target untouched. Targets that exist but are not regular files
/// (devices, pipes) cannot be replaced by a rename and are written directly.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() { discard(); }

    bool open(const std::string& target);
    /// Flushes the content (and, when `durable`, syncs it) and puts it at the target's path.
    bool commit(bool durable);
    void discard();
    /// Removes the named temporary files of saves of `target` that were killed. Call it only
    /// while holding the target's SaveLock, so that no running save's file is taken for one.
    static void removeLeftovers(const std::string& target);

    CafFile file;

private:
    bool openNamed(const std::string& directory, const std::string& name);
    bool adoptDescriptor(int fd);

    std::string m_target;
    std::string m_temporary;
    int m_unnamedFd = -1;
    bool m_direct = false;
    bool m_exists = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    mode_t m_mode = 0;
};

/// File bytes that an in-place update is about to overwrite.
struct SavedRegion {
    long long offset = 0;
    std::vector<char> bytes;
};

/// Reads `length` bytes at `offset` of the stream into a new entry of `out`.
bool saveRegion(FILE* stream, long long offset, long long length, std::vector<SavedRegion>& out);

/// The rollback journal of an in-place append, a small file beside the cache holding the bytes
/// the append overwrites and the size the file had before it.
///
/// Order of writes (each step reaches the disk before the next starts when saves are durable):
///   1. the journal is written and fsynced, then its directory is fsynced, so its name survives
///      a power loss; until the journal is complete the cache file is not touched, and an
///      incomplete journal is recognised by its checksum and ignored;
///   2. the metadata and the tables are overwritten in place, the new samples written behind the
///      old end of the file, and the file is fsynced;
///   3. the journal is removed and its directory fsynced: this is the moment the save commits.
/// A process that dies anywhere before step 3 completes leaves a journal, and rollBack() (run
/// by the next save or read-write load) puts the saved bytes back and cuts the file to its old
/// size: the last completed save remains, whatever order the writes of step 2 reached the disk
/// in. A process that dies during step 3 leaves the new state, complete. A reader that finds a
/// journal knows that the file may be between two states and loads again.
class RollbackJournal {
public:
    /// Where the journal of `target` lives.
    static std::string pathFor(const std::string& target);
    /// True when a journal of `target` exists.
    static bool pending(const std::string& target);
    /// Writes the journal for `target` (whose open stream is `stream`). False if it cannot be
    /// written completely; the target is then still untouched.
    bool begin(const std::string& target, FILE* stream, const std::vector<SavedRegion>& regions,
               long long size, bool durable);
    /// Removes the journal: the update is complete.
    bool commit(bool durable);
    /// Applies a complete journal of `target`, if there is one, and removes it; an incomplete
    /// one or one written for another file at that path is just removed. Call it holding the
    /// target's SaveLock. False when a complete journal could not be applied (it stays).
    static bool rollBack(const std::string& target, bool durable);
    /// For readers: rolls back a journal whose saver is gone, seen by the save lock being free
    /// (tried without waiting, so a reader never waits for a saver). False when a save is
    /// running, the process may not write the file, or the rollback failed.
    static bool rollBackAbandoned(const std::string& target);

private:
    std::string m_path;
};

/// What an in-place append needs to know about the stored file.
struct StoredLayout {
    long long fileSize = 0;
    long long metaPosition = -1;
    long long metaLength = 0;
    long long streamPosition = -1;  // header of the last SAMS
    long long streamLength = 0;
    long long tablesEnd = -1;  // first byte after the last stream's tables and their room
    long long lastTimeCount = 0;  // entries of the last TIMS read
    long long timeReserve = 0;
    long long jumpReserve = 0;
    std::vector<long long> jumps;  // the jump tables of every stream, in file order
};

/// Walks the file's top-level chunks and its sample streams' tables as the in-place append
/// needs them. False if the file cannot be read, its META payload does not have `metaLength`
/// bytes, or its last stream does not end the file.
bool scanStoredLayout(CafFile& file, long long metaLength, StoredLayout& layout);

/// What a reader notes about a file before and after loading it: a save that ran in between
/// changes the file's size or identity, or leaves its journal behind.
struct FileSnapshot {
    bool exists = false;
    bool journal = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;

    /// Taken before a load: the file's state first, then whether a journal exists, so that a
    /// save starting in between is seen by one of the two.
    static FileSnapshot before(const std::string& path);
    /// Taken after a load: the journal first, then the file's state, so that a save ending in
    /// between is seen by one of the two.
    static FileSnapshot after(const std::string& path);
    /// True when no save can have changed the file between two snapshots.
    bool sameAs(const FileSnapshot& other) const;
};

/// Exit status of a process stopped at a crash point.
inline constexpr int kCrashExitCode = 86;
/// Test builds only (CAF_TEST_HOOKS): the `count`-th crash point reached from now on ends the process at once,
/// as a kill would (no buffers flushed, nothing cleaned up). 0 disables.
CAF_API void setCrashPointForTesting(int count);
/// Marks a point in a save at which a crash is simulated in test builds.
void crashPoint();

}  // namespace internal
}  // namespace Caf
