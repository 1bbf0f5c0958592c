// Tests of the chunk container: header and file I/O, the chunk tree, factory and copy, and the
// handling of hostile lengths and nesting.
#include <caf/CafChunks.h>

#include <gtest/gtest.h>

#include "byte_builder.h"
#include "temp_files.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

using namespace Caf;

namespace {

using Bytes = std::vector<unsigned char>;

using CafTest::ByteBuilder;

// Tests the chunk container that CAF files are built from. Each chunk has a 16-byte header: a
// 4-byte id with its first character in the lowest byte, then type, compound, dimension and
// reserved bytes, then an 8-byte length at offset 8, followed by the payload. CafFile reads and
// writes headers and payloads and keeps groupStack, a list of the end offsets of the groups
// currently open while reading. The chunk classes (a group, typed leaves, and a plain CafChunk for
// unknown types) read and write themselves through CafFile and are made by the CafChunk::create
// factory. The fixture gives every test a temporary directory; writeChunks and readAll run a file
// through the chunk classes, and ByteBuilder builds the expected byte images on its own.
class ChunksTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_dir.path().empty()); }

    std::string path(const std::string& name) const { return m_dir.file(name); }

    // Uses EXPECT, not ASSERT, so the path is returned even when writing failed. The failure then
    // shows again where the file is opened.
    std::string writeFile(const std::string& name, const Bytes& bytes) const
    {
        const std::string p = path(name);
        EXPECT_TRUE(CafTest::writeAll(p, bytes)) << p;
        return p;
    }

    static Bytes readFile(const std::string& p) { return CafTest::readAll(p.c_str()); }

    // Writes one chunk tree to a fresh file and returns the file's bytes.
    Bytes writeChunks(const std::vector<const CafChunk*>& chunks)
    {
        // Always writes to the same name, written.caf. Some tests later open that path directly to
        // read back what was written.
        const std::string p = path("written.caf");
        CafFile file;
        EXPECT_TRUE(file.open(p.c_str(), "w"));
        for (const CafChunk* chunk : chunks)
            EXPECT_TRUE(chunk->write(file));
        // An empty group stack after writing shows that every startGroup done by the chunks was
        // closed by a matching endGroup.
        EXPECT_TRUE(file.groupStack.empty());
        EXPECT_TRUE(file.close());
        return readFile(p);
    }

    // Reads every top-level chunk generically. True only if the whole file was read.
    static bool readAll(const std::string& p, std::vector<std::unique_ptr<CafChunk>>& chunks)
    {
        CafFile file;
        if (!file.open(p.c_str(), "r"))
            return false;
        for (;;) {
            // Reading succeeds only when the position lands exactly on the file size. Any leftover
            // bytes that cannot be read as a chunk make readHeader fail.
            if (ftello(file.fp) == file.fileSize())
                return true;
            CafHeader header;
            if (!file.readHeader(header))
                return false;
            // The factory picks the chunk class from the type code alone. An unknown code gives a
            // plain CafChunk, whose read skips the payload.
            std::unique_ptr<CafChunk> chunk(CafChunk::create(header.id, header.type));
            if (!chunk->read(header, file))
                return false;
            chunks.push_back(std::move(chunk));
        }
    }

    CafTest::TempDir m_dir;
};

std::string printed(const CafChunk& chunk, int indent = 0)
{
    std::ostringstream os;
    chunk.print(os, indent);
    return os.str();
}

// ---------------------------------------------------------------------------------------------
// Ids, header, names
// ---------------------------------------------------------------------------------------------

TEST(ChunkIds, FirstCharacterIsLowestByte)
{
    struct Row {
        unsigned int id;
        unsigned int value;
    };
    // The first character of an id is its lowest byte. For example, DCAF is 'D' 0x44, 'C' 0x43,
    // 'A' 0x41, 'F' 0x46, read as 0x46414344.
    const Row rows[] = {{kIdDCAF, 0x46414344u}, {kIdFREE, 0x45455246u}, {kIdMETA, 0x4154454du},
                        {kIdSAMS, 0x534d4153u}, {kIdPOSI, 0x49534f50u}, {kIdLXCS, 0x5343584cu},
                        {kIdATTR, 0x52545441u}, {kIdKNTV, 0x56544e4bu}};
    for (const Row& row : rows)
        EXPECT_EQ(row.id, row.value) << std::hex << row.value;
}

TEST(ChunkHeader, DefaultIsFreeWithZeroFields)
{
    const CafHeader h;
    EXPECT_EQ(h.id, kIdFREE);
    EXPECT_EQ(h.type, 0);
    EXPECT_EQ(h.compound, 0);
    EXPECT_EQ(h.dimension, 0);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(h.length, 0);
}

TEST(ChunkHeader, PrintsIdTypeLengthAndNames)
{
    struct Row {
        CafHeader h;
        const char* text;
    };
    // Compound and dimension names are printed only when they are nonzero. Dimension 5 maps to an
    // empty name, which leaves only a trailing space.
    const Row rows[] = {
        {{kIdDCAF, kTypeInt64, 0, 0, 0, 8}, "DCAF int64 (8)"},
        {{kIdATTR, kTypeFloat, kCompoundPoint, kDimension3d, 0, 12}, "ATTR float (12) point 3d"},
        {{kIdMTRX, kTypeDouble, 0, kDimension4x4, 0, 128}, "MTRX double (128) 4x4"},
        {{kIdPOSI, kTypeFloat, 0, 5, 0, 0}, "POSI float (0) "},
        // Codes outside the tables print as numbers instead of reading past a table.
        {{kIdFREE, 200, 7, 17, 0, -1}, "FREE 200 (-1) 7 17"},
    };
    for (const Row& row : rows) {
        std::ostringstream os;
        row.h.print(os);
        EXPECT_EQ(os.str(), row.text);
    }
}

TEST(ChunkHeader, NameTables)
{
    EXPECT_STREQ(cafTypeNames[kTypeCstr], "cstr");
    EXPECT_STREQ(cafTypeNames[kTypeDouble], "double");
    EXPECT_STREQ(cafCompoundNames[kCompoundCompound], "compound");
    EXPECT_STREQ(cafDimensionNames[kDimension3x3], "3x3");
    // Index 8 is inside the dimension table but has an empty name.
    EXPECT_STREQ(cafDimensionNames[8], "");
    EXPECT_STREQ(cafDimensionNames[kDimension4x4], "4x4");
}

TEST(ChunkStrings, MyStrnlenStopsAtNulOrBound)
{
    // The bound wins over the NUL, and a NUL inside the bound wins over the bound. With no NUL at
    // all, the result is the bound.
    EXPECT_EQ(my_strnlen("abc", 0), 0u);
    EXPECT_EQ(my_strnlen("abc", 2), 2u);
    EXPECT_EQ(my_strnlen("abc", 10), 3u);
    const char noNul[3] = {'x', 'y', 'z'};
    EXPECT_EQ(my_strnlen(noNul, 3), 3u);
    EXPECT_EQ(my_strnlen("a\0b", 3), 1u);
}

// ---------------------------------------------------------------------------------------------
// CafFile
// ---------------------------------------------------------------------------------------------

