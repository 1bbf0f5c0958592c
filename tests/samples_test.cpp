// The sample-stream writer: stream layouts, back-patched tables, reserve room, appending in
// place, and the caftest file.
#include <caf/CafDescriptors.h>
#include <caf/CafSamples.h>
#include <caf/CafUtils.h>

#include <gtest/gtest.h>

#include "temp_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Caf;

namespace {

using Bytes = std::vector<unsigned char>;

using CafTest::readAll;
using CafTest::TempFile;

// Reads the header stored at `offset` by copying raw bytes; when the offset is negative or the
// header would run past the end, the length is left at -1 so callers can tell that no header was
// found.
CafHeader headerAt(const Bytes& bytes, long long offset)
{
    CafHeader header;
    header.length = -1;
    // Bounds check first so a bad offset from a corrupted table never reads past the buffer.
    if (offset >= 0 && static_cast<size_t>(offset) + sizeof header <= bytes.size())
        std::memcpy(&header, bytes.data() + offset, sizeof header);
    return header;
}

template <typename T>
std::vector<T> payloadAt(const Bytes& bytes, long long offset)
{
    // The payload is taken to start 16 bytes after the header offset, which is the header size the
    // golden stream below spells out.
    const CafHeader header = headerAt(bytes, offset);
    std::vector<T> values;
    // Returns an empty vector when no header was found or the declared payload runs past the end
    // of the buffer, so a broken table shows up as a size mismatch in the caller rather than a bad
    // read.
    if (header.length < 0 || static_cast<size_t>(offset + 16 + header.length) > bytes.size())
        return values;
    // Integer division drops any trailing bytes: a length of 15 read as long long gives one value,
    // not two.
    values.resize(static_cast<size_t>(header.length) / sizeof(T));
    if (!values.empty())
        std::memcpy(values.data(), bytes.data() + offset + 16, values.size() * sizeof(T));
    return values;
}

std::string idAt(const Bytes& bytes, long long offset)
{
    // The four id bytes keep the order they had in the file because the header was memcpy'd from
    // it, so the result compares directly against strings such as "SAMS".
    const unsigned int id = headerAt(bytes, offset).id;
    return std::string(reinterpret_cast<const char*>(&id), 4);
}

// Builds a float leaf header whose length is in bytes, e.g. one value gives length 4, and writes
// it with its data straight to the file.
void writeFloats(CafFile& file, unsigned int id, const std::vector<float>& values)
{
    CafHeader header;
    header.id = id;
    header.type = kTypeFloat;
    header.length = static_cast<long long>(values.size() * sizeof(float));
    ASSERT_TRUE(file.writeChunk(header, values.data(), -1));
}

// Writes `count` samples of `objects` objects each; object k of sample i holds one POSI leaf
// with the value 100 * i + k. Odd objects are written from memory, even ones streamed.
void writeSamples(CafSAMSChunk& sams, CafFile& file, int first, int count, int objects)
{
    for (int i = first; i < first + count; ++i) {
        // Sample i gets time 0.5 * i + 10, so samples 0..3 get 10, 10.5, 11, 11.5; checkStream and
        // the append tests expect exactly these times.
        float time = 0.5f * static_cast<float>(i) + 10.0f;
        ASSERT_TRUE(sams.writeStartSAMPChunk(file, objects, &time));
        for (int k = 0; k < objects; ++k) {
            const float value = static_cast<float>(100 * i + k);
            if (k % 2 == 0) {
                // The streamed path opens the SOBJ in the file, writes the leaf directly behind
                // it, then closes it; the in-memory path hands over a whole group instead.
                ASSERT_TRUE(sams.writeStartSOBJChunk(file));
                writeFloats(file, kIdPOSI, {value});
                ASSERT_TRUE(sams.writeEndSOBJChunk(file));
            } else {
                CafGroupChunk sobj(kIdSOBJ);
                sobj.addChild(
                    std::make_unique<CafLeafChunk<float>>(kIdPOSI, std::vector<float>{value}));
                ASSERT_TRUE(sams.writeSOBJChunk(file, &sobj));
            }
        }
        // Each sample must be closed before the next writeStartSAMPChunk, or the object count and
        // jump entry for it are not finished.
        ASSERT_TRUE(sams.writeEndSAMPChunk(file));
    }
}

// Shape of one test stream; `samples` may exceed `written`, leaving declared entries unfilled.
struct StreamShape {
    long long samples;  // declared
    long long written;  // actually written
    // Number of extra table entries kept free for later appends; 0 writes no FREE chunk.
    long long reserve;
    // Whether the stream carries a TIMS time table before its jump table.
    bool times;
    // Objects per sample; 0 is allowed and gives empty object tables.
    int objects;
};

// A file of a DCAF chunk followed by one stream; returns the stream's offset.
long long writeStream(const char* path, const StreamShape& shape)
{
    CafFile file;
    EXPECT_TRUE(file.open(path, "w"));
    CafDCAFChunk dcaf;
    // The DCAF chunk takes 24 bytes (16 of header, 8 of payload), which is why the stream starts
    // at the fixed offset below.
    EXPECT_TRUE(dcaf.write(file));
    const long long streamOffset = 24;
    CafSAMSChunk sams;
    // The declared count, reserve and time flag fix the size of the tables up front; they are
    // filled in by writeEnd.
    EXPECT_TRUE(sams.writeStart(file, shape.samples, shape.reserve, shape.times));
    writeSamples(sams, file, 0, static_cast<int>(shape.written), shape.objects);
    // Closes the stream; the expectations in checkStream show that the tables are complete by the
    // time the file is closed.
    EXPECT_TRUE(sams.writeEnd(file));
    EXPECT_TRUE(file.close());
    return streamOffset;
}

// Walks a stream as a reader does and checks every table against the chunks it points at.
// `reserve` is the number of entries each FREE chunk should hold, or -1 when there are none.
void checkStream(const Bytes& bytes, long long streamOffset, long long samples, long long written,
                 long long reserve, bool times, int objects)
{
    const CafHeader sams = headerAt(bytes, streamOffset);
    ASSERT_EQ(idAt(bytes, streamOffset), "SAMS");
    EXPECT_EQ(sams.type, kTypeGroup);
    // The SAMS length must cover everything to the end of the file, tables and samples included.
    EXPECT_EQ(streamOffset + 16 + sams.length, static_cast<long long>(bytes.size()));

    long long position = streamOffset + 16;
    if (times) {
        ASSERT_EQ(idAt(bytes, position), "TIMS");
        EXPECT_EQ(headerAt(bytes, position).type, kTypeFloat);
        const std::vector<float> stored = payloadAt<float>(bytes, position);
        // The time table holds one entry per declared sample, not per written one.
        ASSERT_EQ(static_cast<long long>(stored.size()), samples);
        for (long long i = 0; i < samples; ++i)
            EXPECT_EQ(stored[static_cast<size_t>(i)],
                      i < written ? 0.5f * static_cast<float>(i) + 10.0f : 0.0f);
        position += 16 + headerAt(bytes, position).length;
        if (reserve >= 0) {
            ASSERT_EQ(idAt(bytes, position), "FREE");
            // The time reserve holds 4 bytes per spare entry, one float each.
            EXPECT_EQ(headerAt(bytes, position).length, 4 * reserve);
            position += 16 + headerAt(bytes, position).length;
        }
    }
    ASSERT_EQ(idAt(bytes, position), "JSAM");
    EXPECT_EQ(headerAt(bytes, position).type, kTypeInt64);
    const std::vector<long long> jumps = payloadAt<long long>(bytes, position);
    // The jump table also has one 8-byte offset per declared sample.
    ASSERT_EQ(static_cast<long long>(jumps.size()), samples);
    position += 16 + headerAt(bytes, position).length;
    if (reserve >= 0) {
        ASSERT_EQ(idAt(bytes, position), "FREE");
        EXPECT_EQ(headerAt(bytes, position).type, kTypeUndef);
        // The jump reserve is typed undef and holds 8 bytes per spare entry.
        EXPECT_EQ(headerAt(bytes, position).length, 8 * reserve);
        position += 16 + headerAt(bytes, position).length;
    } else {
        // With no reserve the jump table is followed directly by the first sample.
        EXPECT_NE(idAt(bytes, position), "FREE");
    }

    for (long long i = 0; i < samples; ++i) {
        const long long sample = jumps[static_cast<size_t>(i)];
        if (i >= written) {
            // A zero offset marks a declared sample that was never written.
            EXPECT_EQ(sample, 0) << "declared but unwritten sample " << i;
            continue;
        }
        // Samples follow each other directly behind the tables.
        EXPECT_EQ(sample, position) << "sample " << i;
        ASSERT_EQ(idAt(bytes, sample), "SAMP");
        // Each sample's extent comes from its own length, so the walk can stop exactly at its end.
        const long long sampleEnd = sample + 16 + headerAt(bytes, sample).length;
        ASSERT_EQ(idAt(bytes, sample + 16), "JOBJ");
        const std::vector<long long> objectOffsets = payloadAt<long long>(bytes, sample + 16);
        ASSERT_EQ(objectOffsets.size(), static_cast<size_t>(objects));
        // The first SOBJ sits after the SAMP header (16), the JOBJ header (16) and one 8-byte
        // offset per object.
        long long objectPosition = sample + 32 + 8LL * objects;
        for (int k = 0; k < objects; ++k) {
            const long long sobj = objectOffsets[static_cast<size_t>(k)];
            EXPECT_EQ(sobj, objectPosition);
            ASSERT_EQ(idAt(bytes, sobj), "SOBJ");
            // Each object is one POSI leaf: 16 bytes of header plus one 4-byte float gives 20.
            EXPECT_EQ(headerAt(bytes, sobj).length, 20);
            ASSERT_EQ(idAt(bytes, sobj + 16), "POSI");
            EXPECT_EQ(payloadAt<float>(bytes, sobj + 16),
                      std::vector<float>{static_cast<float>(100 * i + k)});
            objectPosition = sobj + 16 + headerAt(bytes, sobj).length;
        }
        // The SOBJs must fill the sample exactly, with no gaps or trailing bytes.
        EXPECT_EQ(objectPosition, sampleEnd);
        position = sampleEnd;
    }
    // After the last written sample nothing else may follow in the file.
    EXPECT_EQ(position, static_cast<long long>(bytes.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream layouts
// ---------------------------------------------------------------------------------------------

TEST(SAMSWriter, StreamLayouts)
{
    // Rows cover no reserve, reserve with and without times, an empty stream with reserve, fewer
    // samples written than declared, and samples without objects.
    const StreamShape shapes[] = {
        {3, 3, 0, false, 2}, {3, 3, 5, false, 2}, {3, 3, 0, true, 1},  {3, 3, 4, true, 3},
        {0, 0, 2, true, 1},  {4, 2, 1, true, 2},  {1, 1, 0, false, 0},
    };
    // Rows without a time table still pass times to writeStartSAMPChunk; they must be ignored.
    for (const StreamShape& shape : shapes) {
        SCOPED_TRACE(testing::Message()
                     << "samples " << shape.samples << " written " << shape.written << " reserve "
                     << shape.reserve << " times " << shape.times);
        TempFile temp;
        const long long offset = writeStream(temp.path(), shape);
        // A reserve of 0 produces no FREE chunk, so it is checked as -1.
        checkStream(readAll(temp.path()), offset, shape.samples, shape.written,
                    shape.reserve > 0 ? shape.reserve : -1, shape.times, shape.objects);
    }
}

// A writer and a fresh file open for writing.
class SAMSWriterTest : public testing::Test {
protected:
    // Every fixture test starts with an empty file and writes its stream at offset 0, with no DCAF
    // chunk in front.
    void SetUp() override { ASSERT_TRUE(file.open(temp.path(), "w")); }
    // Closes the file and returns what was written.
    Bytes finish()
    {
        // The bytes are read only after closing, so everything written is on disk when compared.
        EXPECT_TRUE(file.close());
        return readAll(temp.path());
    }

    TempFile temp;
    CafFile file;
    CafSAMSChunk sams;
};

// Two samples of one object, no time table, one reserve entry: every byte by hand.
TEST_F(SAMSWriterTest, GoldenTwoSampleStream)
{
    // Declares two samples, one reserve entry and no time table; each sample below has one empty
    // SOBJ.
    ASSERT_TRUE(sams.writeStart(file, 2, 1, false));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(sams.writeStartSAMPChunk(file, 1, nullptr));
        ASSERT_TRUE(sams.writeStartSOBJChunk(file));
        ASSERT_TRUE(sams.writeEndSOBJChunk(file));
        ASSERT_TRUE(sams.writeEndSAMPChunk(file));
    }
    // writeEnd fills the jump table and the SAMS length shown in the expected bytes.
    ASSERT_TRUE(sams.writeEnd(file));
    // SAMS(16) JSAM(16+16) FREE(16+8) then two SAMPs of JOBJ(16+8) and an empty SOBJ(16).
    const Bytes expected =
        {
            'S', 'A', 'M', 'S', 1, 0, 0, 0, 168, 0,   0,   0,   0, 0, 0, 0,  // SAMS, 168 bytes
            'J', 'S', 'A', 'M', 5, 0, 0, 0, 16,  0,   0,   0,   0, 0, 0, 0,  // JSAM, two offsets
            72,  0,   0,   0,   0, 0, 0, 0, 128, 0,   0,   0,   0, 0, 0, 0,
            'F', 'R', 'E', 'E', 0, 0, 0, 0, 8,   0,   0,   0,   0, 0, 0, 0,  // FREE, one entry
            0,   0,   0,   0,   0, 0, 0, 0, 'S', 'A', 'M', 'P', 1, 0, 0, 0,
            40,  0,   0,   0,   0, 0, 0, 0,  // offset 72
            'J', 'O', 'B', 'J', 5, 0, 0, 0, 8,   0,   0,   0,   0, 0, 0, 0,
            112, 0,   0,   0,   0, 0, 0, 0, 'S', 'O', 'B', 'J', 1, 0, 0, 0,
            0,   0,   0,   0,   0, 0, 0, 0,  // offset 112
            'S', 'A', 'M', 'P', 1, 0, 0, 0, 40,  0,   0,   0,   0, 0, 0, 0,  // offset 128
            'J', 'O', 'B', 'J', 5, 0, 0, 0, 8,   0,   0,   0,   0, 0, 0, 0,
            168, 0,   0,   0,   0, 0, 0, 0, 'S', 'O', 'B', 'J', 1, 0, 0, 0,
            0,   0,   0,   0,   0, 0, 0, 0,  // offset 168
        };
    // Any byte that differs, length, type or offset, fails the test.
    EXPECT_EQ(finish(), expected);
}

TEST_F(SAMSWriterTest, MoreSamplesThanDeclaredAreRefusedWithoutWriting)
{
    // Declares exactly one sample, with a time table and no reserve.
    ASSERT_TRUE(sams.writeStart(file, 1, 0, true));
    writeSamples(sams, file, 0, 1, 1);
    // The file position before the refused call; a refusal must not write a partial header.
    const long long before = ftello(file.fp);
    float time = 99;
    EXPECT_FALSE(sams.writeStartSAMPChunk(file, 1, &time));
    // Nothing was written by the refused sample start.
    EXPECT_EQ(ftello(file.fp), before);
    // The refused time 99 is not added; only sample 0's time 10 is kept.
    EXPECT_EQ(sams.timeTable, std::vector<float>{10.0f});
    ASSERT_TRUE(sams.writeEnd(file));
    // The stream is still complete and valid after the refusal.
    checkStream(finish(), 0, 1, 1, -1, true, 1);
}

TEST_F(SAMSWriterTest, ObjectSlotsAndSobjChecks)
{
    ASSERT_TRUE(sams.writeStart(file, 1, 0, false));
    ASSERT_TRUE(sams.writeStartSAMPChunk(file, 1, nullptr));
    const long long before = ftello(file.fp);
    // A SAMP id where an SOBJ is required.
    CafGroupChunk wrongId(kIdSAMP);
    CafGroupChunk notGroup(kIdSOBJ);
    // Right id but not a group type, which is also refused.
    notGroup.header.type = kTypeInt32;
    EXPECT_FALSE(sams.writeSOBJChunk(file, nullptr));
    EXPECT_FALSE(sams.writeSOBJChunk(file, &wrongId));
    EXPECT_FALSE(sams.writeSOBJChunk(file, &notGroup));
    // None of the three refusals moved the file position.
    EXPECT_EQ(ftello(file.fp), before);
    CafGroupChunk sobj(kIdSOBJ);
    EXPECT_TRUE(sams.writeSOBJChunk(file, &sobj));
    // Only one slot was declared.
    const long long after = ftello(file.fp);
    // Once the declared single slot is used, both ways of writing another object are refused
    // without writing.
    EXPECT_FALSE(sams.writeSOBJChunk(file, &sobj));
    EXPECT_FALSE(sams.writeStartSOBJChunk(file));
    EXPECT_EQ(ftello(file.fp), after);
    EXPECT_TRUE(sams.writeEndSAMPChunk(file));
    EXPECT_TRUE(sams.writeEnd(file));
    // An empty group stack shows that the SAMP and SAMS were both closed.
    EXPECT_TRUE(file.groupStack.empty());
}

TEST_F(SAMSWriterTest, RefusedStartsLeaveNothingOpen)
{
    // A negative sample count and a negative reserve are refused before any group is opened.
    EXPECT_FALSE(sams.writeStart(file, -1, 0, false));
    EXPECT_FALSE(sams.writeStart(file, 1, -5, true));
    EXPECT_TRUE(file.groupStack.empty());
    ASSERT_TRUE(sams.writeStart(file, 2, 0, false));
    // A negative object count is refused, but the SAMS already open stays on the stack.
    EXPECT_FALSE(sams.writeStartSAMPChunk(file, -1, nullptr));
    EXPECT_EQ(file.groupStack.size(), 1u);

    CafFile closed;
    CafSAMSChunk other;
    // Starting or appending on a file that was never opened fails for both entry points.
    EXPECT_FALSE(other.writeStart(closed, 1, 1, true));
    EXPECT_FALSE(other.appendStart(closed, 1));
}

TEST_F(SAMSWriterTest, ReusedWriterDoesNotPatchItsPreviousTables)
{
    ASSERT_TRUE(sams.writeStart(file, 1, 0, true));
    writeSamples(sams, file, 0, 1, 1);
    ASSERT_TRUE(sams.writeEnd(file));
    // The second stream starts where the first one ended.
    const long long second = ftello(file.fp);
    // Its time would differ from the first stream's if a stale time table were patched.
    ASSERT_TRUE(sams.writeStart(file, 1, 0, false));
    writeSamples(sams, file, 1, 1, 1);
    ASSERT_TRUE(sams.writeEnd(file));
    const Bytes bytes = finish();
    // The first stream is checked alone by cutting the buffer at the second stream's start.
    checkStream(Bytes(bytes.begin(), bytes.begin() + second), 0, 1, 1, -1, true, 1);
    EXPECT_EQ(idAt(bytes, second), "SAMS");
    EXPECT_EQ(idAt(bytes, second + 16), "JSAM");
    // SAMS header 16 + JSAM header 16 + one offset 8 put the second stream's only sample 40 bytes
    // after its start.
    EXPECT_EQ(payloadAt<long long>(bytes, second + 16), std::vector<long long>{second + 40});
}

TEST_F(SAMSWriterTest, IsNeverReadOrWrittenAsAChunk)
{
    // The stream is written only through writeStart and writeEnd; the generic chunk calls refuse
    // it.
    EXPECT_FALSE(sams.write(file));
    CafHeader header;
    header.id = kIdSAMS;
    header.type = kTypeGroup;
    EXPECT_FALSE(sams.read(header, file));
}

// ---------------------------------------------------------------------------------------------
// Appending in place
// ---------------------------------------------------------------------------------------------

namespace {

// Reopens the file and appends `count` samples to the stream at `streamOffset`.
bool appendSamples(const char* path, long long streamOffset, int first, int count, int objects)
{
    CafFile file;
    // Opens for update without truncating and places the file at the stream header, which
    // appendStart expects.
    if (!file.open(path, "r+") || fseeko(file.fp, streamOffset, SEEK_SET) != 0)
        return false;
    CafSAMSChunk sams;
    // appendStart is given how many samples will be added, so it can check them against the
    // reserve first.
    if (!sams.appendStart(file, count))
        return false;
    // The counter resumes at the number of samples already in the stream, so the next sample gets
    // the next index.
    EXPECT_EQ(sams.sampleCounter, static_cast<unsigned long long>(first));
    writeSamples(sams, file, first, count, objects);
    // writeEnd patches the tables and the SAMS length for the appended samples.
    return sams.writeEnd(file) && file.close();
}

}  // namespace

TEST(SAMSAppend, ExactlyEnoughRoomThenNoMore)
{
    for (bool times : {false, true}) {
        SCOPED_TRACE(times ? "with times" : "without times");
        TempFile temp;
        // Two samples written, with three spare entries.
        const long long offset = writeStream(temp.path(), {2, 2, 3, times, 2});
        const Bytes before = readAll(temp.path());
        // Appending three samples uses all three spare entries.
        ASSERT_TRUE(appendSamples(temp.path(), offset, 2, 3, 2));
        const Bytes after = readAll(temp.path());
        // The reserve is used up but the FREE chunks remain, now of zero length, so the check
        // expects a reserve of 0.
        checkStream(after, offset, 5, 5, 0, times, 2);
        // The old samples did not move: everything from the first SAMP to the old end of
        // file is unchanged.
        const long long firstSample =
            payloadAt<long long>(before, offset + 16 + (times ? 16 + 8 + 16 + 12 : 0))[0];
        ASSERT_GT(firstSample, 0);
        EXPECT_TRUE(
            std::equal(before.begin() + firstSample, before.end(), after.begin() + firstSample));

        // The room is used up: another append is refused and changes nothing.
        EXPECT_FALSE(appendSamples(temp.path(), offset, 5, 1, 2));
        EXPECT_EQ(readAll(temp.path()), after);
        // An append of no samples still fits.
        EXPECT_TRUE(appendSamples(temp.path(), offset, 5, 0, 2));
        EXPECT_EQ(readAll(temp.path()), after);
    }
}

TEST(SAMSAppend, RepeatedAppendsKeepEverySample)
{
    TempFile temp;
    // One sample with four spare entries and a time table; the two appends below take three of
    // them.
    const long long offset = writeStream(temp.path(), {1, 1, 4, true, 1});
    ASSERT_TRUE(appendSamples(temp.path(), offset, 1, 1, 1));
    ASSERT_TRUE(appendSamples(temp.path(), offset, 2, 2, 1));
    const Bytes bytes = readAll(temp.path());
    const long long times = offset + 16;
    // TIMS now has 4 floats (16 bytes), and its FREE after it has shrunk to one entry of 4 bytes.
    EXPECT_EQ(headerAt(bytes, times + 16 + 16).length, 4 * 1);  // FREE after TIMS
    // Reserve entries left: 4 - 1 - 2.
    long long jsam = times + 16 + 16 + 16 + 4;
    EXPECT_EQ(idAt(bytes, jsam), "JSAM");
    // JSAM holds four offsets (32 bytes) and its FREE has one 8-byte entry left.
    EXPECT_EQ(headerAt(bytes, jsam + 16 + 32).length, 8 * 1);
    // Times follow 0.5 * i + 10 across all three writes.
    EXPECT_EQ(payloadAt<float>(bytes, times), (std::vector<float>{10.0f, 10.5f, 11.0f, 11.5f}));
    const std::vector<long long> jumps = payloadAt<long long>(bytes, jsam);
    ASSERT_EQ(jumps.size(), 4u);
    for (size_t i = 0; i < jumps.size(); ++i) {
        ASSERT_EQ(idAt(bytes, jumps[i]), "SAMP");
        const long long sobj = payloadAt<long long>(bytes, jumps[i] + 16)[0];
        // Object 0 of sample i holds 100 * i, so each jump entry points at its own sample.
        EXPECT_EQ(payloadAt<float>(bytes, sobj + 16),
                  std::vector<float>{static_cast<float>(100 * i)});
    }
    // The SAMS length was extended to the new end of file.
    EXPECT_EQ(offset + 16 + headerAt(bytes, offset).length, static_cast<long long>(bytes.size()));
}

// Every refused append leaves the file exactly as it was, header length included.
TEST(SAMSAppend, RefusedAppendLeavesTheFileUnchanged)
{
    struct Case {
        const char* name;
        StreamShape shape;
        long long added;
        // Each corruption is applied to the bytes on disk before the append is tried.
        std::function<void(Bytes&)> corrupt;  // applied to a stream at offset 24
    };
    // The length field sits 8 bytes into a header, behind the id and the type.
    auto setLength = [](long long headerOffset, long long value) {
        return [=](Bytes& bytes) {
            std::memcpy(bytes.data() + headerOffset + 8, &value, sizeof value);
        };
    };
    auto setId = [](long long headerOffset, const char* id) {
        return [=](Bytes& bytes) { std::memcpy(bytes.data() + headerOffset, id, 4); };
    };
    // Without times, JSAM of 2 entries sits at 40 and its FREE at 72.
    // With times, TIMS of 2 entries at 40, its FREE at 64, JSAM at 64 + 16 + 4 * reserve.
    const Case cases[] = {
        {"too little room", {2, 2, 2, false, 1}, 3, nullptr},
        {"too little time room", {2, 2, 2, true, 1}, 3, nullptr},
        {"no reserve at all", {2, 2, 0, false, 1}, 1, nullptr},
        {"negative count", {2, 2, 2, false, 1}, -1, nullptr},
        {"not a stream", {2, 2, 2, false, 1}, 1, setId(24, "SAMX")},
        {"stream not a group",
         {2, 2, 2, false, 1},
         1,
         [](Bytes& bytes) { bytes[24 + 4] = kTypeInt64; }},
        {"jump table missing", {2, 2, 2, false, 1}, 1, setId(40, "JSAX")},
        {"reserve missing", {2, 2, 2, false, 1}, 1, setId(72, "FREX")},
        {"time reserve missing", {2, 2, 2, true, 1}, 1, setId(64, "FREX")},
        {"jump table of odd length", {2, 2, 2, false, 1}, 1, setLength(40, 15)},
        {"time table of odd length", {2, 2, 2, true, 1}, 1, setLength(40, 7)},
        {"negative reserve", {2, 2, 2, false, 1}, 1, setLength(72, -8)},
        {"reserve past the file", {2, 2, 2, false, 1}, 1, setLength(72, 1LL << 40)},
        {"jump table past the file", {2, 2, 2, false, 1}, 1, setLength(40, 1LL << 50)},
        {"stream past the file", {2, 2, 2, false, 1}, 1, setLength(24, 1LL << 40)},
        {"negative stream length", {2, 2, 2, false, 1}, 1, setLength(24, -16)},
        {"huge count", {2, 2, 2, false, 1}, std::numeric_limits<long long>::max(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile temp;
        writeStream(temp.path(), c.shape);
        if (c.corrupt) {
            Bytes bytes = readAll(temp.path());
            c.corrupt(bytes);
            // The corrupted bytes replace the file before `before` is taken, so only the refused
            // append is under test.
            ASSERT_TRUE(temp.write(bytes));
        }
        const Bytes before = readAll(temp.path());
        CafFile file;
        ASSERT_TRUE(file.open(temp.path(), "r+"));
        // Each append starts at the stream header at offset 24, behind the DCAF chunk.
        ASSERT_EQ(fseeko(file.fp, 24, SEEK_SET), 0);
        CafSAMSChunk sams;
        EXPECT_FALSE(sams.appendStart(file, c.added));
        // The caller may go on from where it was.
        EXPECT_EQ(ftello(file.fp), 24);
        // No group is left open on the file after a refusal.
        EXPECT_TRUE(file.groupStack.empty());
        ASSERT_TRUE(file.close());
        // The file is byte for byte the same, header lengths included.
        EXPECT_EQ(readAll(temp.path()), before);
    }
}

// ---------------------------------------------------------------------------------------------
// caftest
// ---------------------------------------------------------------------------------------------

TEST(Caftest, WritesTheDescribedFile)
{
    TempFile temp;
    // caftest returns 0 on success.
    ASSERT_EQ(caftest(temp.path()), 0);
    EXPECT_TRUE(CafFile::isCafFile(temp.path()));
    const Bytes bytes = readAll(temp.path());
    // The DCAF chunk: id, type 5, an 8-byte payload holding 1, which the next test reads back as
    // the version.
    const Bytes dcaf = {0x44, 0x43, 0x41, 0x46, 5, 0, 0, 0, 8, 0, 0, 0,
                        0,    0,    0,    0,    1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_TRUE(std::equal(dcaf.begin(), dcaf.end(), bytes.begin()));
    ASSERT_EQ(idAt(bytes, 24), "META");
    // 176 = three 8-byte leaves of 24 each, two DOBJs of 36 each and a 32-byte ABCD.
    EXPECT_EQ(headerAt(bytes, 24).length, 176);

    // META: NSAM 0, SPAC 0, NOBJ 2, two DOBJs, the ABCD leaf.
    const std::vector<std::pair<std::string, long long>> metaChildren = {
        {"NSAM", 8}, {"SPAC", 8}, {"NOBJ", 8}, {"DOBJ", 20}, {"DOBJ", 20}, {"ABCD", 16}};
    // The first META child starts right after the META header at 24 + 16.
    long long position = 40;
    for (const auto& child : metaChildren) {
        EXPECT_EQ(idAt(bytes, position), child.first);
        EXPECT_EQ(headerAt(bytes, position).length, child.second);
        position += 16 + headerAt(bytes, position).length;
    }
    // NSAM, SPAC and NOBJ sit at 40, 64 and 88, each 24 bytes apart.
    EXPECT_EQ(payloadAt<long long>(bytes, 40), std::vector<long long>{0});
    EXPECT_EQ(payloadAt<long long>(bytes, 64), std::vector<long long>{0});
    EXPECT_EQ(payloadAt<long long>(bytes, 88), std::vector<long long>{2});
    // META ends at 24 + 16 + 176; the stream starts right there.
    ASSERT_EQ(position, 24 + 192);

    // The stream: JSAM of one sample, FREE for two, one SAMP with two objects.
    ASSERT_EQ(idAt(bytes, position), "SAMS");
    EXPECT_EQ(position + 16 + headerAt(bytes, position).length,
              static_cast<long long>(bytes.size()));
    const long long jsam = position + 16;
    ASSERT_EQ(idAt(bytes, jsam), "JSAM");
    const std::vector<long long> jumps = payloadAt<long long>(bytes, jsam);
    ASSERT_EQ(jumps.size(), 1u);
    // The FREE sits right behind JSAM's 16-byte header and single 8-byte entry.
    EXPECT_EQ(idAt(bytes, jsam + 24), "FREE");
    // A FREE of 16 bytes holds two 8-byte spare entries.
    EXPECT_EQ(headerAt(bytes, jsam + 24).length, 16);
    // The only sample starts after the FREE's 16-byte header and 16-byte payload.
    EXPECT_EQ(jumps[0], jsam + 24 + 32);
    ASSERT_EQ(idAt(bytes, jumps[0]), "SAMP");
    const std::vector<long long> objects = payloadAt<long long>(bytes, jumps[0] + 16);
    ASSERT_EQ(objects.size(), 2u);
    const std::vector<std::vector<float>> positions = {{0, 1, 2, 3},
                                                       {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}};
    const std::vector<std::vector<float>> velocities = {{0, 2, 4, 6},
                                                        {0, 4, 8, 12, 16, 20, 24, 28, 32, 36}};
    for (size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(idAt(bytes, objects[k]), "SOBJ");
        const long long posi = objects[k] + 16;
        ASSERT_EQ(idAt(bytes, posi), "POSI");
        EXPECT_EQ(payloadAt<float>(bytes, posi), positions[k]);
        const long long velo = posi + 16 + headerAt(bytes, posi).length;
        ASSERT_EQ(idAt(bytes, velo), "VELO");
        EXPECT_EQ(payloadAt<float>(bytes, velo), velocities[k]);
        // Each SOBJ holds POSI then VELO and nothing after them.
        EXPECT_EQ(velo + 16 + headerAt(bytes, velo).length,
                  objects[k] + 16 + headerAt(bytes, objects[k]).length);
    }
}

TEST(Caftest, MetadataReadsBack)
{
    TempFile temp;
    ASSERT_EQ(caftest(temp.path()), 0);
    CafFile file;
    ASSERT_TRUE(file.open(temp.path(), "r"));
    CafHeader header;
    CafDCAFChunk dcaf;
    // Chunks are read in file order: each header first, then the chunk that matches it.
    ASSERT_TRUE(file.readHeader(header));
    ASSERT_TRUE(dcaf.read(header, file));
    EXPECT_EQ(dcaf.version, 1);
    CafMETAChunk meta;
    ASSERT_TRUE(file.readHeader(header));
    ASSERT_TRUE(meta.read(header, file));
    ASSERT_EQ(meta.objects.size(), 2u);
    EXPECT_EQ(meta.objects[0]->name, "foo");
    EXPECT_EQ(meta.objects[1]->name, "bar");
    EXPECT_EQ(meta.space, 0);
    EXPECT_EQ(meta.numSamples, 0);
    // NSAM, SPAC, NOBJ and the DOBJs are read into the fields above, so only the ABCD leaf remains
    // a child.
    ASSERT_EQ(meta.children.size(), 1u);
    // The ABCD leaf comes back as a leaf of strings; a null cast means it was read as another
    // type.
    const auto* abcd = dynamic_cast<const CafLeafChunk<std::string>*>(meta.children[0].get());
    ASSERT_NE(abcd, nullptr);
    EXPECT_EQ(abcd->header.id, makeChunkId("ABCD"));
    EXPECT_EQ(abcd->getData(), (std::vector<std::string>{"aaa", "bbb", "ccc", "ddd"}));
}

TEST(Caftest, UnwritablePathReportsOpeningFile)
{
    // A file in a directory that does not exist cannot be opened.
    const char* path = "/tmp/caf_no_such_directory_for_caftest/out.caf";
    testing::internal::CaptureStderr();
    EXPECT_EQ(caftest(path), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message starts with "caftest at ", names the source file with a line and ends with the
    // error text.
    EXPECT_EQ(err.rfind("caftest at ", 0), 0u) << err;
    EXPECT_NE(err.find("caftest_writer.cpp:"), std::string::npos) << err;
    const std::string tail = " Error opening file\n";
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    struct stat info;
    // A failed open leaves no file behind.
    EXPECT_NE(stat(path, &info), 0);

    testing::internal::CaptureStderr();
    // A null path fails the same way and prints the same error text.
    EXPECT_EQ(caftest(nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" Error opening file\n"),
              std::string::npos);
}
