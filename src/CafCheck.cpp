// checkCafFile: one sequential pass over a CAF file with a reader of its own, then the library's
// loader and view factory over a file that passed.
//
// The pass does not go through CafFile or the chunk classes on purpose: a check that parsed the
// file the way the loader does would share the loader's blind spots. It reads the file front to
// back in large blocks with read(2), so every byte is read once and sample data is never held,
// and it keeps only what later parts of the file are checked against: the object count and the
// attribute counts from the metadata, the current stream's jump table, the current sample's
// object table and the last time seen.
#include <caf/CafCheck.h>

#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafHelperObj.h>
#include <caf/CafHelperObjFactory.h>

#include "internal_capture.h"
#include "internal_chunks.h"
#include "utils/internal_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace Caf {

namespace {

// Kept as long long so that comparisons with file offsets, remaining byte counts and header
// lengths stay signed, with no cast at each use.
constexpr long long kHeaderBytes = static_cast<long long>(sizeof(CafHeader));
// Big enough that the system call per block costs nothing next to the copy, small enough to
// stay in the last-level cache of a common machine.
constexpr size_t kBlockBytes = 1 << 20;

/// Reads a file front to back through one block buffer. Skipping reads the bytes too (and
/// drops them), so an unreadable sector anywhere in the file is found.
class SequentialReader {
public:
    // The progress callback is held by reference, so the caller's object must outlive the reader.
    // The block size is clamped to the range 1 to kBlockBytes: a 300-byte file gets a 300-byte
    // buffer, and an empty file still gets one byte so that m_block.data() points at real storage.
    SequentialReader(int fd, long long size, const CafCheckProgress& progress)
        : m_fd(fd), m_size(size), m_progress(progress),
          // A small file gets a block of its own size: the check never holds more memory than
          // the file has bytes, plus a little.
          m_block(
              static_cast<size_t>(std::max<long long>(1, std::min<long long>(kBlockBytes, size))))
    {
    }

    // The absolute position of the next unread byte. For example, after the first 1 MiB block is
    // used up and refill has run, m_blockStart is 1048576 and m_next is 0, so the result is
    // 1048576.
    long long offset() const { return m_blockStart + static_cast<long long>(m_next); }
    long long size() const { return m_size; }
    /// errno of a failed read, 0 while every read has succeeded.
    int readError() const { return m_error; }

    /// Copies the next `count` bytes to `out`. False at the end of the file or on a read error.
    bool read(void* out, size_t count)
    {
        // The copy spans block boundaries. A 16-byte request with 10 bytes left in the block takes
        // 10, refills, then takes 6. A null `out` only advances the position.
        auto* to = static_cast<unsigned char*>(out);
        while (count > 0) {
            // On a failed refill, bytes copied before the failure stay copied and offset() has
            // moved past them; callers then treat the whole read as failed.
            if (m_next == m_filled && !refill())
                return false;
            const size_t take = std::min(count, m_filled - m_next);
            if (to) {
                std::memcpy(to, m_block.data() + m_next, take);
                to += take;
            }
            m_next += take;
            count -= take;
        }
        return true;
    }

    /// Reads and drops the next `count` bytes.
    bool skip(long long count)
    {
        // Same loop as read without the copy. The count is long long because one skip can cover a
        // whole payload far larger than a block.
        while (count > 0) {
            if (m_next == m_filled && !refill())
                return false;
            // `take` is bounded by the bytes left in the block, which is a size_t, so the cast
            // back to size_t cannot truncate.
            const size_t take = static_cast<size_t>(
                std::min<long long>(count, static_cast<long long>(m_filled - m_next)));
            m_next += take;
            count -= static_cast<long long>(take);
        }
        return true;
    }

private:
    // The bytes of the used block are added to m_blockStart before m_filled is cleared. Reversing
    // these steps would lose that block's length from every later offset.
    bool refill()
    {
        m_blockStart += static_cast<long long>(m_filled);
        m_next = 0;
        m_filled = 0;
        for (;;) {
            const ssize_t got = ::read(m_fd, m_block.data(), m_block.size());
            // A read interrupted by a signal is retried rather than taken as an error.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                m_error = errno;
            // A return of 0 is end of file. It leaves m_error at 0, so readFailed reports it as
            // the file ending early rather than as an errno text.
            if (got <= 0)
                return false;
            m_filled = static_cast<size_t>(got);
            break;
        }
        // Reports the bytes read so far against the size from fstat, once per block.
        if (m_progress)
            m_progress(m_blockStart + static_cast<long long>(m_filled), m_size);
        return true;
    }