TEST_F(ChunksTest, IsCafFileLooksAtTheFirstIdOnly)
{
    struct Row {
        const char* name;
        Bytes bytes;
        bool expected;
    };
    // Each row is written to its own file and run through isCafFile.
    const Row rows[] = {
        {"dcaf", ByteBuilder().header("DCAF", kTypeInt64, 8).value<long long>(2).bytes, true},
        // Whatever follows the id, even an impossible length, it is a CAF file.
        {"bogus_length", ByteBuilder().header("DCAF", kTypeGroup, 1LL << 40).bytes, true},
        {"short", ByteBuilder().raw("DCAF0123456").bytes, false},
        {"other_id", ByteBuilder().header("META", kTypeGroup, 0).bytes, false},
        {"empty", Bytes(), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CafFile::isCafFile(writeFile(row.name, row.bytes).c_str()), row.expected)
            << row.name;
    // Both a null path and a missing file give false rather than an error.
    EXPECT_FALSE(CafFile::isCafFile(nullptr));
    EXPECT_FALSE(CafFile::isCafFile(path("missing").c_str()));
}

TEST_F(ChunksTest, OpenAndCloseEmptyTheArrays)
{
    CafFile file;
    // A failed open leaves fp empty, and closing a file that was never opened still succeeds.
    EXPECT_FALSE(file.open(path("missing").c_str(), "r"));
    EXPECT_FALSE(file.fp);
    EXPECT_TRUE(file.close());

    // The file is one group of 16 header bytes holding an int leaf of 16 + 4 bytes, 36 bytes in
    // all.
    const std::string p = writeFile(
        "g.caf", ByteBuilder().begin("GRUP").leaf<int>("INTS", kTypeInt32, {1}).end().bytes);
    ASSERT_TRUE(file.open(p.c_str(), "r"));
    EXPECT_EQ(file.fileSize(), 36);
    CafHeader h;
    ASSERT_TRUE(file.readHeader(h));
    // Reading a group header pushes that group's end offset onto groupStack.
    EXPECT_EQ(file.groupStack.size(), 1u);
    // Opening again, without closing first, must clear the group stack left by the earlier read.
    ASSERT_TRUE(file.open(p.c_str(), "r"));
    EXPECT_TRUE(file.groupStack.empty());
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.fp);
    // Once the file is closed, every read, skip and group operation fails instead of touching the
    // old stream.
    EXPECT_FALSE(file.readHeader(h));
    EXPECT_FALSE(file.skipData(h));
    EXPECT_FALSE(file.startGroup(h));
    EXPECT_FALSE(file.endGroup());
}

