#pragma once

// The sample stream (SAMS) and its streaming writer.
//
// Layout of a stream of N samples, M objects per sample and a reserve of R entries:
//   SAMS  group   everything up to the end of the stream
//     TIMS  float   N sample times (only for non-uniform sampling)
//     FREE  undef   4*R bytes reserved for more times (only with TIMS and R > 0)
//     JSAM  int64   N absolute offsets of the SAMP headers
//     FREE  undef   8*R bytes reserved for more offsets (only when R > 0)
//     SAMP  group   x N
//       JOBJ  int64   M absolute offsets of the SOBJ headers of this sample
//       SOBJ  group   x M, object k's animated chunks (may be empty)
//     ...   any chunks the caller added to the stream object, written last
// Appending in place needs exactly this order, both FREE chunks, and the last stream ending at
// the end of the file.
#include <caf/CafChunks.h>
#include <caf/CafExport.h>

#include <iosfwd>
#include <vector>

namespace Caf {

/// Streaming writer of a sample stream: writes SAMP and SOBJ groups straight into an open
/// CafFile one after another and back-patches the TIMS and JSAM tables at the end, so samples
/// never need to be held in memory. The stream is never read or written as an ordinary chunk:
/// `read` and `write` always return false.
///
/// Calling order: writeStart or appendStart; per sample writeStartSAMPChunk, per object either
/// writeStartSOBJChunk ... writeEndSOBJChunk or writeSOBJChunk, then writeEndSAMPChunk; finally
/// writeEnd. Every operation returns false on a failed write, seek, tell or group operation and
/// on a counter or id check; it prints nothing. An operation that opened a group and then fails
/// closes it again, so the file's group stack stays balanced.
class CAF_API CafSAMSChunk : public CafGroupChunk {
public:
    CafSAMSChunk();
    ~CafSAMSChunk() override;

    /// Empties the tables, sets the positions to -1 and the counters to 0, removes the children.
    void reset() override;
    /// Always false: the stream is not read as a chunk tree.
    bool read(const CafHeader& header, CafFile& file) override;
    /// Always false: the stream is written only through the write... operations below.
    bool write(CafFile& file) const override;

    /// Begins a stream of `sampleCount` samples at the file's current position, with a time
    /// table when `writeTimes` is set and `reserveCount` entries of room behind each table.
    /// False for a negative count or a failed write (the SAMS group is then closed again).
    bool writeStart(CafFile& file, long long sampleCount, long long reserveCount, bool writeTimes);
    /// Reopens the stream whose SAMS header is at the file's current position (the last stream
    /// of the file) for `newSampleCount` more samples, taking their table entries from the
    /// reserved room, and leaves the position at the end of the file. The layout and the room
    /// are checked before anything is written: when it returns false because of them the file
    /// is unchanged.
    bool appendStart(CafFile& file, long long newSampleCount);
    /// Begins the next sample with `numObjects` object slots; `time`, when not null, is stored
    /// in the time table. False (nothing written) once all declared samples have been started.
    bool writeStartSAMPChunk(CafFile& file, long long numObjects, float* time);
    /// Opens the next object's SOBJ group; the caller writes its chunks through the file.
    /// False (nothing written) when all object slots are used.
    bool writeStartSOBJChunk(CafFile& file);
    /// Closes the SOBJ group opened by writeStartSOBJChunk.
    bool writeEndSOBJChunk(CafFile& file);
    /// Writes the next object's complete SOBJ group from memory. False (nothing written) when
    /// all object slots are used, or `sobj` is null or not a SOBJ group.
    bool writeSOBJChunk(CafFile& file, const CafGroupChunk* sobj);
    /// Closes the current SAMP group and back-patches its JOBJ table.
    bool writeEndSAMPChunk(CafFile& file);
    /// Writes the stream object's children, closes the SAMS group and back-patches the TIMS and
    /// JSAM tables.
    bool writeEnd(CafFile& file);

    /// Sample times; entry i is the time of sample i.
    std::vector<float> timeTable;
    /// Absolute offsets of the SAMP headers; entry i belongs to sample i.
    std::vector<long long> jumpTable;
    /// Absolute offsets of the SOBJ headers of the sample being written.
    std::vector<long long> objectTable;
    /// Offsets of the TIMS, JSAM and current JOBJ headers; -1 while unknown.
    long long timeTablePosition = -1;
    long long jumpTablePosition = -1;
    long long objectTablePosition = -1;
    /// Index of the next SAMP to write.
    unsigned long long sampleCounter = 0;
    /// Index of the next SOBJ to write within the current sample.
    unsigned long long objectCounter = 0;
};

}  // namespace Caf