    // Not owned: checkCafFile opens the descriptor and closes it after the reader's scope ends.
    int m_fd;
    long long m_size;
    const CafCheckProgress& m_progress;
    // One buffer reused by every refill, so memory stays at one block however large the file is.
    std::vector<unsigned char> m_block;
    long long m_blockStart = 0;
    // Absolute file offset of the first byte in m_block. Together with m_next it gives offset();
    // refill moves it forward by the bytes of the block just used up.
    size_t m_next = 0;
    // Count of valid bytes in m_block from the last read(2). It can be smaller than the buffer at
    // the end of the file or on a short read.
    size_t m_filled = 0;
    int m_error = 0;
};

/// The four id bytes for a message; bytes that are not printable ASCII appear as \xNN.
std::string idText(unsigned int id)
{
    // Takes the lowest byte first, so the id's first character comes from bits 0–7. A byte of 0x01
    // becomes the four characters \x01, which with the terminator fits in `escaped`.
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>((id >> (8 * i)) & 0xff);
        if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

// A code outside the name table prints as, for example, "code 17" instead of indexing past
// cafTypeNames.
std::string typeText(unsigned char type)
{
    if (type < kTypeCount)
        return cafTypeNames[type];
    return "code " + std::to_string(static_cast<int>(type));
}

/// A float as the shortest text that reads back to it.
std::string floatText(float value)
{
    // NaN and infinities are caught here, so json::number is only handed finite values.
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return json::number(value);
}

/// A chunk whose header has been read: where it starts and where its payload ends.
struct Chunk {
    // `at` is the offset of the header. `end` is the offset just past the payload, i.e. the
    // header's end plus its length; group walks run until the reader reaches it.
    CafHeader header;
    long long at = 0;
    long long end = 0;
    bool is(unsigned int id, unsigned char type) const
    {
        return header.id == id && header.type == type;
    }
    std::string name() const { return idText(header.id); }
};

/// What the metadata says, as far as the rest of the file is checked against it.
struct Metadata {
    bool seen = false;
    // Stays -1 until a META group is walked; finish reports META-level problems at this offset.
    long long at = -1;
    bool hasNumSamples = false;
    long long numSamples = 0;
    bool hasFirst = false, hasLast = false, hasRate = false;
    float firstTime = 0.0f, lastTime = 0.0f, rate = 0.0f;
    // -1 while no well-formed NOBJ has been read, which turns off the NOBJ-versus-DOBJ comparison.
    // `objects` counts the DOBJ groups actually met.
    long long declaredObjects = -1;
    long long objects = 0;
};

/// A sample stream being walked: its tables and how many of its samples have been met.
struct Stream {
    long long at = 0;
    bool hasTimes = false;
    bool hasJumps = false;
    // Set when the first SAMP arrives or the stream ends. From then on, TIMS and JSAM chunks in
    // the stream are reported as unexpected.
    bool tablesDone = false;
    long long timeCount = 0;
    // A second JSAM's entries are appended, so every table check sees all entries of the stream.
    // `samplesSeen` is the index of the next SAMP into this list.
    std::vector<long long> jumps;
    long long jumpsAt = -1;
    size_t samplesSeen = 0;
};

class Checker {
public:
    // Both references must outlive the checker. Problems and the read error go straight into
    // `result`.
    Checker(SequentialReader& reader, CafCheckResult& result) : m_in(reader), m_result(result) {}

    // The loop ends when the checker stops or nextHeader fails. A failing nextHeader drains to the
    // end of the file, so no bytes are left unread.
    void run()
    {
        // For example, a 5-byte file is reported and nothing is read, so the reader never sees a
        // header-sized request on it.
        if (m_in.size() < kHeaderBytes) {
            problem(0, "the file is " + std::to_string(m_in.size()) +
                           " bytes long, too short for a chunk header: not a CAF file");
            return;
        }
        bool first = true;
        while (m_in.offset() < m_in.size() && !m_stopped) {
            Chunk chunk;
            if (!nextHeader(chunk, m_in.size(), "the file", 0))
                break;
            topLevelChunk(chunk, first);
            first = false;
        }
        finish();
    }

private:
    // --- reporting -------------------------------------------------------------------------

    void problem(long long offset, const std::string& message)
    {
        // The count covers every problem, but the list keeps only the first kCafCheckMaxProblems.
        // A damaged file therefore cannot make the result grow without bound.
        ++m_result.problemCount;
        if (static_cast<long long>(m_result.problems.size()) < kCafCheckMaxProblems)
            m_result.problems.push_back({offset, message});
    }

    /// The reader failed where the file size said bytes would be: the file shrank or a read
    /// failed. Nothing after this can be checked.
    void readFailed()
    {
        // Only the first failure is recorded. After it, every walk loop exits because m_stopped is
        // set.
        if (m_stopped)
            return;
        m_stopped = true;
        if (m_in.readError() != 0)
            m_result.readError = std::strerror(m_in.readError());
        else
            m_result.readError = "the file ended at byte " + std::to_string(m_in.offset()) +
                                 " while it was being read";
    }

    // --- headers and payloads --------------------------------------------------------------

    /// Reads the next header inside a group ending at `end`; false (after a problem where the
    /// bytes are there but wrong) when no sound chunk can be read, the remaining bytes of the
    /// group then being consumed. `depth` is the nesting depth of the chunk.
    bool nextHeader(Chunk& chunk, long long end, const char* where, int depth)
    {
        // `left` counts the bytes from this header's start to the end of the enclosing group or
        // file. `room` is what stays for the payload once the header is read.
        chunk.at = m_in.offset();
        const long long left = end - chunk.at;
        if (left < kHeaderBytes) {
            problem(chunk.at, std::to_string(left) + " bytes at the end of " + where +
                                  " are too few for a chunk header");
            drain(end);
            return false;
        }
        if (!m_in.read(&chunk.header, sizeof chunk.header)) {
            readFailed();
            return false;
        }
        const CafHeader& h = chunk.header;
        // Only the very first top-level header has offset 0, so this test applies once per file.
        if (chunk.at == 0 && h.id != kIdDCAF) {
            // Whatever else the file is, it is no CAF file: nothing more to say about it.
            problem(0, "the first chunk is " + chunk.name() + ", not DCAF: not a CAF file");
            m_stopped = true;
            return false;
        }
        const long long room = left - kHeaderBytes;
        // A negative length, or one that overruns its group, leaves the next header's position
        // unknown. The rest of the group is drained and its siblings go unchecked.
        if (h.length < 0 || h.length > room) {
            problem(chunk.at, chunk.name() + " chunk of length " + std::to_string(h.length) +
                                  " runs past the end of " + where + " (" + std::to_string(room) +
                                  " bytes left)");
            drain(end);
            return false;
        }
        // Computed after the header read, so offset() is already just past the header.
        chunk.end = m_in.offset() + h.length;
        // From here on, problems are reported but true is still returned: the chunk's extent is
        // known and walking can go on.
        if (h.length > kMaxPayloadBytes)
            problem(chunk.at, chunk.name() + " chunk of length " + std::to_string(h.length) +
                                  " is larger than a chunk can be read");
        if (h.type == kTypeGroup && h.length != 0 && depth >= kMaxGroupDepth)
            problem(chunk.at, chunk.name() + " group is nested " + std::to_string(depth) +
                                  " deep, deeper than groups can be read");
        // A non-group type whose element size is 0 is taken as an unknown code. For sized types,
        // the length must divide evenly: an int64 chunk of length 12 is reported.
        const long long size = internal::leafElementSize(h.type);
        if (h.type != kTypeGroup && size == 0)
            problem(chunk.at, chunk.name() + " chunk has the unknown type code " +
                                  std::to_string(static_cast<int>(h.type)));
        else if (size > 1 && h.length % size != 0)
            problem(chunk.at, chunk.name() + " chunk of type " + typeText(h.type) + " has length " +
                                  std::to_string(h.length) + ", not a whole number of elements");
        if (h.compound >= kCompoundCount)
            problem(chunk.at, chunk.name() + " chunk has the unknown compound code " +
                                  std::to_string(static_cast<int>(h.compound)));
        // A dimension code must be both inside the table and have a non-empty name.
        if (h.dimension >= kDimensionCount || cafDimensionNames[h.dimension][0] == '\0')
            problem(chunk.at, chunk.name() + " chunk has the unknown dimension code " +
                                  std::to_string(static_cast<int>(h.dimension)));
        return true;
    }

    /// Consumes the bytes up to `end`.
    void drain(long long end)
    {
        // Does nothing when the reader is already at or past `end`. A short skip means the file
        // ended early or a read failed.
        if (m_in.offset() < end && !m_in.skip(end - m_in.offset()))
            readFailed();
    }

    /// Consumes a chunk's payload; a group's children are walked as object data.
    void skipChunk(const Chunk& chunk, int depth)
    {
        // A group is not skipped as raw bytes: its children are walked one level deeper, so every
        // header in it is checked.
        if (chunk.header.type == kTypeGroup)
            walkData(chunk, depth + 1);
        else
            drain(chunk.end);
    }

    /// Reads a leaf's payload, which lies inside the file (nextHeader measured it).
    bool payload(const Chunk& chunk, std::vector<unsigned char>& bytes)
    {
        // Precondition: called right after nextHeader, before any payload byte is consumed, so the
        // size is exactly the header's length.
        bytes.resize(static_cast<size_t>(chunk.end - m_in.offset()));
        if (!m_in.read(bytes.data(), bytes.size())) {
            readFailed();
            return false;
        }
        return true;
    }

    // Bytes that do not fill a whole T are dropped; nextHeader has already reported such a length.
    // A 20-byte payload read as long long gives 2 values.
    template <typename T>
    bool values(const Chunk& chunk, std::vector<T>& out)
    {
        std::vector<unsigned char> bytes;
        if (!payload(chunk, bytes))
            return false;
        out.resize(bytes.size() / sizeof(T));
        if (!out.empty())
            std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
        return true;
    }

    /// A leaf the metadata reads as one value of type `type`: the value, or false after a
    /// problem when the chunk does not have that form (the loader then ignores it).
    template <typename T>
    bool field(const Chunk& chunk, unsigned char type, T& value)
    {
        // Both the type and the exact length of one value must match; anything else is consumed
        // through skipChunk and leaves `value` untouched.
        if (chunk.header.type != type || chunk.header.length != static_cast<long long>(sizeof(T))) {
            problem(chunk.at, chunk.name() + " chunk has type " + typeText(chunk.header.type) +
                                  " and length " + std::to_string(chunk.header.length) +
                                  ", expected one " + typeText(type) + " value; it is ignored");
            skipChunk(chunk, 1);
            return false;
        }
        std::vector<T> read;
        // After the length check, size 1 follows; only a failed read returns false here.
        if (!values(chunk, read) || read.size() != 1)
            return false;
        value = read[0];
        return true;
    }

    /// The number of strings a string-list payload splits into.
    static long long stringCount(const std::vector<unsigned char>& bytes)
    {
        // Each NUL ends one string, and a final unterminated string counts too. "a\0b\0c" gives 3,
        // "a\0\0" gives 2 (the empty one counts), and an empty payload gives 0.
        long long count = 0;
        for (unsigned char c : bytes)
            count += c == 0 ? 1 : 0;
        if (!bytes.empty() && bytes.back() != 0)
            ++count;
        return count;
    }

    void unexpected(const Chunk& chunk, const char* where, int depth)
    {
        problem(chunk.at, "unexpected " + chunk.name() + " chunk of type " +
                              typeText(chunk.header.type) + " in " + where);
        skipChunk(chunk, depth);
    }

    // --- the tree --------------------------------------------------------------------------

    void topLevelChunk(const Chunk& chunk, bool first)
    {
        // When the first chunk is not DCAF, nextHeader has already stopped the check, so only
        // later DCAFs and the first one's form are tested here.
        const unsigned int id = chunk.header.id;
        if (id == kIdDCAF) {
            if (!first)
                problem(chunk.at, "second DCAF chunk");
            else if (!chunk.is(kIdDCAF, kTypeInt64) || chunk.header.length != 8)
                problem(chunk.at, "DCAF chunk has type " + typeText(chunk.header.type) +
                                      " and length " + std::to_string(chunk.header.length) +
                                      ", expected one int64 version");
            skipChunk(chunk, 0);
        } else if (id == kIdMETA && chunk.header.type == kTypeGroup) {
            // A second META is skipped, not walked, so the values from the first one stand for the
            // rest of the file.
            if (m_meta.seen) {
                problem(chunk.at, "second META chunk");
                skipChunk(chunk, 0);
            } else {
                walkMeta(chunk);
            }
        } else if (id == kIdSAMS && chunk.header.type == kTypeGroup) {
            walkStream(chunk);
        } else if (id == kIdFREE) {
            drain(chunk.end);
        } else {
            unexpected(chunk, "the file's top level", 0);
        }
    }

    void walkMeta(const Chunk& meta)
    {
        m_meta.seen = true;
        m_meta.at = meta.at;
        while (m_in.offset() < meta.end && !m_stopped) {
            Chunk c;
            if (!nextHeader(c, meta.end, "the META chunk", 1))
                break;
            const unsigned int id = c.header.id;
            // Scratch target for fields whose value is only checked for form, or kept only when
            // well-formed.
            long long integer = 0;
            if (id == kIdNSAM) {
                m_meta.hasNumSamples = field(c, kTypeInt64, m_meta.numSamples);
            } else if (id == kIdFTIM) {
                m_meta.hasFirst = field(c, kTypeFloat, m_meta.firstTime);
            } else if (id == kIdLTIM) {
                m_meta.hasLast = field(c, kTypeFloat, m_meta.lastTime);
            } else if (id == kIdRATE) {
                m_meta.hasRate = field(c, kTypeFloat, m_meta.rate);
            } else if (id == kIdNOBJ) {
                if (field(c, kTypeInt64, integer))
                    m_meta.declaredObjects = integer;
            } else if (id == kIdDATE || id == kIdSPAC) {
                // Checked only for form; the value is dropped.
                field(c, kTypeInt64, integer);
            } else if ((id == kIdWAPP || id == kIdSFIL) && c.header.type == kTypeCstr) {
                drain(c.end);
            } else if (id == kIdDOBJ && c.header.type == kTypeGroup) {
                ++m_meta.objects;
                walkObject(c);
            } else {
                // The metadata keeps chunks it does not know among its children.
                skipChunk(c, 1);
            }
        }
        // Runs after every child, so a second NSAM or NOBJ overrides the first one's value.
        if (!m_meta.hasNumSamples)
            problem(meta.at, "META chunk has no NSAM sample count");
        if (m_meta.declaredObjects >= 0 && m_meta.declaredObjects != m_meta.objects)
            problem(meta.at, "META chunk says " + std::to_string(m_meta.declaredObjects) +
                                 " objects in NOBJ but holds " + std::to_string(m_meta.objects) +
                                 " DOBJ chunks");
        // The loader side takes counts as int, hence the INT_MAX bound. A file with no samples
        // needs no times or rate.
        if (m_meta.numSamples < 0 || m_meta.numSamples > INT_MAX)
            problem(meta.at,
                    "sample count " + std::to_string(m_meta.numSamples) + " is out of range");
        else if (m_meta.numSamples > 0 && (!m_meta.hasFirst || !m_meta.hasLast || !m_meta.hasRate))
            problem(meta.at, "META chunk of a file with samples lacks FTIM, LTIM or RATE");
    }

    void walkObject(const Chunk& object)
    {
        // A second DATR is reported but still walked, so its own problems are found as well.
        bool hasDescriptor = false;
        while (m_in.offset() < object.end && !m_stopped) {
            Chunk c;
            if (!nextHeader(c, object.end, "a DOBJ chunk", 2))
                break;
            if (c.is(kIdDATR, kTypeGroup)) {
                if (hasDescriptor)
                    problem(c.at, "second DATR chunk in one object");
                hasDescriptor = true;
                walkAttributes(c);
            } else {
                // NAME and the object's static data; a NAME of another type is data too.
                skipChunk(c, 2);
            }
        }
    }

    /// SATR or AATR: the number of names and of types.
    void walkAttributeNames(const Chunk& group, long long& names, long long& types)
    {
        // `names` and `types` are set only when a NAME or TYPE chunk is met, and a later one
        // overwrites an earlier count. Callers start both at 0.
        while (m_in.offset() < group.end && !m_stopped) {
            Chunk c;
            if (!nextHeader(c, group.end, "an attribute name list", 4))
                break;
            std::vector<unsigned char> bytes;
            if (c.is(kIdNAME, kTypeCstr) || c.is(kIdTYPE, kTypeCstr)) {
                if (!payload(c, bytes))
                    return;
                (c.header.id == kIdNAME ? names : types) = stringCount(bytes);
            } else {
                unexpected(c, (group.name() + " chunk").c_str(), 4);
            }
        }
    }

    void walkAttributes(const Chunk& datr)
    {
        // All counts start at 0, so a DATR with neither SATR nor ATRS passes the closing
        // comparison.
        long long staticNames = 0, staticTypes = 0, animatedNames = 0, animatedTypes = 0;
        long long staticValues = 0;
        while (m_in.offset() < datr.end && !m_stopped) {
            Chunk c;
            if (!nextHeader(c, datr.end, "a DATR chunk", 3))
                break;
            if (c.is(kIdSATR, kTypeGroup)) {
                walkAttributeNames(c, staticNames, staticTypes);
                // A type count of 0 means no TYPE list and is allowed; only a list of a different
                // length is reported.
                if (staticTypes != 0 && staticTypes != staticNames)
                    problem(c.at, "SATR chunk holds " + std::to_string(staticNames) +
                                      " names but " + std::to_string(staticTypes) + " types");
            } else if (c.is(kIdAATR, kTypeGroup)) {
                walkAttributeNames(c, animatedNames, animatedTypes);
                if (animatedTypes != 0 && animatedTypes != animatedNames)
                    problem(c.at, "AATR chunk holds " + std::to_string(animatedNames) +
                                      " names but " + std::to_string(animatedTypes) + " types");
            } else if (c.is(kIdATRS, kTypeGroup)) {
                // Each child of ATRS counts as one static value, well-formed or not.
                while (m_in.offset() < c.end && !m_stopped) {
                    Chunk value;
                    if (!nextHeader(value, c.end, "an ATRS chunk", 4))
                        break;
                    ++staticValues;
                    // The check takes the codes from kTypeCstr through kTypeDouble as the string
                    // and number types.
                    if (value.header.type < kTypeCstr || value.header.type > kTypeDouble)
                        problem(value.at, "static attribute value " + value.name() + " has type " +
                                              typeText(value.header.type) +
                                              ", not a string or number type");
                    skipChunk(value, 4);
                }
            } else {
                unexpected(c, "a DATR chunk", 3);
            }
        }
        // Only static attributes are compared with values; animated ones have no values in the
        // DATR.
        if (staticNames != staticValues)
            problem(datr.at, "DATR chunk names " + std::to_string(staticNames) +
                                 " static attributes but holds " + std::to_string(staticValues) +
                                 " values");
    }

    /// Object data: any chunks, each header checked, groups walked to every depth.
    void walkData(const Chunk& group, int depth)
    {
        // Walks children of any id; it is also used for groups reached through skipChunk, at one
        // level deeper each time.
        while (m_in.offset() < group.end && !m_stopped) {
            Chunk c;
            if (!nextHeader(c, group.end, (group.name() + " chunk").c_str(), depth))
                break;
            // At kMaxGroupDepth a group's contents are drained unread rather than walked, which
            // bounds the recursion; nextHeader has already reported the depth.
            if (c.header.type == kTypeGroup && depth >= kMaxGroupDepth)
                drain(c.end);
            else
                skipChunk(c, depth);
        }
    }

    // --- sample streams --------------------------------------------------------------------

    void walkStream(const Chunk& sams)
    {
        // A stream before META is reported but still walked. m_samplesNamed sums the jump entries
        // of earlier streams, so a stream found after the sample count is reached is flagged.
        if (!m_meta.seen)
            problem(sams.at, "sample stream before the META chunk");
        else if (m_meta.numSamples > 0 && m_samplesNamed >= m_meta.numSamples)
            problem(sams.at, "sample stream beyond the " + std::to_string(m_meta.numSamples) +
                                 " samples of the file; readers never reach it");
        Stream stream;
        stream.at = sams.at;
        while (m_in.offset() < sams.end && !m_stopped) {
            Chunk c;
            if (!nextHeader(c, sams.end, "a SAMS chunk", 1))
                break;
            const unsigned int id = c.header.id;
            if (id == kIdFREE) {
                drain(c.end);
            } else if (!stream.tablesDone && c.is(kIdTIMS, kTypeFloat)) {
                if (stream.hasTimes)
                    problem(c.at, "second TIMS chunk in one sample stream");
                if (stream.hasJumps)
                    problem(c.at, "TIMS chunk after the JSAM chunk of its stream");
                stream.hasTimes = true;
                checkTimes(c, stream);
            } else if (!stream.tablesDone && c.is(kIdJSAM, kTypeInt64)) {
                if (stream.hasJumps)
                    problem(c.at, "second JSAM chunk in one sample stream");
                stream.hasJumps = true;
                stream.jumpsAt = c.at;
                std::vector<long long> jumps;
                // A failed read has set m_stopped, so the stream's end checks are left out.
                if (!values(c, jumps))
                    return;
                stream.jumps.insert(stream.jumps.end(), jumps.begin(), jumps.end());
            } else if (c.is(kIdSAMP, kTypeGroup)) {
                // The tables are checked when the first sample arrives, since every entry must
                // exist by then.
                if (!stream.tablesDone)
                    endOfTables(sams, stream);
                checkSamplePlace(c, stream);
                walkSample(c);
            } else {
                unexpected(c, "a SAMS chunk", 1);
            }
        }
        // A stream without any SAMP still gets its table checks.
        if (!stream.tablesDone)
            endOfTables(sams, stream);
        unnamedEntries(stream.jumpsAt, "jump", stream.jumps, stream.samplesSeen, "sample");
        m_samplesNamed += static_cast<long long>(stream.jumps.size());
    }

    /// One problem for the entries of a table, from `first` on, that name no chunk because the
    /// group holds fewer of them than the table has entries.
    void unnamedEntries(long long tableAt, const char* table, const std::vector<long long>& entries,
                        size_t first, const char* what)
    {
        // Example: 5 jump entries with 3 samples seen reports "jump table entries 3 to 4 name no
        // sample", giving entry 3's offset and "the group holds 3".
        if (first >= entries.size())
            return;
        const size_t count = entries.size() - first;
        problem(tableAt, std::string(table) + " table entr" + (count == 1 ? "y " : "ies ") +
                             std::to_string(first) +
                             (count == 1 ? "" : " to " + std::to_string(entries.size() - 1)) +
                             " name" + (count == 1 ? "s" : "") + " no " + what +
                             " (the first names offset " + std::to_string(entries[first]) +
                             "), the group holds " + std::to_string(first));
    }

    // `index` counts times across all streams through m_timesSeen. m_lastTime moves only on finite
    // values, so one NaN does not hide a fall in the following times.
    void checkTimes(const Chunk& tims, Stream& stream)
    {
        std::vector<float> times;
        if (!values(tims, times))
            return;
        stream.timeCount += static_cast<long long>(times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            const float t = times[i];
            const long long index = m_timesSeen + static_cast<long long>(i);
            if (!std::isfinite(t))
                problem(tims.at, "time of sample " + std::to_string(index) + " is not finite");
            else if (m_hasLastTime && !(t > m_lastTime))
                problem(tims.at, "time of sample " + std::to_string(index) + " (" + floatText(t) +
                                     ") does not rise above the one before (" +
                                     floatText(m_lastTime) + ")");
            if (std::isfinite(t)) {
                m_lastTime = t;
                m_hasLastTime = true;
            }
            // Kept even when not finite, so finish then reports that META's first time differs
            // from it.
            if (index == 0)
                m_firstTableTime = t;
        }
        m_timesSeen += static_cast<long long>(times.size());
    }

    /// The checks the stream's tables must pass before its first sample.
    void endOfTables(const Chunk& sams, Stream& stream)
    {
        stream.tablesDone = true;
        if (!stream.hasJumps)
            problem(sams.at, "sample stream has no JSAM jump table");
        else if (stream.jumps.empty())
            problem(stream.jumpsAt, "jump table is empty");
        // A rate of 0 marks uneven sampling, which needs a time table; any other rate forbids one.
        if (m_meta.hasRate && m_meta.rate == 0.0f && !stream.hasTimes)
            problem(sams.at, "sample stream of a file with uneven sampling has no TIMS time table");
        if (m_meta.hasRate && m_meta.rate != 0.0f && stream.hasTimes)
            problem(sams.at, "sample stream of a file with even sampling has a TIMS time table");
        if (stream.hasTimes && stream.timeCount != static_cast<long long>(stream.jumps.size()))
            problem(sams.at, "sample stream has " + std::to_string(stream.timeCount) +
                                 " times but " + std::to_string(stream.jumps.size()) +
                                 " jump table entries");
    }

    void checkSamplePlace(const Chunk& samp, Stream& stream)
    {
        // samplesSeen advances even past the end of the table, so unnamedEntries and
        // m_samplesNamed see every SAMP.
        const size_t k = stream.samplesSeen++;
        if (k >= stream.jumps.size()) {
            problem(samp.at, "SAMP chunk that no jump table entry names");
            return;
        }
        if (stream.jumps[k] != samp.at)
            problem(stream.jumpsAt, "jump table entry " + std::to_string(k) + " names offset " +
                                        std::to_string(stream.jumps[k]) + ", but sample " +
                                        std::to_string(k) + " of its stream lies at " +
                                        std::to_string(samp.at));
    }

    void walkSample(const Chunk& samp)
    {
        // Starts empty for each sample, so one sample's table never checks another's objects.
        std::vector<long long> objectTable;
        long long tableAt = -1;
        size_t objectsSeen = 0;
        while (m_in.offset() < samp.end && !m_stopped) {
            Chunk c;
            if (!nextHeader(c, samp.end, "a SAMP chunk", 2))
                break;
            if (c.is(kIdJOBJ, kTypeInt64)) {
                if (tableAt >= 0 || objectsSeen > 0)
                    problem(c.at, "JOBJ chunk that is not the first of its sample");
                tableAt = c.at;
                if (!values(c, objectTable))
                    return;
                // m_meta.objects counts DOBJ groups; it is 0 when no META came first.
                if (static_cast<long long>(objectTable.size()) != m_meta.objects)
                    problem(c.at, "object table has " + std::to_string(objectTable.size()) +
                                      " entries for " + std::to_string(m_meta.objects) +
                                      " objects");
            } else if (c.is(kIdSOBJ, kTypeGroup)) {
                const size_t k = objectsSeen++;
                if (tableAt < 0)
                    problem(c.at, "SOBJ chunk before the sample's JOBJ object table");
                else if (k >= objectTable.size())
                    problem(c.at, "SOBJ chunk that no object table entry names");
                else if (objectTable[k] != c.at)
                    problem(tableAt, "object table entry " + std::to_string(k) + " names offset " +
                                         std::to_string(objectTable[k]) + ", but object " +
                                         std::to_string(k) + " of the sample lies at " +
                                         std::to_string(c.at));
                // The SOBJ contents are walked whatever the table said about its place.
                walkData(c, 3);
            } else {
                unexpected(c, "a SAMP chunk", 2);
            }
        }
        if (tableAt < 0)
            problem(samp.at, "sample has no JOBJ object table");
        unnamedEntries(tableAt, "object", objectTable, objectsSeen, "object");
        if (static_cast<long long>(objectsSeen) != m_meta.objects)
            problem(samp.at, "sample holds " + std::to_string(objectsSeen) + " SOBJ chunks for " +
                                 std::to_string(m_meta.objects) + " objects");
    }

    // --- the whole file --------------------------------------------------------------------

    void finish()
    {
        // After a stop, counts gathered so far are incomplete and would give false mismatches.
        if (m_stopped)
            return;
        if (!m_meta.seen) {
            problem(-1, "the file has no META chunk");
            return;
        }
        const long long count = m_meta.numSamples;
        // A count of 0 leaves nothing to compare; an out-of-range count was already reported by
        // walkMeta.
        if (count <= 0 || count > INT_MAX)
            return;
        if (m_samplesNamed != count)
            problem(-1, "the sample count is " + std::to_string(count) +
                            " but the jump tables name " + std::to_string(m_samplesNamed) +
                            " samples");
        if (!m_meta.hasFirst || !m_meta.hasLast || !m_meta.hasRate)
            return;
        // These checks run only when FTIM, LTIM and RATE were all read.
        const float first = m_meta.firstTime, last = m_meta.lastTime, rate = m_meta.rate;
        if (!std::isfinite(first) || !std::isfinite(last))
            problem(m_meta.at, "first or last time is not finite");
        else if (last < first)
            problem(m_meta.at, "last time lies before the first time");
        if (!std::isfinite(rate) || rate < 0.0f) {
            problem(m_meta.at, "sample rate " + floatText(rate) + " is negative or not finite");
        } else if (rate != 0.0f) {
            // The count that times from first to last at this rate hold, rounded half away from
            // zero in the file's own float arithmetic.
            const double span = static_cast<double>((last - first) * rate);
            // Example: first 0, last 2, rate 30 gives span 60 and an expected count of 61. A span
            // of 2.5 rounds to 3 and one of -2.5 rounds to -3.
            const double rounded = span > 0.0 ? std::trunc(span + 0.5) : -std::trunc(0.5 - span);
            // The negated test also catches a NaN span. Both sides are compared as float, so very
            // large counts are matched at float precision.
            if (!(std::fabs(rounded) < 1e30) ||
                static_cast<float>(count) != static_cast<float>(rounded + 1.0))
                problem(m_meta.at, "sample count " + std::to_string(count) +
                                       " does not match the times from " + floatText(first) +
                                       " to " + floatText(last) + " at rate " + floatText(rate));
        } else if (m_timesSeen > 0) {
            // With uneven sampling, META's times must equal the first entry of the table and the
            // last finite one.
            if (!(first == m_firstTableTime))
                problem(m_meta.at, "first time differs from the first entry of the time table");
            if (!(last == m_lastTime) || !std::isfinite(m_lastTime))
                problem(m_meta.at, "last time differs from the last entry of the time table");
        }
    }

    SequentialReader& m_in;
    CafCheckResult& m_result;
    bool m_stopped = false;
    Metadata m_meta;
    long long m_samplesNamed = 0;
    long long m_timesSeen = 0;
    bool m_hasLastTime = false;
    float m_lastTime = 0.0f;
    float m_firstTableTime = 0.0f;
};

/// Loads the file with the library and builds every object's view.
void checkWithLibrary(const char* path, CafCheckResult& result)
{
    // Runs only after a pass without problems, so the library never sees a file the pass rejected.
    CafRoMemCache cache;
    std::string refusal;
    bool loaded;
    {
        // The loader's output is captured inside this scope, and its text becomes the refusal
        // message.
        utils::CapturedOutput captured;
        loaded = cache.load(path, true);
        refusal = captured.text();
    }
    if (!loaded) {
        ++result.problemCount;
        result.problems.push_back({-1, "the library refuses to load the file: " + refusal});
        return;
    }
    CafHelperObjFactory factory(&cache);
    const size_t count = cache.meta.objects.size();
    // The bound on `o` keeps the cast to int in range. Each view is deleted by unique_ptr at the
    // end of its iteration, so only one is held at a time.
    for (size_t o = 0; o < count && o <= static_cast<size_t>(INT_MAX); ++o) {
        std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(static_cast<int>(o)));
        if (!view) {
            ++result.problemCount;
            if (static_cast<long long>(result.problems.size()) < kCafCheckMaxProblems)
                result.problems.push_back(
                    {-1, "no view can be built for object " + std::to_string(o)});
        }
    }
}

}  // namespace