TEST_F(ChunksTest, DcafChunkIsTwentyFourExactBytes)
{
    const CafLeafChunk<long long> dcaf(kIdDCAF, {2});
    // In order: the id DCAF; type 5 followed by three zero bytes; the length 8; then the value 2
    // as an 8-byte integer.
    const Bytes expected = {0x44, 0x43, 0x41, 0x46, 0x05, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(writeChunks({&dcaf}), expected);
}

TEST_F(ChunksTest, EndGroupBackPatchesEveryLevel)
{
    const std::string p = path("groups.caf");
    CafFile file;
    ASSERT_TRUE(file.open(p.c_str(), "w"));
    const int one = 1;
    const float f[2] = {1.5f, -2.0f};
    const double d = 0.25;
    // Group headers are written with length 0, and endGroup goes back and patches in the real
    // length once the group's content is known.
    ASSERT_TRUE(file.startGroup({makeChunkId("OUTR"), kTypeGroup, 0, 0, 0, 0}));
    // A position of -1 writes at the current position; a non-negative position writes there
    // instead.
    ASSERT_TRUE(file.writeChunk({makeChunkId("AAAA"), kTypeInt32, 0, 0, 0, 4}, &one, -1));
    ASSERT_TRUE(file.startGroup({makeChunkId("INNR"), kTypeGroup, 0, 0, 0, 0}));
    ASSERT_TRUE(file.writeChunk({makeChunkId("BBBB"), kTypeFloat, 0, 0, 0, 8}, f, -1));
    ASSERT_TRUE(file.startGroup({makeChunkId("EMPT"), kTypeGroup, 0, 0, 0, 0}));
    ASSERT_TRUE(file.endGroup());
    ASSERT_TRUE(file.endGroup());
    ASSERT_TRUE(file.writeChunk({makeChunkId("CCCC"), kTypeDouble, 0, 0, 0, 8}, &d, -1));
    ASSERT_TRUE(file.endGroup());
    // With no group open, endGroup fails and must write nothing, which is why the expected bytes
    // stop at CCCC.
    EXPECT_FALSE(file.endGroup());  // nothing open: fails and writes nothing
    ASSERT_TRUE(file.close());

    const Bytes expected = ByteBuilder()
                               .begin("OUTR")
                               .leaf<int>("AAAA", kTypeInt32, {1})
                               .begin("INNR")
                               .leaf<float>("BBBB", kTypeFloat, {1.5f, -2.0f})
                               .begin("EMPT")
                               .end()
                               .end()
                               .leaf<double>("CCCC", kTypeDouble, {0.25})
                               .end()
                               .bytes;
    EXPECT_EQ(readFile(p), expected);
    // The parts are OUTR 16, AAAA 16 + 4, INNR 16, BBBB 16 + 8, EMPT 16 and CCCC 16 + 8, for 116
    // bytes.
    EXPECT_EQ(expected.size(), 16u + 20 + 16 + 24 + 16 + 24);
}

TEST_F(ChunksTest, StringListPayloads)
{
    // Writing a, (empty), b gives exactly a NUL NUL b NUL.
    const CafLeafChunk<std::string> list(makeChunkId("LIST"), {"a", "", "b"});
    // The length is 5: "a" and its NUL, a NUL for the empty string, then "b" and its NUL.
    EXPECT_EQ(list.header.length, 5);
    const Bytes written = writeChunks({&list});
    EXPECT_EQ(written,
              ByteBuilder().header("LIST", kTypeCstr, 5).raw(std::string("a\0\0b\0", 5)).bytes);

    struct Row {
        const char* name;
        std::string payload;
        std::vector<std::string> list;
        std::string single;
    };
    // The same payload is read once as a list and once as a single string. The single string takes
    // only the first entry, and a missing final NUL is accepted.
    const Row rows[] = {
        {"written", std::string("a\0\0b\0", 5), {"a", "", "b"}, "a"},
        {"no_final_nul", std::string("a\0b", 3), {"a", "b"}, "a"},
        {"empty", std::string(), {}, ""},
        {"single", std::string("abc\0x", 5), {"abc", "x"}, "abc"},
        {"lone_nul", std::string("\0", 1), {""}, ""},
    };
    for (const Row& row : rows) {
        const Bytes bytes =
            ByteBuilder()
                .header("LIST", kTypeCstr, static_cast<long long>(row.payload.size()))
                .raw(row.payload)
                .header("ONE.", kTypeCstr, static_cast<long long>(row.payload.size()))
                .raw(row.payload)
                .bytes;
        CafFile file;
        ASSERT_TRUE(file.open(writeFile(row.name, bytes).c_str(), "r"));
        CafHeader h;
        // Both targets start out holding "stale", to show that reading replaces what is there
        // instead of appending to it.
        std::vector<std::string> readList = {"stale"};
        std::string readSingle = "stale";
        ASSERT_TRUE(file.readHeader(h));
        EXPECT_TRUE(file.readData(h, readList)) << row.name;
        ASSERT_TRUE(file.readHeader(h));
        EXPECT_TRUE(file.readData(h, readSingle)) << row.name;
        EXPECT_EQ(readList, row.list) << row.name;
        EXPECT_EQ(readSingle, row.single) << row.name;
        // After both reads, the position must be at the end of both payloads, whatever they held.
        EXPECT_EQ(ftello(file.fp), static_cast<long long>(bytes.size()));
    }
}

TEST_F(ChunksTest, ReservedRoomIsFilledByAPositionedWrite)
{
    const std::string p = path("reserve.caf");
    CafFile file;
    ASSERT_TRUE(file.open(p.c_str(), "w"));
    const long long table[3] = {7, 8, 9};
    const CafHeader header = {kIdJSAM, kTypeInt64, 0, 0, 0, 24};
    // A null payload reserves the room: 16 header bytes plus 24 payload bytes, leaving the
    // position at 40.
    ASSERT_TRUE(file.writeChunk(header, nullptr, -1));
    EXPECT_EQ(ftello(file.fp), 40);
    const int tail = 5;
    ASSERT_TRUE(file.writeChunk({kIdNSAM, kTypeInt32, 0, 0, 0, 4}, &tail, -1));
    EXPECT_EQ(ftello(file.fp), 60);
    // The positioned write fills the table at offset 0 but leaves the stream at 60, where the next
    // chunk goes.
    ASSERT_TRUE(file.writeChunk(header, table, 0));
    EXPECT_EQ(ftello(file.fp), 60);
    // The string overload writes "xy" at 60 with length 3, its NUL included, and with the given
    // compound and dimension.
    ASSERT_TRUE(file.writeChunk(makeChunkId("STRS"), {"xy"}, 60, kCompoundColor, kDimension2d));
    ASSERT_TRUE(file.close());

    const Bytes expected = ByteBuilder()
                               .leaf<long long>("JSAM", kTypeInt64, {7, 8, 9})
                               .leaf<int>("NSAM", kTypeInt32, {5})
                               .header("STRS", kTypeCstr, 3, kCompoundColor, kDimension2d)
                               .raw(std::string("xy\0", 3))
                               .bytes;
    EXPECT_EQ(readFile(p), expected);
}

TEST_F(ChunksTest, GroupTrackingPopsEveryGroupEndingOnOneByte)
{
    // A { B { C { leaf } } } then a top-level leaf: the leaf's payload closes all three.
    const Bytes bytes = ByteBuilder()
                            .begin("AAAA")
                            .begin("BBBB")
                            .begin("CCCC")
                            .leaf<int>("LEAF", kTypeInt32, {3})
                            .end()
                            .end()
                            .end()
                            .begin("EMPT")
                            .end()
                            .begin("LAST")
                            .header("ZERO", kTypeFloat, 0)
                            .end()
                            .bytes;
    CafFile file;
    ASSERT_TRUE(file.open(writeFile("nest.caf", bytes).c_str(), "r"));
    CafHeader h;
    // Reading the headers of AAAA, BBBB, CCCC and LEAF leaves the three groups open.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(file.readHeader(h));
    EXPECT_EQ(file.groupStack.size(), 3u);
    int value = 0;
    // The leaf's payload ends on the same byte as all three groups, so reading it pops every one
    // of them.
    ASSERT_TRUE(file.readData(h, &value));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(file.groupStack.empty());
    // An empty group pushes nothing.
    ASSERT_TRUE(file.readHeader(h));
    EXPECT_EQ(h.id, makeChunkId("EMPT"));
    EXPECT_TRUE(file.groupStack.empty());
    // A group ending in an empty leaf is closed by that leaf's header, before its payload.
    ASSERT_TRUE(file.readHeader(h));
    EXPECT_EQ(file.groupStack.size(), 1u);
    ASSERT_TRUE(file.readHeader(h));
    EXPECT_EQ(h.id, makeChunkId("ZERO"));
    EXPECT_TRUE(file.groupStack.empty());
    EXPECT_TRUE(file.skipData(h));
    EXPECT_FALSE(file.readHeader(h));  // end of file
}

TEST_F(ChunksTest, ReadingAfterAppendingSeesTheGrownFile)
{
    const std::string p =
        writeFile("grow.caf", ByteBuilder().leaf<int>("INTS", kTypeInt32, {1}).bytes);
    CafFile file;
    // Opened for reading and writing. The size, 20 bytes, is one 16-byte header plus a 4-byte int.
    ASSERT_TRUE(file.open(p.c_str(), "r+"));
    EXPECT_EQ(file.fileSize(), 20);
    ASSERT_EQ(fseeko(file.fp, 0, SEEK_END), 0);
    const double values[2] = {1.0, 2.0};
    // Appends a second chunk after the first. Reading its payload back succeeds only if the bound
    // used by readData covers the grown file, not the size it had at open.
    ASSERT_TRUE(file.writeChunk({makeChunkId("DBLS"), kTypeDouble, 0, 0, 0, 16}, values, -1));
    ASSERT_EQ(fseeko(file.fp, 20, SEEK_SET), 0);
    CafHeader h;
    ASSERT_TRUE(file.readHeader(h));
    double back[2] = {0, 0};
    ASSERT_TRUE(file.readData(h, back));
    EXPECT_EQ(back[1], 2.0);
}

// ---------------------------------------------------------------------------------------------
// Chunk tree
// ---------------------------------------------------------------------------------------------

TEST_F(ChunksTest, TreeRoundTripsThroughAFile)
{
    CafGroupChunk root(makeChunkId("ROOT"));
    root.addChild(std::make_unique<CafLeafChunk<char>>(makeChunkId("RAWB"),
                                                       std::vector<char>{'x', '\0', 'y'}));
    root.addChild(
        std::make_unique<CafLeafChunk<int>>(makeChunkId("INTS"), std::vector<int>{-1, 2}));
    auto* inner = static_cast<CafGroupChunk*>(
        root.addChild(std::make_unique<CafGroupChunk>(makeChunkId("INNR"))));
    inner->addChild(std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint, kDimension3d,
                                                          std::vector<float>{1, 2, 3}));
    inner->addChild(
        std::make_unique<CafLeafChunk<long long>>(kIdNSAM, std::vector<long long>{1LL << 40}));
    inner->addChild(std::make_unique<CafGroupChunk>(makeChunkId("EMPT")));
    root.addChild(std::make_unique<CafLeafChunk<double>>(kIdMTRX, std::vector<double>{0.1}));
    root.addChild(
        std::make_unique<CafLeafChunk<std::string>>(kIdNAME, std::vector<std::string>{"|a|b", ""}));
    const CafLeafChunk<int> after(makeChunkId("AFTR"), {42});

    const Bytes bytes = writeChunks({&root, &after});
    // The file is the root's 16-byte header, the root's computed length, then AFTR's 16 + 4 bytes.
    EXPECT_EQ(static_cast<long long>(bytes.size()), 16 + root.getLength() + 16 + 4);

    std::vector<std::unique_ptr<CafChunk>> chunks;
    ASSERT_TRUE(readAll(path("written.caf"), chunks));
    ASSERT_EQ(chunks.size(), 2u);
    // Written again, the tree read back gives the same bytes.
    EXPECT_EQ(writeChunks({chunks[0].get(), chunks[1].get()}), bytes);
    auto* group = dynamic_cast<CafGroupChunk*>(chunks[0].get());
    ASSERT_NE(group, nullptr);
    // The length read from the file must match the length the original tree computed.
    EXPECT_EQ(group->header.length, root.getLength());
    ASSERT_EQ(group->children.size(), 5u);
    auto* readInner = dynamic_cast<CafGroupChunk*>(group->findChild(makeChunkId("INNR")));
    ASSERT_NE(readInner, nullptr);
    ASSERT_EQ(readInner->children.size(), 3u);
    auto* posi = dynamic_cast<CafLeafChunk<float>*>(readInner->findChild(kIdPOSI));
    ASSERT_NE(posi, nullptr);
    EXPECT_EQ(posi->getData(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(posi->getCompound(), kCompoundPoint);
    EXPECT_EQ(posi->getDimension(), kDimension3d);
    auto* raw = dynamic_cast<CafLeafChunk<char>*>(group->findChild(makeChunkId("RAWB")));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->getData(), (std::vector<char>{'x', '\0', 'y'}));
    auto* names = dynamic_cast<CafLeafChunk<std::string>*>(group->findChild(kIdNAME));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->getData(), (std::vector<std::string>{"|a|b", ""}));
}

TEST_F(ChunksTest, GroupLengthCountsHeadersAndIsWrittenBack)
{
    CafGroupChunk group(makeChunkId("GRUP"));
    // An empty group has length 0 and is written as a bare header.
    EXPECT_EQ(group.getLength(), 0);
    EXPECT_EQ(writeChunks({&group}), ByteBuilder().header("GRUP", kTypeGroup, 0).bytes);

    group.addChild(std::make_unique<CafLeafChunk<float>>(kIdPOSI, std::vector<float>{1, 2, 3}));
    group.addChild(std::make_unique<CafLeafChunk<int>>(kIdPCNT));
    // That is 44: POSI's 16-byte header plus 12 payload bytes, and PCNT's 16-byte header with no
    // payload.
    EXPECT_EQ(group.getLength(), 44);
    const Bytes bytes = writeChunks({&group});
    long long length = 0;
    // The group length is stored at bytes 8 to 15 of the header and must hold the value computed
    // for the group.
    std::memcpy(&length, &bytes[8], 8);
    EXPECT_EQ(length, 44);
    EXPECT_EQ(bytes.size(), 60u);

    // reset drops the children but keeps the id and the group type.
    group.reset();
    EXPECT_TRUE(group.children.empty());
    EXPECT_EQ(group.header.id, makeChunkId("GRUP"));
    EXPECT_EQ(group.header.type, kTypeGroup);
}

TEST_F(ChunksTest, EmptyGroupReadsBackWithNoChildren)
{
    std::vector<std::unique_ptr<CafChunk>> chunks;
    // The group followed by NEXT shows that reading an empty group consumes only its header.
    ASSERT_TRUE(readAll(writeFile("e.caf", ByteBuilder()
                                               .begin("GRUP")
                                               .end()
                                               .begin("NEXT")
                                               .leaf<int>("INTS", kTypeInt32, {1})
                                               .end()
                                               .bytes),
                        chunks));
    ASSERT_EQ(chunks.size(), 2u);
    auto* empty = dynamic_cast<CafGroupChunk*>(chunks[0].get());
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->children.empty());
    EXPECT_EQ(empty->getLength(), 0);
    EXPECT_EQ(static_cast<CafGroupChunk*>(chunks[1].get())->children.size(), 1u);
}

TEST_F(ChunksTest, LeafReadChecksIdTypeAndElementSize)
{
    struct Row {
        const char* name;
        Bytes bytes;
        unsigned int id;
        unsigned char type;
        bool ok;
        long long position;
    };
    // Each row reads its header and hands it to a CafLeafChunk<int> / <float> built for `id`.
    const Row rows[] = {
        {"int_length_6", ByteBuilder().header("INTS", kTypeInt32, 6).raw("123456").bytes,
         makeChunkId("INTS"), kTypeInt32, false, 16},
        {"int_length_8", ByteBuilder().leaf<int>("INTS", kTypeInt32, {1, 2}).bytes,
         makeChunkId("INTS"), kTypeInt32, true, 24},
        {"float_empty", ByteBuilder().header("FLTS", kTypeFloat, 0).bytes, makeChunkId("FLTS"),
         kTypeFloat, true, 16},
        {"other_id", ByteBuilder().leaf<int>("OTHR", kTypeInt32, {1}).bytes, makeChunkId("INTS"),
         kTypeInt32, false, 16},
        {"other_type", ByteBuilder().leaf<float>("INTS", kTypeFloat, {1}).bytes,
         makeChunkId("INTS"), kTypeInt32, false, 16},
    };
    for (const Row& row : rows) {
        CafFile file;
        ASSERT_TRUE(file.open(writeFile(row.name, row.bytes).c_str(), "r"));
        CafHeader h;
        ASSERT_TRUE(file.readHeader(h));
        std::unique_ptr<CafChunk> leaf;
        if (row.type == kTypeInt32)
            leaf = std::make_unique<CafLeafChunk<int>>(row.id);
        else
            leaf = std::make_unique<CafLeafChunk<float>>(row.id);
        EXPECT_EQ(leaf->read(h, file), row.ok) << row.name;
        EXPECT_EQ(ftello(file.fp), row.position) << row.name;
        // When the id and type match, the header is copied into the leaf even if the length is
        // refused. Otherwise the leaf's length stays at 0.
        if (row.ok || (h.id == row.id && h.type == row.type))
            EXPECT_EQ(leaf->header.length, h.length) << row.name;  // header copied even if rejected
        else
            EXPECT_EQ(leaf->header.length, 0) << row.name;
    }
}

// Reading into a group that already holds children: a child of the same id and class at the
// same place is read into again (same object), any other is replaced; the content is always
// exactly the file's.
TEST_F(ChunksTest, ReadingIntoAFilledGroupKeepsOnlyMatchingChildren)
{
    const std::string p = writeFile("g.caf", ByteBuilder()
                                                 .begin("GRUP")
                                                 .leaf<int>("INTS", kTypeInt32, {1})
                                                 .begin("NEST")
                                                 .leaf<float>("FLTS", kTypeFloat, {2.0f})
                                                 .end()
                                                 .end()
                                                 .bytes);
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CafChunk>()> first;  // held at position 0
        bool reused;
    };
    const Case cases[] = {
        {"other id", [] { return std::make_unique<CafLeafChunk<int>>(makeChunkId("OLD.")); },
         false},
        {"same id and class, other size",
         [] {
             return std::make_unique<CafLeafChunk<int>>(makeChunkId("INTS"),
                                                        std::vector<int>{9, 9, 9});
         },
         true},
        {"same id, other class",
         [] { return std::make_unique<CafLeafChunk<float>>(makeChunkId("INTS")); }, false},
        {"same id, group class",
         [] { return std::make_unique<CafGroupChunk>(makeChunkId("INTS")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CafGroupChunk group(makeChunkId("GRUP"));
        // This child sits at position 0 in the filled group; whether the same object survives the
        // read depends on its id and class.
        const CafChunk* first = group.addChild(c.first());
        // A nested group whose own children differ from the file's.
        auto nest = std::make_unique<CafGroupChunk>(makeChunkId("NEST"));
        // The nested group holds FLTS under the wrong class plus an extra child MORE. After
        // reading, it must hold only a float FLTS.
        nest->addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("FLTS")));
        nest->addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("MORE")));
        const CafChunk* nested = group.addChild(std::move(nest));
        // This trailing child has no match in the file, so the read drops it.
        group.addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("LAST")));

        CafFile file;
        ASSERT_TRUE(file.open(p.c_str(), "r"));
        CafHeader h;
        ASSERT_TRUE(file.readHeader(h));
        ASSERT_TRUE(group.read(h, file));
        ASSERT_EQ(group.children.size(), 2u);
        EXPECT_EQ(group.children[0].get() == first, c.reused);
        auto* ints = dynamic_cast<CafLeafChunk<int>*>(group.children[0].get());
        ASSERT_NE(ints, nullptr);
        EXPECT_EQ(ints->header.id, makeChunkId("INTS"));
        EXPECT_EQ(ints->data, std::vector<int>{1});
        // The nested group has the same id and class as the file's NEST, so the same object is
        // read into again.
        EXPECT_EQ(group.children[1].get(), nested);
        const CafGroupChunk* readNest = group.children[1]->asGroup();
        ASSERT_NE(readNest, nullptr);
        ASSERT_EQ(readNest->children.size(), 1u);
        auto* floats = dynamic_cast<CafLeafChunk<float>*>(readNest->children[0].get());
        ASSERT_NE(floats, nullptr);
        EXPECT_EQ(floats->data, std::vector<float>{2.0f});
    }
}