// Steps in order: open, fstat, the sequential pass, then the library only when the pass found
// nothing. Status is Unreadable when the file could not be opened, stat'ed or fully read, Damaged
// on any problem, and Ok otherwise.
CafCheckResult checkCafFile(const char* path, const CafCheckProgress& progress)
{
    CafCheckResult result;
    if (!path || !*path) {
        result.status = CafCheckStatus::Unreadable;
        result.readError = "no file name";
        return result;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.status = CafCheckStatus::Unreadable;
        result.readError = std::strerror(errno);
        return result;
    }
    struct stat info;
    const bool stated = fstat(fd, &info) == 0;
    // A directory reports the EISDIR text. Other non-regular files, such as pipes, are refused
    // because their fstat size gives no length to check against.
    if (!stated || !S_ISREG(info.st_mode)) {
        result.readError = !stated                 ? std::strerror(errno)
                           : S_ISDIR(info.st_mode) ? std::strerror(EISDIR)
                                                   : "not a regular file";
        ::close(fd);
        result.status = CafCheckStatus::Unreadable;
        return result;
    }
    result.fileSize = static_cast<long long>(info.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
    // Only a hint to the kernel; its result does not affect the check.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    {
        // The reader lives in this block, so it is destroyed before the descriptor it reads from
        // is closed.
        SequentialReader reader(fd, result.fileSize, progress);
        Checker(reader, result).run();
    }
    ::close(fd);
    // A read failure wins over any problems found: the rest of the file was never seen.
    if (!result.readError.empty()) {
        result.status = CafCheckStatus::Unreadable;
        return result;
    }
    if (result.problemCount == 0)
        checkWithLibrary(path, result);
    // checkWithLibrary adds to problemCount, so a library refusal or a view that cannot be built
    // makes the result Damaged.
    result.status = result.problemCount == 0 ? CafCheckStatus::Ok : CafCheckStatus::Damaged;
    return result;
}

}  // namespace Caf