TEST_F(ChunksTest, UnknownTypeIsSkippedAndWrittenAsBareHeader)
{
    // An unknown type code 9 with five payload bytes, followed by an int leaf. That the leaf is
    // still read shows the unknown payload was skipped.
    const std::string p = writeFile(
        "u.caf",
        ByteBuilder().header("ODDT", 9, 5).raw("12345").leaf<int>("INTS", kTypeInt32, {7}).bytes);
    std::vector<std::unique_ptr<CafChunk>> chunks;
    ASSERT_TRUE(readAll(p, chunks));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(typeid(*chunks[0]), typeid(CafChunk));
    EXPECT_EQ(chunks[0]->header.type, 9);
    // The unknown chunk keeps no payload, so its length is 0 and it is written back as a bare
    // header.
    EXPECT_EQ(chunks[0]->getLength(), 0);
    EXPECT_EQ(writeChunks({chunks[0].get()}), ByteBuilder().header("ODDT", 9, 0).bytes);
}

// A derived group with a member of its own and a hook that takes over one child id.
class HookedGroup : public CafGroupChunk {
public:
    HookedGroup() : CafGroupChunk(makeChunkId("HOOK")), own(kIdNAME) {}
    bool readChild(const CafHeader& h, CafFile& file, bool& handled) override
    {
        // The hook claims only NAME chunks. Unclaimed children set handled to false and are then
        // read generically, as the INTS child read back later shows.
        handled = h.id == kIdNAME;
        return handled ? own.read(h, file) : false;
    }
    // Whatever this hook writes comes before the generic children, as the expected bytes show with
    // NAME ahead of INTS.
    bool writeChildren(CafFile& file) const override { return own.write(file); }
    std::ostream& printChildren(std::ostream& os, int indent) const override
    {
        return own.print(os, indent) << std::endl;
    }
    long long getLength() const override
    {
        // The group's length adds the own member's 16-byte header and payload to the length of the
        // generic children.
        return CafGroupChunk::getLength() + 16 + own.getLength();
    }
    CafLeafChunk<std::string> own;
};

TEST_F(ChunksTest, HooksReadWriteAndPrintOwnMembersFirst)
{
    HookedGroup group;
    group.own.getData() = {"me"};
    // The length is set by hand to 3, for "me" and its NUL, because replacing the data does not
    // update the header.
    group.own.header.length = 3;
    group.addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("INTS"), std::vector<int>{4}));
    const Bytes bytes = writeChunks({&group});
    EXPECT_EQ(bytes, ByteBuilder()
                         .begin("HOOK")
                         .header("NAME", kTypeCstr, 3)
                         .raw(std::string("me\0", 3))
                         .leaf<int>("INTS", kTypeInt32, {4})
                         .end()
                         .bytes);
    // Each indent level prints ". ", and the hook's line comes before the generic children.
    EXPECT_EQ(printed(group), "HOOK group (0) : \n. NAME cstr (3) : me \n. INTS int32 (4) : 4 \n");

    HookedGroup back;
    CafFile file;
    ASSERT_TRUE(file.open(path("written.caf").c_str(), "r"));
    CafHeader h;
    ASSERT_TRUE(file.readHeader(h));
    ASSERT_TRUE(back.read(h, file));
    EXPECT_EQ(back.own.getData(), std::vector<std::string>{"me"});
    ASSERT_EQ(back.children.size(), 1u);
    // The length computed after reading equals the one in the file, so the own member was counted.
    EXPECT_EQ(back.getLength(), h.length);

    // A hook that claims a child and fails fails the whole group.
    const std::string bad =
        writeFile("bad.caf", ByteBuilder().begin("HOOK").header("NAME", kTypeInt32, 0).end().bytes);
    ASSERT_TRUE(file.open(bad.c_str(), "r"));
    ASSERT_TRUE(file.readHeader(h));
    HookedGroup failing;
    EXPECT_FALSE(failing.read(h, file));
}

// ---------------------------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------------------------

TEST(ChunkPrint, LinesIndentsAndElementLists)
{
    CafGroupChunk group(makeChunkId("GRUP"));
    group.addChild(
        std::make_unique<CafLeafChunk<int>>(makeChunkId("INTS"), std::vector<int>{1, -2}));
    EXPECT_EQ(printed(group), "GRUP group (0) : \n. INTS int32 (8) : 1 -2 \n");
    // An indent of 2 prefixes the group with two ". " marks and its child with three.
    EXPECT_EQ(printed(group, 2), ". . GRUP group (0) : \n. . . INTS int32 (8) : 1 -2 \n");
    const CafLeafChunk<int> leaf(makeChunkId("INTS"), {3});
    // A negative indent prints the same as indent 0.
    EXPECT_EQ(printed(leaf, -3), printed(leaf));

    struct Row {
        std::unique_ptr<CafChunk> chunk;
        const char* text;
    };
    // char elements print as characters; strings print separated by spaces, empty ones included;
    // floats print to 8 significant digits and doubles to 16.
    Row rows[] = {
        {std::make_unique<CafLeafChunk<char>>(makeChunkId("RAWB"), std::vector<char>{'h', 'i'}),
         "RAWB undef (2) : h i "},
        {std::make_unique<CafLeafChunk<std::string>>(kIdNAME,
                                                     std::vector<std::string>{"a", "", "b"}),
         "NAME cstr (5) : a  b "},
        {std::make_unique<CafLeafChunk<long long>>(kIdDATE, std::vector<long long>{1LL << 40}),
         "DATE int64 (8) : 1099511627776 "},
        {std::make_unique<CafLeafChunk<float>>(kIdFTIM, std::vector<float>{1.0f / 3}),
         "FTIM float (4) : 0.33333334 "},
        {std::make_unique<CafLeafChunk<double>>(kIdMTRX, std::vector<double>{1.0 / 3}),
         "MTRX double (8) : 0.3333333333333333 "},
        {std::make_unique<CafLeafChunk<int>>(makeChunkId("NONE")), "NONE int32 (0) : "},
        {std::unique_ptr<CafChunk>(CafChunk::create(makeChunkId("ODDT"), 77)), "ODDT 77 (0) : "},
    };
    for (const Row& row : rows)
        EXPECT_EQ(printed(*row.chunk), row.text);
}

TEST(ChunkPrint, PrecisionIsLeftOnTheStream)
{
    std::ostringstream os;
    CafLeafChunk<double>(kIdMTRX, {1.0}).print(os, 0);
    // Printing sets the stream's precision and does not restore it. An int leaf leaves the float's
    // 8 in place.
    EXPECT_EQ(os.precision(), 16);
    CafLeafChunk<float>(kIdFTIM, {1.0f}).print(os, 0);
    EXPECT_EQ(os.precision(), 8);
    CafLeafChunk<int>(kIdPCNT, {1}).print(os, 0);
    EXPECT_EQ(os.precision(), 8);
}

// ---------------------------------------------------------------------------------------------
// Factory and copy
// ---------------------------------------------------------------------------------------------

TEST(ChunkFactory, CreateChoosesByTypeCodeOnly)
{
    struct Row {
        unsigned char type;
        const std::type_info& made;
    };
    const Row rows[] = {
        {kTypeUndef, typeid(CafLeafChunk<char>)},
        {kTypeGroup, typeid(CafGroupChunk)},
        {kTypeCstr, typeid(CafLeafChunk<std::string>)},
        {kTypeInt32, typeid(CafLeafChunk<int>)},
        {kTypeFloat, typeid(CafLeafChunk<float>)},
        {kTypeInt64, typeid(CafLeafChunk<long long>)},
        {kTypeDouble, typeid(CafLeafChunk<double>)},
        {7, typeid(CafChunk)},
        {200, typeid(CafChunk)},
        {255, typeid(CafChunk)},
    };
    for (const Row& row : rows) {
        // SAMS has a class of its own elsewhere; the factory still makes a plain chunk.
        std::unique_ptr<CafChunk> chunk(CafChunk::create(kIdSAMS, row.type));
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(typeid(*chunk), row.made) << int(row.type);
        EXPECT_EQ(chunk->header.id, kIdSAMS);
        EXPECT_EQ(chunk->header.type, row.type);
        EXPECT_EQ(chunk->header.length, 0);
    }
}

TEST(ChunkCopy, KeepsCopyableGenericContentOnly)
{
    // Copying null gives null.
    EXPECT_EQ(CafChunk::copy(nullptr), nullptr);

    CafGroupChunk group(makeChunkId("GRUP"));
    group.addChild(
        std::make_unique<CafLeafChunk<char>>(makeChunkId("RAWB"), std::vector<char>{'x'}));
    group.addChild(std::make_unique<CafLeafChunk<float>>(kIdFREE, std::vector<float>{9}));
    auto* source =
        static_cast<CafLeafChunk<float>*>(group.addChild(std::make_unique<CafLeafChunk<float>>(
            kIdPOSI, kCompoundPoint, kDimension3d, std::vector<float>{1, 2, 3})));
    group.addChild(std::unique_ptr<CafChunk>(CafChunk::create(makeChunkId("ODDT"), 42)));
    auto* nested = static_cast<CafGroupChunk*>(
        group.addChild(std::make_unique<CafGroupChunk>(makeChunkId("NEST"))));
    nested->addChild(
        std::make_unique<CafLeafChunk<std::string>>(kIdNAME, std::vector<std::string>{"n"}));
    // Copying ignores these values. The copy's length is recomputed from the data (3 floats, 12
    // bytes) and its reserved byte is 0.
    source->header.length = 99;
    source->header.reserved = 7;

    std::unique_ptr<CafChunk> copied(CafChunk::copy(&group));
    auto* copy = dynamic_cast<CafGroupChunk*>(copied.get());
    ASSERT_NE(copy, nullptr);
    // Only POSI and NEST survive the copy. The char leaf, the FREE chunk and the unknown-type
    // chunk are dropped.
    ASSERT_EQ(copy->children.size(), 2u);
    auto* leaf = dynamic_cast<CafLeafChunk<float>*>(copy->children[0].get());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->header.id, kIdPOSI);
    EXPECT_EQ(leaf->header.length, 12);
    EXPECT_EQ(leaf->header.reserved, 0);
    EXPECT_EQ(leaf->getCompound(), kCompoundPoint);
    EXPECT_EQ(leaf->getDimension(), kDimension3d);
    EXPECT_EQ(leaf->getData(), source->getData());
    // The copy owns its own data vector rather than sharing the source's.
    EXPECT_NE(&leaf->getData(), &source->getData());
    auto* nestedCopy = dynamic_cast<CafGroupChunk*>(copy->children[1].get());
    ASSERT_NE(nestedCopy, nullptr);
    ASSERT_EQ(nestedCopy->children.size(), 1u);
    EXPECT_EQ(static_cast<CafLeafChunk<std::string>*>(nestedCopy->children[0].get())->getData(),
              std::vector<std::string>{"n"});

    // Raw bytes, free space and unknown types are not copied on their own either.
    EXPECT_EQ(CafChunk::copy(group.children[0].get()), nullptr);
    EXPECT_EQ(CafChunk::copy(group.children[1].get()), nullptr);
    EXPECT_EQ(CafChunk::copy(group.children[3].get()), nullptr);
}

TEST(ChunkCopy, DerivedGroupBecomesPlainGroupWithoutItsMembers)
{
    HookedGroup hooked;
    hooked.own.getData() = {"not copied"};
    hooked.addChild(std::make_unique<CafLeafChunk<double>>(kIdMTRX, std::vector<double>{1}));
    // The copy is a plain group. The own NAME member is left out, so the length is just MTRX's 16
    // + 8 bytes.
    std::unique_ptr<CafChunk> copy(CafChunk::copy(&hooked));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(typeid(*copy), typeid(CafGroupChunk));
    EXPECT_EQ(copy->header.id, makeChunkId("HOOK"));
    EXPECT_EQ(copy->getLength(), 16 + 8);
}

// ---------------------------------------------------------------------------------------------
// Hostile input
// ---------------------------------------------------------------------------------------------

Bytes nestedGroups(int depth)
{
    // Opens depth groups, puts one int leaf in the innermost, then closes them all. Each group's
    // length is patched in by ByteBuilder.
    ByteBuilder b;
    for (int i = 0; i < depth; ++i)
        b.begin("NEST");
    b.leaf<int>("INTS", kTypeInt32, {1});
    for (int i = 0; i < depth; ++i)
        b.end();
    return b.bytes;
}

// Overwrites the 8-byte length field, found at offset 8 of the header that starts at headerOffset.
Bytes withLength(Bytes bytes, size_t headerOffset, long long length)
{
    ByteBuilder b(std::move(bytes));
    b.put<long long>(headerOffset + 8, length);
    return b.bytes;
}

TEST_F(ChunksTest, HostileLengthsAndNestingFailCleanly)
{
    // GRUP is 16 bytes with length 24, holding INTS at offset 16 (16 + 8 bytes), 40 bytes in all.
    // floats is 28 bytes and strings is 20.
    const Bytes group =
        ByteBuilder().begin("GRUP").leaf<int>("INTS", kTypeInt32, {1, 2}).end().bytes;
    const Bytes floats = ByteBuilder().leaf<float>("FLTS", kTypeFloat, {1, 2, 3}).bytes;
    const Bytes strings =
        ByteBuilder().header("STRS", kTypeCstr, 4).raw(std::string("abc\0", 4)).bytes;
    struct Row {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // Nesting up to kMaxGroupDepth reads; one level more fails. Lengths that are negative, past
    // the file, past the parent, or shorter than a child header must fail without crashing.
    const Row rows[] = {
        {"valid_group", group, true},
        {"valid_leaf", floats, true},
        {"valid_strings", strings, true},
        {"valid_deepest", nestedGroups(kMaxGroupDepth), true},
        {"too_deep", nestedGroups(kMaxGroupDepth + 1), false},
        {"ten_thousand_deep", nestedGroups(10000), false},
        {"leaf_negative", withLength(floats, 0, -4), false},
        {"leaf_min_length", withLength(floats, 0, INT64_MIN), false},
        {"leaf_past_file", withLength(floats, 0, 16), false},
        {"leaf_huge", withLength(floats, 0, 1LL << 40), false},
        {"leaf_max_length", withLength(floats, 0, INT64_MAX - 3), false},
        {"strings_past_file", withLength(strings, 0, 1LL << 31), false},
        {"strings_negative", withLength(strings, 0, -1), false},
        {"group_negative", withLength(group, 0, -24), false},
        {"group_past_file", withLength(group, 0, 25), false},
        {"group_huge", withLength(group, 0, INT64_MAX), false},
        {"child_past_group", withLength(withLength(group, 0, 24), 16, 12), false},
        {"group_shorter_than_header", withLength(group, 0, 8), false},
        {"child_negative", withLength(group, 16, -8), false},
        // The leaf's header ends exactly at its group's end: its payload lies outside the group
        // even though the file goes on.
        {"leaf_header_ends_group",
         ByteBuilder().begin("GRUP").header("INTS", kTypeInt32, 4).end().value<int>(1).bytes,
         false},
        {"child_header_straddles_group_end",
         withLength(ByteBuilder().begin("GRUP").leaf<int>("INTS", kTypeInt32, {1}).end().bytes, 0,
                    8),
         false},
        {"truncated_header", Bytes(group.begin(), group.begin() + 20), false},
        {"truncated_payload", Bytes(floats.begin(), floats.end() - 1), false},
    };
    for (const Row& row : rows) {
        std::vector<std::unique_ptr<CafChunk>> chunks;
        EXPECT_EQ(readAll(writeFile(row.name, row.bytes), chunks), row.ok) << row.name;
    }
}

TEST_F(ChunksTest, ReadHeaderLeavesLengthsToTheReadersOfThePayload)
{
    // The file goes on behind each fixture, so only the group or the claim itself is at fault.
    const Bytes padding(64, 0);
    auto padded = [&padding](Bytes bytes) {
        bytes.insert(bytes.end(), padding.begin(), padding.end());
        return bytes;
    };
    // OUTR sits at 0 with length 36, INNR at 16 with length 20, and INTS at 32 with length 4.
    const Bytes outer = ByteBuilder()
                            .begin("OUTR")
                            .begin("INNR")
                            .leaf<int>("INTS", kTypeInt32, {1})
                            .end()
                            .end()
                            .bytes;
    struct Row {
        const char* name;
        Bytes bytes;
        int depth;
        long long length;
    };
    const Row rows[] = {
        // depth: how many headers to read before the one under test.
        {"leaf_negative", withLength(ByteBuilder().leaf<int>("INTS", kTypeInt32, {1}).bytes, 0, -4),
         0, -4},
        {"leaf_past_file",
         withLength(ByteBuilder().leaf<int>("INTS", kTypeInt32, {1}).bytes, 0, 1000), 0, 1000},
        {"leaf_huge",
         withLength(ByteBuilder().leaf<int>("INTS", kTypeInt32, {1}).bytes, 0, INT64_MAX), 0,
         INT64_MAX},
        {"group_negative", withLength(outer, 0, -16), 0, -16},
        {"group_huge", withLength(outer, 0, INT64_MAX), 0, INT64_MAX},
        // The inner group fits the file but not its parent: its own end entry bounds nothing.
        {"group_past_parent", padded(withLength(outer, 16, 40)), 1, 40},
        {"leaf_past_group", padded(withLength(outer, 32, 8)), 2, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CafFile file;
        ASSERT_TRUE(file.open(writeFile(row.name, row.bytes).c_str(), "r"));
        CafHeader h;
        // Reads depth + 1 headers, so the header under test is the last one read.
        for (int i = 0; i <= row.depth; ++i)
            ASSERT_TRUE(file.readHeader(h));
        EXPECT_EQ(h.length, row.length);
        // Position and stack are saved so the test can show that each refusal below leaves them
        // unchanged.
        const long long position = file.tell();
        const std::vector<long long> stack = file.groupStack;
        EXPECT_FALSE(file.payloadFits(h));
        EXPECT_FALSE(file.skipData(h));
        int sink[4] = {};
        EXPECT_FALSE(file.readData(h, sink));
        std::string single;
        EXPECT_FALSE(file.readData(h, single));
        CafLeafChunk<int> leaf(h.id);
        // Given a matching type, the leaf can only refuse the length.
        leaf.header.type = h.type;
        EXPECT_FALSE(leaf.read(h, file));
        EXPECT_TRUE(leaf.getData().empty());
        // Refused without moving: the reader can still report where it stood.
        EXPECT_EQ(file.tell(), position);
        EXPECT_EQ(file.groupStack, stack);
    }
    // The same shapes with sound lengths read through.
    std::vector<std::unique_ptr<CafChunk>> chunks;
    EXPECT_TRUE(readAll(writeFile("outer.caf", outer), chunks));
}

TEST_F(ChunksTest, PayloadClaimsAreBoundedByTheBytesPresent)
{
    // A sparse file really holds 2^31 + 16 bytes: a claim of exactly that many is sound, one
    // byte more is refused before anything is allocated.
    const std::string p =
        writeFile("big.caf", ByteBuilder().header("FLTS", kTypeFloat, (1LL << 31) + 4).bytes);
    if (truncate(p.c_str(), (1LL << 31) + 16) != 0)
        GTEST_SKIP() << "no sparse files here";
    CafFile file;
    ASSERT_TRUE(file.open(p.c_str(), "r"));
    CafHeader h;
    ASSERT_TRUE(file.readHeader(h));
    EXPECT_FALSE(file.payloadFits(h));
    CafLeafChunk<float> leaf(makeChunkId("FLTS"));
    EXPECT_FALSE(leaf.read(h, file));
    EXPECT_TRUE(leaf.getData().empty());
    EXPECT_FALSE(file.skipData(h));
    // The refused skip leaves the position just after the header.
    EXPECT_EQ(file.tell(), 16);
    // Skipping needs no memory, so the payload that is really there is skipped.
    h.length = 1LL << 31;
    EXPECT_TRUE(file.payloadFits(h));
    EXPECT_TRUE(file.skipData(h));
    EXPECT_EQ(file.tell(), (1LL << 31) + 16);
}

TEST_F(ChunksTest, MarkRestoresPositionAndGroupsUnlessKept)
{
    const Bytes bytes = ByteBuilder()
                            .begin("GRUP")
                            .leaf<int>("INTS", kTypeInt32, {1})
                            .leaf<int>("MORE", kTypeInt32, {2})
                            .end()
                            .bytes;
    CafFile file;
    ASSERT_TRUE(file.open(writeFile("mark.caf", bytes).c_str(), "r"));
    CafHeader h;
    ASSERT_TRUE(file.readHeader(h));
    const std::vector<long long> inGroup = file.groupStack;
    {
        // When a Mark goes out of scope, it restores the position and group stack from its
        // creation, unless keep was called.
        CafFile::Mark mark(file);
        // Reading both leaves reaches GRUP's end and closes the group, which the mark must undo.
        ASSERT_TRUE(file.readHeader(h) && file.skipData(h));
        ASSERT_TRUE(file.readHeader(h) && file.skipData(h));
        EXPECT_TRUE(file.groupStack.empty());
    }
    EXPECT_EQ(file.tell(), 16);
    EXPECT_EQ(file.groupStack, inGroup);
    {
        CafFile::Mark mark(file);
        ASSERT_TRUE(file.readHeader(h) && file.skipData(h));
        mark.keep();
    }
    // Kept: the position stays after INTS, at 16 + 20 = 36.
    EXPECT_EQ(file.tell(), 36);
    ASSERT_TRUE(file.readHeader(h));
    EXPECT_EQ(h.id, makeChunkId("MORE"));
    // A top-level seek forgets the groups; a plain one keeps them.
    EXPECT_TRUE(file.seek(16));
    EXPECT_EQ(file.groupStack, inGroup);
    EXPECT_TRUE(file.seekTopLevel(0));
    EXPECT_TRUE(file.groupStack.empty());
    EXPECT_FALSE(file.seek(-1));
}

TEST_F(ChunksTest, WritingRefusesNestingItCouldNotReadBack)
{
    CafFile file;
    ASSERT_TRUE(file.open(path("deep.caf").c_str(), "w"));
    const CafHeader h = {makeChunkId("NEST"), kTypeGroup, 0, 0, 0, 0};
    // Writing allows kMaxGroupDepth open groups, the same limit reading accepts. The next one
    // fails.
    for (int i = 0; i < kMaxGroupDepth; ++i)
        ASSERT_TRUE(file.startGroup(h));
    EXPECT_FALSE(file.startGroup(h));
    // A negative payload length is refused when writing.
    EXPECT_FALSE(file.writeChunk({makeChunkId("NEGA"), kTypeInt32, 0, 0, 0, -4}, nullptr, -1));
}

}  // namespace

namespace {

// Writes groups, reserved room, positioned fills and a payload larger than what is held at
// once, holding writes from the start, from the middle, or never. Returns the positions tell
// reported along the way.
std::vector<long long> writeMixed(CafFile& file, int holdFrom)
{
    std::vector<long long> positions;
    // Turns on held writes at the chosen step (never when holdFrom is -1), then records tell() so
    // positions can be compared with and without holding.
    auto note = [&](int step) {
        if (step == holdFrom) {
            EXPECT_TRUE(file.holdWrites());
        }
        positions.push_back(file.tell());
    };
    auto leaf = [](const char* id, size_t floats) {
        CafHeader h;
        h.id = makeChunkId(id[0], id[1], id[2], id[3]);
        h.type = kTypeFloat;
        h.length = static_cast<long long>(floats * 4);
        return h;
    };
    std::vector<float> small(5, 1.5f);
    std::vector<float> medium((size_t(200) << 10) / 4, 3.5f);  // 200 KiB: written straight out
    std::vector<float> large((size_t(3) << 20) / 8, 2.5f);  // 1.5 MiB
    CafHeader group;
    group.type = kTypeGroup;
    group.id = makeChunkId("SAMP");
    note(0);
    EXPECT_TRUE(file.startGroup(group));
    note(1);
    // Records where the reserved table starts, so the positioned write at step 4 can fill it.
    const long long table = file.tell();
    // A null payload reserves 16 header bytes plus 16 payload bytes for four floats.
    EXPECT_TRUE(file.writeChunk(leaf("TABL", 4), nullptr, -1));  // room filled in below
    note(2);
    group.id = makeChunkId("SOBJ");
    EXPECT_TRUE(file.startGroup(group));
    EXPECT_TRUE(file.writeChunk(leaf("POSI", small.size()), small.data(), -1));
    EXPECT_TRUE(file.writeChunk(leaf("NORM", medium.size()), medium.data(), -1));
    EXPECT_TRUE(file.endGroup());
    note(3);
    EXPECT_TRUE(file.startGroup(group));
    EXPECT_TRUE(file.writeChunk(leaf("POSI", large.size()), large.data(), -1));
    EXPECT_TRUE(file.endGroup());
    note(4);
    const std::vector<float> filled{7.0f, 8.0f, 9.0f, 10.0f};
    // Fills the reserved table at its recorded offset. Depending on the step at which holding
    // began, these bytes are either already written out or still held.
    EXPECT_TRUE(file.writeChunk(leaf("TABL", 4), filled.data(), table));
    EXPECT_TRUE(file.startGroup(group));
    EXPECT_TRUE(file.writeChunk(leaf("POSI", small.size()), small.data(), -1));
    EXPECT_TRUE(file.endGroup());
    EXPECT_TRUE(file.endGroup());
    note(5);
    return positions;
}

}  // namespace

// Held writes give the same bytes and positions as writing straight to the stream, whether the
// patches land in held bytes or in bytes already written out.
TEST_F(ChunksTest, HeldWritesLeaveTheSameFile)
{
    const std::string p = path("held.caf");
    Bytes expected;
    std::vector<long long> expectedPositions;
    // -1 must come first: it writes straight to the stream and sets the bytes and positions that
    // the held runs are compared against.
    for (int holdFrom : {-1, 0, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "holding from step " << holdFrom);
        CafFile file;
        ASSERT_TRUE(file.open(p.c_str(), "w"));
        const std::vector<long long> positions = writeMixed(file, holdFrom);
        EXPECT_EQ(file.isHoldingWrites(), holdFrom >= 0);
        EXPECT_TRUE(file.groupStack.empty());
        EXPECT_TRUE(file.releaseWrites());
        EXPECT_FALSE(file.isHoldingWrites());
        ASSERT_TRUE(file.close());
        if (holdFrom < 0) {
            expected = readFile(p);
            expectedPositions = positions;
            // The reference file must be over 1 MiB, so the large payload is really part of the
            // comparison.
            ASSERT_GT(expected.size(), size_t(1) << 20);
            continue;
        }
        EXPECT_EQ(positions, expectedPositions);
        EXPECT_TRUE(readFile(p) == expected);
    }
    // Closing releases what is held.
    CafFile file;
    ASSERT_TRUE(file.open(p.c_str(), "w"));
    // Not released by hand; close must release the held bytes itself and give the same file.
    writeMixed(file, 0);
    ASSERT_TRUE(file.close());
    EXPECT_TRUE(readFile(p) == expected);
    // A CafFile with no open stream cannot hold writes.
    EXPECT_FALSE(CafFile().holdWrites());

    // A stream without a file descriptor (in memory) patches what was written out by seeking.
    char* data = nullptr;
    size_t size = 0;
    // open_memstream makes an in-memory stream. Its data and size are valid after the stream is
    // closed and must then be freed with free.
    FILE* stream = open_memstream(&data, &size);
    ASSERT_NE(stream, nullptr);
    CafFile memory;
    // The CafFile takes ownership of the stream, so its close closes the stream as well.
    memory.fp.reset(stream);
    EXPECT_EQ(writeMixed(memory, 0), expectedPositions);
    ASSERT_TRUE(memory.close());
    // After close, data and size describe everything written, including the patches made by
    // seeking.
    EXPECT_TRUE(Bytes(data, data + size) == expected);
    std::free(data);
}
