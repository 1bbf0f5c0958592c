// Descriptor chunks (DCAF, META, DOBJ) and attribute chunks (DATR, SATR, AATR, ATRS): byte
// layouts, lengths, reading, printing, the attribute index and hostile input.
#include <caf/CafDescriptors.h>

#include <gtest/gtest.h>

#include "temp_files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace Caf;

namespace {

using Bytes = std::vector<unsigned char>;

using CafTest::readAll;
using CafTest::TempFile;

// The bytes a chunk writes into a fresh file.
Bytes bytesOf(const CafChunk& chunk)
{
    // Closing before readAll makes every written byte visible. EXPECT rather than ASSERT lets a
    // failed write still return whatever bytes the file holds.
    TempFile temp;
    CafFile file;
    EXPECT_TRUE(file.open(temp.path(), "w"));
    EXPECT_TRUE(chunk.write(file));
    EXPECT_TRUE(file.close());
    return readAll(temp.path());
}

// Reads the first chunk of `bytes` into `chunk`; false if either the header or the read fails.
bool readInto(const Bytes& bytes, CafChunk& chunk)
{
    // Only the first chunk is read. Bytes after it are ignored, so a payload shorter than its
    // header's length is what makes a read fail.
    TempFile temp;
    CafFile file;
    if (!temp.write(bytes) || !file.open(temp.path(), "r"))
        return false;
    CafHeader header;
    return file.readHeader(header) && chunk.read(header, file);
}

// Copies the raw header bytes at offset. When fewer than sizeof header bytes remain it returns a
// default-constructed header instead of reading past the buffer.
CafHeader headerAt(const Bytes& bytes, size_t offset)
{
    CafHeader header;
    if (offset + sizeof header <= bytes.size())
        std::memcpy(&header, bytes.data() + offset, sizeof header);
    return header;
}

// Offsets of the chunk headers directly inside the group whose header is at `offset`.
std::vector<size_t> childOffsets(const Bytes& bytes, size_t offset)
{
    std::vector<size_t> offsets;
    const CafHeader group = headerAt(bytes, offset);
    // Children start right after the 16-byte group header, and the group's length counts only its
    // payload. For example, a group at 0 with length 40 has end 56; children of lengths 8 and 0
    // sit at 16 and 40, and the next position, 56, stops the loop.
    size_t position = offset + 16;
    const size_t end = position + static_cast<size_t>(group.length);
    // Both bounds are checked, so a corrupted length can neither walk past the group's declared
    // end nor past the buffer.
    while (position + 16 <= end && position + 16 <= bytes.size()) {
        offsets.push_back(position);
        position += 16 + static_cast<size_t>(headerAt(bytes, position).length);
    }
    return offsets;
}

// Ids of the chunks directly inside the group whose header is at `offset`.
std::vector<std::string> childIds(const Bytes& bytes, size_t offset)
{
    std::vector<std::string> ids;
    for (size_t position : childOffsets(bytes, offset)) {
        const unsigned int id = headerAt(bytes, position).id;
        // The id's four bytes are taken in memory order. The expected id strings in the tests
        // depend on these bytes spelling the four letters given to makeChunkId.
        ids.push_back(std::string(reinterpret_cast<const char*>(&id), 4));
    }
    return ids;
}

// Offsets of every header in the tree whose root header is at `offset`.
void allHeaderOffsets(const Bytes& bytes, size_t offset, std::vector<size_t>& offsets)
{
    offsets.push_back(offset);
    // Recurses only into group headers; a leaf header is recorded but its payload is never parsed.
    if (headerAt(bytes, offset).type != kTypeGroup)
        return;
    for (size_t child : childOffsets(bytes, offset))
        allHeaderOffsets(bytes, child, offsets);
}

void appendHeader(Bytes& bytes, const char* id, unsigned char type, long long length)
{
    CafHeader header;
    // id must have at least four characters, since exactly four are read.
    header.id = makeChunkId(id[0], id[1], id[2], id[3]);
    header.type = type;
    header.length = length;
    const auto* raw = reinterpret_cast<const unsigned char*>(&header);
    bytes.insert(bytes.end(), raw, raw + sizeof header);
}

template <typename T>
void appendValue(Bytes& bytes, const T& value)
{
    // Appends the value's bytes in host order, which matches how the chunk code lays out leaf
    // payloads in these tests.
    const auto* raw = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

void appendText(Bytes& bytes, const std::string& text)
{
    // No terminator is appended. Callers that need C strings include the '\0' in text themselves.
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// A group header in front of `payload`.
Bytes group(const char* id, const Bytes& payload)
{
    Bytes bytes;
    // The group length is the payload size alone, not counting this 16-byte header.
    appendHeader(bytes, id, kTypeGroup, static_cast<long long>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes stringLeaf(const char* id, const std::string& payload)
{
    Bytes bytes;
    appendHeader(bytes, id, kTypeCstr, static_cast<long long>(payload.size()));
    appendText(bytes, payload);
    return bytes;
}

// a is taken by value, so the left operand is copied and the caller's buffer is left untouched.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A descriptor with animated "a", static "b" (float), animated "c": indices a 0, c 1, b 2.
void addSampleAttributes(CafDATRChunk& datr)
{
    // Animated attributes are numbered before static ones, so "c", added after the static "b",
    // still takes index 1 and pushes "b" to 2.
    datr.addAttr(true, "a", "ta", kTypeFloat, 0, 0);
    datr.addStaticAttribute<float>("b", {1.5f, 2.5f}, "tb", kCompoundPoint, kDimension2d);
    datr.addAttr(true, "c", "tc", kTypeInt32, 0, 0);
}

// Index errors are reported by printing to stdout and throwing a bool. Both flags are preset so a
// caller can tell "no throw" (thrown false) apart from a throw of true, and the printed text is
// returned.
std::string captureThrow(const std::function<void()>& operation, bool& thrown, bool& value)
{
    thrown = false;
    value = true;
    testing::internal::CaptureStdout();
    try {
        operation();
    } catch (bool caught) {
        thrown = true;
        value = caught;
    }
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DCAF
// ---------------------------------------------------------------------------------------------

TEST(DCAFChunk, WritesTheFixedTwentyFourBytes)
{
    CafDCAFChunk dcaf;
    // 24 bytes are the 16-byte header plus an 8-byte int64 version. getLength counts only the
    // payload, hence 8.
    const Bytes expected = {0x44, 0x43, 0x41, 0x46, 5, 0, 0, 0, 8, 0, 0, 0,
                            0,    0,    0,    0,    2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytesOf(dcaf), expected);
    EXPECT_EQ(dcaf.getLength(), 8);
}

TEST(DCAFChunk, ReadsAnyVersionAndResetsToTwo)
{
    CafDCAFChunk source;
    // A negative version still reads back unchanged, so reading does not check the value; only
    // reset restores 2.
    source.version = -77;
    CafDCAFChunk read;
    ASSERT_TRUE(readInto(bytesOf(source), read));
    EXPECT_EQ(read.version, -77);
    read.reset();
    EXPECT_EQ(read.version, 2);
}

TEST(DCAFChunk, RefusesAnyOtherShape)
{
    struct Case {
        const char* name;
        const char* id;
        unsigned char type;
        long long length;
    };
    // Each case breaks exactly one part of the accepted shape: DCAF id, int64 type, length 8.
    const Case cases[] = {
        {"length 16", "DCAF", kTypeInt64, 16},
        {"length 4", "DCAF", kTypeInt64, 4},
        {"type int32", "DCAF", kTypeInt32, 8},
        {"other id", "DCAG", kTypeInt64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        appendHeader(bytes, c.id, c.type, c.length);
        // The payload is padded to the stated length, so a refusal comes from the header's shape
        // and not from a short read.
        bytes.resize(bytes.size() + static_cast<size_t>(c.length), 0x11);
        CafDCAFChunk dcaf;
        EXPECT_FALSE(readInto(bytes, dcaf));
        // A refused read leaves the version at its default.
        EXPECT_EQ(dcaf.version, 2);
    }
}

TEST(DCAFChunk, PrintsVersion)
{
    CafDCAFChunk dcaf;
    std::ostringstream os;
    dcaf.print(os, 1);
    // Indent 1 adds one ". " prefix. The line shows id, type and header length, then the field,
    // with no trailing newline.
    EXPECT_EQ(os.str(), ". DCAF int64 (8) : version = 2");
}

// ---------------------------------------------------------------------------------------------
// META and DOBJ
// ---------------------------------------------------------------------------------------------

TEST(METAChunk, DefaultsAndReset)
{
    CafMETAChunk meta;
    meta.numSamples = 9;
    meta.firstTime = 1;
    meta.lastTime = 2;
    meta.rate = 0;
    meta.space = 0;
    meta.application = "app";
    meta.sourceFile = "src";
    meta.date = 5;
    meta.addDOBJ("x");
    meta.addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("ZZZZ")));
    // Reset clears the parsed fields, the object list and the generic children alike.
    meta.reset();
    EXPECT_EQ(meta.numSamples, 0);
    EXPECT_EQ(meta.firstTime, std::numeric_limits<float>::infinity());
    EXPECT_EQ(meta.lastTime, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(meta.rate, 1.0f);
    EXPECT_EQ(meta.space, 1);
    EXPECT_TRUE(meta.application.empty());
    EXPECT_TRUE(meta.sourceFile.empty());
    EXPECT_EQ(meta.date, 0);
    EXPECT_TRUE(meta.objects.empty());
    EXPECT_TRUE(meta.children.empty());
}

// The length figure counts WAPP, SFIL and DATE whether or not they are written; when they are
// all written it equals the real payload, which is what lets a stored file be appended to.
TEST(METAChunk, LengthFigureAgainstWrittenPayload)
{
    struct Case {
        const char* name;
        std::string application;
        std::string sourceFile;
        long long date;
        long long numSamples;
        std::vector<std::string> ids;
        long long lengthFigure;
        long long written;
    };
    // Every figure is 16-byte headers plus payload: int64 fields take 24 each, floats 20, and a
    // string 17 plus its characters, the terminator counted. Case one writes NSAM, SPAC and NOBJ
    // for 72 bytes, while its figure adds WAPP 17, SFIL 17 and DATE 24, giving 130. The negative
    // count writes no FTIM, LTIM or RATE, yet its figure counts their 60, so 133 becomes 193.
    const Case cases[] = {
        {"nothing optional, no samples", "", "", 0, 0, {"NSAM", "SPAC", "NOBJ"}, 130, 72},
        {"nothing optional, samples",
         "",
         "",
         0,
         4,
         {"NSAM", "FTIM", "LTIM", "RATE", "SPAC", "NOBJ"},
         190,
         132},
        {"everything, samples",
         "app",
         "source",
         1234,
         4,
         {"WAPP", "SFIL", "DATE", "NSAM", "FTIM", "LTIM", "RATE", "SPAC", "NOBJ"},
         199,
         199},
        {"everything, no samples",
         "ab",
         "c",
         -1,
         0,
         {"WAPP", "SFIL", "DATE", "NSAM", "SPAC", "NOBJ"},
         133,
         133},
        {"negative sample count",
         "ab",
         "c",
         7,
         -3,
         {"WAPP", "SFIL", "DATE", "NSAM", "SPAC", "NOBJ"},
         193,
         133},
    };
    // A string field is written only when non-empty and DATE only when nonzero, as the id lists
    // show: date -1 is written, date 0 is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CafMETAChunk meta;
        meta.application = c.application;
        meta.sourceFile = c.sourceFile;
        meta.date = c.date;
        meta.numSamples = c.numSamples;
        const Bytes bytes = bytesOf(meta);
        EXPECT_EQ(childIds(bytes, 0), c.ids);
        // Checks the stored header length against the bytes really written, which is separate from
        // the getLength figure tested below.
        EXPECT_EQ(headerAt(bytes, 0).length, c.written);
        EXPECT_EQ(static_cast<long long>(bytes.size()), 16 + c.written);
        EXPECT_EQ(meta.getLength(), c.lengthFigure);
    }
}

TEST(METAChunk, LengthCountsObjectsButNotGenericChildren)
{
    CafMETAChunk meta;
    meta.application = "a";
    meta.sourceFile = "b";
    meta.date = 1;
    meta.addDOBJ("obj");
    // This object carries its attributes, so its DATR subtree adds to the figure.
    CafDOBJChunk* withAttributes = meta.addDOBJ("other");
    withAttributes->datr = std::make_unique<CafDATRChunk>();
    addSampleAttributes(*withAttributes->datr);
    const long long withoutGeneric = meta.getLength();
    // With all optional fields set, the figure matches the written length, including nested
    // objects and their attributes.
    EXPECT_EQ(withoutGeneric, headerAt(bytesOf(meta), 0).length);

    meta.addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("ZZZZ"), std::vector<int>{1}));
    // A generic child leaves the figure unchanged, so getLength counts known fields and objects
    // only.
    EXPECT_EQ(meta.getLength(), withoutGeneric);
}

TEST(METAChunk, RoundTripKeepsFieldsObjectsAndGenericChildren)
{
    CafMETAChunk meta;
    meta.numSamples = 3;
    meta.firstTime = 1.25f;
    meta.lastTime = 9.5f;
    meta.rate = 0.5f;
    // space 0 is a non-default value, so the round trip proves space is really stored rather than
    // defaulted.
    meta.space = 0;
    meta.application = "writer";
    meta.sourceFile = "scene.src";
    meta.date = 1700000000;
    meta.addDOBJ("|a|b");
    CafDOBJChunk* second = meta.addDOBJ("|c");
    second->datr = std::make_unique<CafDATRChunk>();
    addSampleAttributes(*second->datr);
    meta.addChild(
        std::make_unique<CafLeafChunk<double>>(makeChunkId("XTRA"), std::vector<double>{0.5, -2}));

    CafMETAChunk read;
    ASSERT_TRUE(readInto(bytesOf(meta), read));
    EXPECT_EQ(read.numSamples, 3);
    EXPECT_EQ(read.firstTime, 1.25f);
    EXPECT_EQ(read.lastTime, 9.5f);
    EXPECT_EQ(read.rate, 0.5f);
    EXPECT_EQ(read.space, 0);
    EXPECT_EQ(read.application, "writer");
    EXPECT_EQ(read.sourceFile, "scene.src");
    EXPECT_EQ(read.date, 1700000000);
    ASSERT_EQ(read.objects.size(), 2u);
    EXPECT_EQ(read.objects[0]->name, "|a|b");
    // An object written without attributes reads back with no descriptor at all, not an empty one.
    EXPECT_EQ(read.objects[0]->datr, nullptr);
    EXPECT_EQ(read.objects[1]->name, "|c");
    ASSERT_NE(read.objects[1]->datr, nullptr);
    // Index 2 shows the animated-first numbering survives the round trip.
    EXPECT_EQ(read.objects[1]->datr->findAttr("b"), 2);
    ASSERT_EQ(read.children.size(), 1u);
    EXPECT_EQ(read.children[0]->header.id, makeChunkId("XTRA"));
    EXPECT_EQ(read.getLength(), meta.getLength());
    // Written again, the metadata read back is the same bytes.
    EXPECT_EQ(bytesOf(read), bytesOf(meta));
}

TEST(METAChunk, WithoutSamplesReadsDefaultTimesAndRate)
{
    CafMETAChunk meta;
    // These times and rate are not written when numSamples is zero, so the reader falls back to
    // its defaults.
    meta.firstTime = 5;
    meta.lastTime = 7;
    meta.rate = 3;
    CafMETAChunk read;
    ASSERT_TRUE(readInto(bytesOf(meta), read));
    EXPECT_EQ(read.firstTime, std::numeric_limits<float>::infinity());
    EXPECT_EQ(read.lastTime, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(read.rate, 1.0f);
}

TEST(METAChunk, StoredObjectCountIsIgnoredAndMisshapenFieldsStayGeneric)
{
    Bytes payload;
    appendHeader(payload, "NOBJ", kTypeInt64, 8);
    // Claims five objects, yet only three DOBJ groups follow.
    appendValue(payload, 5LL);
    appendHeader(payload, "SPAC", kTypeInt32, 4);  // wrong type: kept generically
    appendValue(payload, 0);
    appendHeader(payload, "NSAM", kTypeFloat, 4);  // wrong type and length: kept generically
    appendValue(payload, 6.0f);
    for (const char* name : {"x", "y", "z"})
        payload = payload + group("DOBJ", stringLeaf("NAME", std::string(name) + '\0'));
    CafMETAChunk read;
    ASSERT_TRUE(readInto(group("META", payload), read));
    ASSERT_EQ(read.objects.size(), 3u);
    EXPECT_EQ(read.objects[2]->name, "z");
    // The wrong-typed SPAC and NSAM do not set their fields, so both keep their reset values.
    EXPECT_EQ(read.space, 1);
    EXPECT_EQ(read.numSamples, 0);
    // The misshapen fields are kept as generic children in file order, while NOBJ is neither
    // stored nor kept.
    ASSERT_EQ(read.children.size(), 2u);
    EXPECT_EQ(read.children[0]->header.id, kIdSPAC);
    EXPECT_EQ(read.children[1]->header.id, kIdNSAM);

    std::ostringstream os;
    read.printChildren(os, 0);
    // The printed count comes from the objects actually read, not from the stored NOBJ.
    EXPECT_NE(os.str().find("numObjects = 3\n"), std::string::npos);
}

TEST(METAChunk, PrintsFieldsThenObjects)
{
    CafMETAChunk meta;
    meta.numSamples = 2;
    meta.firstTime = 1;
    meta.lastTime = 4;
    meta.rate = 0.5;
    meta.application = "app";
    meta.sourceFile = "in";
    meta.addDOBJ("obj");
    std::ostringstream os;
    meta.print(os, 0);
    // "(0)" is header.length, never set here, not the computed figure. A zero date prints no date
    // line, and nested chunks gain one ". " per level.
    EXPECT_EQ(os.str(), "META group (0) : \n"
                        ". application = app\n"
                        ". sourceFile = in\n"
                        ". numObjects = 1\n"
                        ". numSamples = 2\n"
                        ". firstTime = frame 1\n"
                        ". lastTime = 4\n"
                        ". rate = 0.5 samples per frame\n"
                        ". space = object\n"
                        ". DOBJ group (0) : \n"
                        ". . name = obj\n");
}

TEST(METAChunk, PrintsRateAndSpaceVariants)
{
    struct Case {
        float rate;
        long long space;
        const char* rateLine;
        const char* spaceLine;
    };
    // Rate 0 prints as nonuniform and space 0 and 1 print as words. Any other rate, NaN included,
    // prints as a number with its unit, and other spaces as the bare number.
    const Case cases[] = {
        {0.0f, 0, "rate = nonuniform\n", "space = world\n"},
        {std::nanf(""), 7, "rate = nan samples per frame\n", "space = 7\n"},
        {2.0f, 1, "rate = 2 samples per frame\n", "space = object\n"},
    };
    for (const Case& c : cases) {
        CafMETAChunk meta;
        meta.rate = c.rate;
        meta.space = c.space;
        std::ostringstream os;
        meta.printChildren(os, 0);
        EXPECT_NE(os.str().find(c.rateLine), std::string::npos) << os.str();
        EXPECT_NE(os.str().find(c.spaceLine), std::string::npos) << os.str();
    }
}

TEST(METAChunk, PrintsDateStampWithItsOwnNewline)
{
    CafMETAChunk meta;
    // One 365-day year after the epoch, well within what localtime can convert.
    meta.date = 86400 * 365;
    std::ostringstream os;
    meta.printChildren(os, 0);
    const std::time_t seconds = static_cast<std::time_t>(meta.date);
    const std::string expected =
        std::string("date stamp = ") + std::asctime(std::localtime(&seconds)) + "\n";
    EXPECT_NE(os.str().find(expected), std::string::npos) << os.str();

    // A stamp no calendar can hold still prints, as plain seconds.
    meta.date = std::numeric_limits<long long>::max();
    std::ostringstream huge;
    meta.printChildren(huge, 0);
    EXPECT_NE(huge.str().find("date stamp = 9223372036854775807\n"), std::string::npos);
}

TEST(DOBJChunk, EmptyNameWritesNoNameButCountsIt)
{
    // A null name gives an empty name, so no NAME leaf is written and the chunk is a bare 16-byte
    // header.
    CafDOBJChunk unnamed(nullptr);
    const Bytes bytes = bytesOf(unnamed);
    EXPECT_EQ(bytes.size(), 16u);
    // The figure still counts a NAME leaf of 16 plus one terminator byte, giving 17 against 0
    // written. For "abc" it is 16 + 4 = 20, which matches.
    EXPECT_EQ(unnamed.getLength(), 17);
    std::ostringstream os;
    unnamed.printChildren(os, 0);
    EXPECT_EQ(os.str(), "");

    CafDOBJChunk named("abc");
    EXPECT_EQ(named.getLength(), 20);
    EXPECT_EQ(headerAt(bytesOf(named), 0).length, 20);
    named.datr = std::make_unique<CafDATRChunk>();
    addSampleAttributes(*named.datr);
    EXPECT_EQ(named.getLength(), headerAt(bytesOf(named), 0).length);
    named.reset();
    EXPECT_TRUE(named.name.empty());
    EXPECT_EQ(named.datr, nullptr);
}

TEST(DOBJChunk, SecondDescriptorReplacesTheFirst)
{
    CafDATRChunk first;
    first.addAttr(true, "first", "t", kTypeFloat, 0, 0);
    CafDATRChunk second;
    second.addAttr(true, "second", "t", kTypeFloat, 0, 0);
    const Bytes firstBytes = bytesOf(first);
    const Bytes secondBytes = bytesOf(second);
    CafDOBJChunk read;
    ASSERT_TRUE(readInto(
        group("DOBJ", stringLeaf("NAME", std::string("n\0", 2)) + firstBytes + secondBytes), read));
    EXPECT_EQ(read.name, "n");
    ASSERT_NE(read.datr, nullptr);
    // Both DATR groups are parsed as descriptors, and the later one replaces the earlier rather
    // than merging with it.
    EXPECT_EQ(read.datr->findAttr("first"), -1);
    EXPECT_EQ(read.datr->findAttr("second"), 0);
    // Neither descriptor is kept as a generic child.
    EXPECT_TRUE(read.children.empty());
}

TEST(DOBJChunk, KnownIdsOfAnotherTypeStayGeneric)
{
    Bytes payload;
    appendHeader(payload, "NAME", kTypeInt32, 4);
    appendValue(payload, 1);
    appendHeader(payload, "DATR", kTypeInt64, 8);
    appendValue(payload, 2LL);
    CafDOBJChunk read("old");
    ASSERT_TRUE(readInto(group("DOBJ", payload), read));
    // An existing name survives a read whose NAME leaf has the wrong type. The read does not clear
    // the name first.
    EXPECT_EQ(read.name, "old");
    EXPECT_EQ(read.datr, nullptr);
    EXPECT_EQ(read.children.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Hostile input
// ---------------------------------------------------------------------------------------------

// A valid metadata group with one object carrying every attribute chunk.
static Bytes sampleMetaBytes()
{
    CafMETAChunk meta;
    meta.numSamples = 2;
    meta.application = "app";
    meta.sourceFile = "src";
    meta.date = 3;
    CafDOBJChunk* object = meta.addDOBJ("|obj");
    object->datr = std::make_unique<CafDATRChunk>();
    addSampleAttributes(*object->datr);
    // A string-valued static attribute adds a text leaf to the tree the hostile tests corrupt.
    object->datr->addStaticAttribute<std::string>("s", {"x", "yz"}, "string", 0, 0);
    return bytesOf(meta);
}

TEST(HostileDescriptors, EveryTruncationFailsCleanly)
{
    const Bytes full = sampleMetaBytes();
    CafMETAChunk whole;
    // The untruncated bytes load, so each failure below comes from truncation alone.
    ASSERT_TRUE(readInto(full, whole));
    // Every shorter prefix, from empty up to one byte short, must be refused, including cuts that
    // fall exactly between chunks.
    for (size_t size = 0; size < full.size(); ++size) {
        SCOPED_TRACE(size);
        CafMETAChunk meta;
        EXPECT_FALSE(readInto(Bytes(full.begin(), full.begin() + static_cast<long>(size)), meta));
    }
}

TEST(HostileDescriptors, CorruptedLengthsAndCountsFailOrLoadSafely)
{
    const Bytes full = sampleMetaBytes();
    // Every length field of every header in the tree, set to hostile values.
    std::vector<size_t> headerOffsets;
    allHeaderOffsets(full, 0, headerOffsets);
    // More than fifteen headers ensures every nested level, attribute groups included, gets
    // corrupted in turn.
    ASSERT_GT(headerOffsets.size(), 15u);
    const long long impossible[] = {-1, -16, 1LL << 40, std::numeric_limits<long long>::max()};
    const long long odd[] = {0, 3, 17};
    for (size_t header : headerOffsets) {
        for (long long value : impossible) {
            Bytes bytes = full;
            // The 8-byte length field sits at offset 8 of each 16-byte header.
            std::memcpy(bytes.data() + header + 8, &value, sizeof value);
            CafMETAChunk meta;
            // Negative, sub-header or far-too-large lengths must always make the read fail.
            EXPECT_FALSE(readInto(bytes, meta)) << header << " " << value;
        }
        // Small lengths may misalign parsing but stay within the buffer, so loading is allowed as
        // long as what loads can be used.
        for (long long value : odd) {
            Bytes bytes = full;
            std::memcpy(bytes.data() + header + 8, &value, sizeof value);
            CafMETAChunk meta;
            const bool ok = readInto(bytes, meta);
            if (ok) {
                // Whatever loaded must be usable without reading outside its lists.
                for (const auto& object : meta.objects) {
                    if (!object->datr)
                        continue;
                    const CafDATRChunk& datr = *object->datr;
                    const int count =
                        static_cast<int>(datr.aatr.names.size() + datr.satr.names.size());
                    // Walks every combined index, animated and static, to show that accessors on
                    // partly filled lists stay in bounds.
                    for (int i = 0; i < count; ++i) {
                        datr.getAttrType(i);
                        datr.getStaticData(i);
                    }
                }
                std::ostringstream os;
                meta.print(os, 0);
            }
        }
    }
}

TEST(HostileDescriptors, FewerTypesAndValuesThanNamesAreSafe)
{
    // SATR with three names and one type, ATRS with one value, AATR with names but no types.
    const Bytes satr = group("SATR", stringLeaf("NAME", std::string("p\0q\0r\0", 6)) +
                                         stringLeaf("TYPE", std::string("tp\0", 3)));
    Bytes value;
    appendHeader(value, "ATTR", kTypeFloat, 4);
    appendValue(value, 1.0f);
    const Bytes aatr = group("AATR", stringLeaf("NAME", std::string("m\0", 2)));
    CafDATRChunk datr;
    ASSERT_TRUE(readInto(group("DATR", satr + group("ATRS", value) + aatr), datr));
    // The single animated name "m" takes index 0, so the statics p, q and r sit at 1, 2 and 3.
    ASSERT_EQ(datr.findAttr("r"), 3);
    // Missing types read as empty strings rather than failing.
    EXPECT_EQ(datr.getAttrType(0), "");
    EXPECT_EQ(datr.getAttrType(1), "tp");
    EXPECT_EQ(datr.getAttrType(3), "");
    EXPECT_NE(datr.getStaticData(1), nullptr);
    // Only the first static name has a value. The other two give null.
    EXPECT_EQ(datr.getStaticData(2), nullptr);
    EXPECT_EQ(datr.getStaticData(3), nullptr);

    // Removing names whose values are missing removes only what is there.
    EXPECT_TRUE(datr.removeStaticAttrs(2, 2));
    EXPECT_EQ(datr.satr.names, std::vector<std::string>{"p"});
    EXPECT_EQ(datr.atrs.children.size(), 1u);

    // Setting a type beyond the stored ones pads the list instead of writing past it.
    datr.setAttrType(0, "tm");
    EXPECT_EQ(datr.getAttrType(0), "tm");
}

// ---------------------------------------------------------------------------------------------
// The attribute index
// ---------------------------------------------------------------------------------------------

TEST(DATRChunk, AnimatedAttributesComeFirst)
{
    CafDATRChunk datr;
    // addAttr returns the new index. An animated attribute goes at the end of the animated part
    // and every static index moves up by one.
    EXPECT_EQ(datr.addAttr(true, "a", "ta", kTypeFloat, 0, 0), 0);
    EXPECT_EQ(datr.addAttr(false, "b", "tb", kTypeFloat, kCompoundPoint, kDimension3d), 1);
    EXPECT_EQ(datr.addAttr(true, "c", "tc", kTypeDouble, 0, 0), 1);
    EXPECT_EQ(datr.findAttr("a"), 0);
    EXPECT_EQ(datr.findAttr("c"), 1);
    EXPECT_EQ(datr.findAttr("b"), 2);
    EXPECT_EQ(datr.findAttr("missing"), -1);
    EXPECT_TRUE(datr.isAnimated(1));
    EXPECT_FALSE(datr.isAnimated(2));
    // Animated attributes map to their slot in the animated list, and statics to -1.
    EXPECT_EQ(datr.getAnimatedDataIndex(1), 1);
    EXPECT_EQ(datr.getAnimatedDataIndex(2), -1);
    // Animated attributes have no static value. A static one gets an empty ATTR leaf with the
    // given type, compound and dimension.
    EXPECT_EQ(datr.getStaticData(0), nullptr);
    const CafChunk* value = datr.getStaticData(2);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->header.id, kIdATTR);
    EXPECT_EQ(value->header.type, kTypeFloat);
    EXPECT_EQ(value->header.compound, kCompoundPoint);
    EXPECT_EQ(value->header.dimension, kDimension3d);
    EXPECT_EQ(datr.getAttrName(2), "b");
    EXPECT_EQ(datr.getAttrType(1), "tc");
    EXPECT_TRUE(datr.setAttrName(2, "bb"));
    EXPECT_TRUE(datr.setAttrType(0, "new"));
    // satr.names[0] is combined index 2, because two animated attributes come first.
    EXPECT_EQ(datr.satr.names[0], "bb");
    EXPECT_EQ(datr.aatr.types[0], "new");
}

TEST(DATRChunk, AnimatedNameWinsOverStaticOfTheSameName)
{
    CafDATRChunk datr;
    datr.addAttr(false, "x", "", kTypeInt32, 0, 0);
    datr.addAttr(true, "x", "", kTypeInt32, 0, 0);
    // The animated entry at 0 wins; the static duplicate would be index 1.
    EXPECT_EQ(datr.findAttr("x"), 0);
}

TEST(DATRChunk, StaticAttributesOfEveryElementType)
{
    struct Case {
        unsigned char dataType;
        int expected;
    };
    // Each accepted type adds one static, so the expected index counts earlier acceptances.
    // Undefined, group and unknown types add nothing and return -1.
    const Case cases[] = {{kTypeCstr, 0},   {kTypeInt32, 1},  {kTypeFloat, 2},  {kTypeInt64, 3},
                          {kTypeDouble, 4}, {kTypeUndef, -1}, {kTypeGroup, -1}, {7, -1}};
    CafDATRChunk datr;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dataType));
        EXPECT_EQ(datr.addAttr(false, "s", "t", c.dataType, 0, 0), c.expected);
        if (c.expected >= 0) {
            EXPECT_EQ(datr.getStaticData(c.expected)->header.type, c.dataType);
        }
    }
    EXPECT_EQ(datr.satr.names.size(), 5u);
    EXPECT_EQ(datr.atrs.children.size(), 5u);
    // Group type is refused for animated attributes as well.
    EXPECT_EQ(datr.addAttr(true, "g", "t", kTypeGroup, 0, 0), -1);
    EXPECT_TRUE(datr.aatr.names.empty());
}

TEST(DATRChunk, StaticAttributeLeafHoldsValuesAndStaysEditable)
{
    CafDATRChunk datr;
    CafLeafChunk<long long>* leaf =
        datr.addStaticAttribute<long long>("n", {4, 5, 6}, "int", 0, kDimensionScalar);
    ASSERT_NE(leaf, nullptr);
    // Three int64 values give a payload length of 24.
    EXPECT_EQ(leaf->header.length, 24);
    EXPECT_EQ(leaf->getData(), (std::vector<long long>{4, 5, 6}));
    leaf->getData().push_back(7);
    // The returned pointer is the stored leaf itself, so edits through it change the attribute.
    EXPECT_EQ(datr.getStaticData(0), leaf);
}

TEST(DATRChunk, IndexOutOfBoundsPrintsAndThrowsFalse)
{
    CafDATRChunk datr;
    addSampleAttributes(datr);
    const std::vector<std::pair<const char*, std::function<void(int)>>> operations = {
        {"getAttrName", [&](int i) { datr.getAttrName(i); }},
        {"getAttrType", [&](int i) { datr.getAttrType(i); }},
        {"setAttrName", [&](int i) { datr.setAttrName(i, "z"); }},
        {"setAttrType", [&](int i) { datr.setAttrType(i, "z"); }},
        {"isAnimated", [&](int i) { datr.isAnimated(i); }},
        {"getStaticData", [&](int i) { datr.getStaticData(i); }},
        {"getAnimatedDataIndex", [&](int i) { datr.getAnimatedDataIndex(i); }},
        {"removeStaticAttrs", [&](int i) { datr.removeStaticAttrs(i, 1); }},
        {"removeAnimatedAttrs", [&](int i) { datr.removeAnimatedAttrs(i, 1); }},
    };
    for (const auto& operation : operations) {
        // With names a, c and b the valid indices are 0 to 2, so 3 is one past the end.
        for (int index : {-1, 3, std::numeric_limits<int>::min()}) {
            SCOPED_TRACE(std::string(operation.first) + " " + std::to_string(index));
            bool thrown = false;
            bool value = true;
            const std::string out = captureThrow([&] { operation.second(index); }, thrown, value);
            EXPECT_TRUE(thrown);
            EXPECT_FALSE(value);
            // The message begins with a source location and ends with a fixed text, so only its
            // head and tail are checked.
            EXPECT_NE(out.find("CafDescriptors.cpp:"), std::string::npos) << out;
            const std::string tail = " DATR attribute index out of bounds\n";
            ASSERT_GE(out.size(), tail.size());
            EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        }
    }
    // Nothing changed.
    EXPECT_EQ(datr.aatr.names, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(datr.satr.names, std::vector<std::string>{"b"});
    EXPECT_EQ(datr.atrs.children.size(), 1u);
}

TEST(DATRChunk, RemovingStaticAttributes)
{
    struct Case {
        const char* name;
        int index;
        int count;
        bool result;
        std::vector<std::string> staticNames;
    };
    // Two animated attributes, then statics s0 s1 s2 at indices 2 to 4.
    const Case cases[] = {
        {"whole static part", 2, 3, true, {}},
        {"middle one", 3, 1, true, {"s0", "s2"}},
        {"last two", 3, 2, true, {"s0"}},
        {"none", 4, 0, true, {"s0", "s1", "s2"}},
        {"animated index", 0, 1, false, {"s0", "s1", "s2"}},
        {"past the end", 3, 3, false, {"s0", "s1", "s2"}},
        {"negative count", 3, -1, false, {"s0", "s1", "s2"}},
        {"most negative count", 4, std::numeric_limits<int>::min(), false, {"s0", "s1", "s2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CafDATRChunk datr;
        datr.addAttr(true, "a0", "t", kTypeFloat, 0, 0);
        datr.addAttr(true, "a1", "t", kTypeFloat, 0, 0);
        for (int i = 0; i < 3; ++i)
            datr.addStaticAttribute<int>("s" + std::to_string(i), {i}, "t" + std::to_string(i), 0,
                                         0);
        EXPECT_EQ(datr.removeStaticAttrs(c.index, c.count), c.result);
        EXPECT_EQ(datr.satr.names, c.staticNames);
        ASSERT_EQ(datr.satr.types.size(), c.staticNames.size());
        ASSERT_EQ(datr.atrs.children.size(), c.staticNames.size());
        for (size_t k = 0; k < c.staticNames.size(); ++k) {
            // Each remaining name keeps its own type and value.
            const int number = std::stoi(c.staticNames[k].substr(1));
            EXPECT_EQ(datr.satr.types[k], "t" + std::to_string(number));
            const auto* leaf = dynamic_cast<const CafLeafChunk<int>*>(datr.atrs.children[k].get());
            ASSERT_NE(leaf, nullptr);
            EXPECT_EQ(leaf->getData(), std::vector<int>{number});
        }
        EXPECT_EQ(datr.aatr.names.size(), 2u);
    }
}

TEST(DATRChunk, RemovingAnimatedAttributes)
{
    struct Case {
        const char* name;
        int index;
        int count;
        int result;
        std::vector<std::string> animatedNames;
    };
    // On success the returned value is the start index, and -1 means refused. The static "s" is
    // index 3, so removing from 3 is refused.
    const Case cases[] = {
        {"first one", 0, 1, 0, {"a1", "a2"}},
        {"last two", 1, 2, 1, {"a0"}},
        {"none", 2, 0, 2, {"a0", "a1", "a2"}},
        {"static index", 3, 1, -1, {"a0", "a1", "a2"}},
        {"past the end", 1, 3, -1, {"a0", "a1", "a2"}},
        {"negative count", 1, -2, -1, {"a0", "a1", "a2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CafDATRChunk datr;
        for (int i = 0; i < 3; ++i)
            datr.addAttr(true, "a" + std::to_string(i), "t" + std::to_string(i), kTypeFloat, 0, 0);
        datr.addAttr(false, "s", "ts", kTypeFloat, 0, 0);
        EXPECT_EQ(datr.removeAnimatedAttrs(c.index, c.count), c.result);
        EXPECT_EQ(datr.aatr.names, c.animatedNames);
        EXPECT_EQ(datr.aatr.types.size(), c.animatedNames.size());
        // The static attribute is numbered after whatever animated ones remain.
        EXPECT_EQ(datr.findAttr("s"), static_cast<int>(c.animatedNames.size()));
    }
}

TEST(DATRChunk, NumberingFollowsAddsAndRemovals)
{
    CafDATRChunk datr;
    datr.addAttr(false, "s0", "", kTypeFloat, 0, 0);
    datr.addAttr(false, "s1", "", kTypeFloat, 0, 0);
    EXPECT_EQ(datr.findAttr("s1"), 1);
    // Adding a0 makes it index 0 and pushes s0 and s1 to 1 and 2.
    EXPECT_EQ(datr.addAttr(true, "a0", "", kTypeFloat, 0, 0), 0);
    EXPECT_EQ(datr.findAttr("s1"), 2);
    EXPECT_EQ(datr.addAttr(false, "s2", "", kTypeFloat, 0, 0), 3);
    // Index 1 is s0 at this point, so s1 and s2 move down to 1 and 2.
    EXPECT_TRUE(datr.removeStaticAttrs(1, 1));
    EXPECT_EQ(datr.findAttr("s1"), 1);
    EXPECT_EQ(datr.findAttr("s2"), 2);
    EXPECT_EQ(datr.removeAnimatedAttrs(0, 1), 0);
    EXPECT_EQ(datr.findAttr("s2"), 1);
    // Static index 1, now s2, maps straight to the second ATTR value.
    EXPECT_EQ(datr.getStaticData(1), datr.atrs.children[1].get());
}

TEST(DATRChunk, MergeAddsOnlyNewStaticAttributes)
{
    CafDATRChunk target;
    target.addAttr(true, "anim", "t", kTypeFloat, 0, 0);
    target.addStaticAttribute<int>("same", {1}, "int", 0, 0);

    CafDATRChunk other;
    other.addAttr(true, "otherAnim", "t", kTypeFloat, 0, 0);
    other.addStaticAttribute<double>("same", {9.0}, "double", 0, 0);  // present: untouched
    other.addStaticAttribute<double>("anim", {9.0}, "double", 0, 0);  // present as animated
    other.addStaticAttribute<float>("new", {1, 2, 3}, "vec", kCompoundVector, kDimension3d);
    other.addStaticAttribute<std::string>("dup", {"first"}, "s", 0, 0);
    other.addStaticAttribute<std::string>("dup", {"second"}, "s", 0, 0);

    // The result, 6, equals the source's attribute count (one animated plus five static), not the
    // three statics added. Animated attributes are never merged.
    EXPECT_EQ(target.mergeStaticAttributes(&other), 6);
    EXPECT_EQ(target.aatr.names, std::vector<std::string>{"anim"});
    // "same" and "anim" already exist in the target and are skipped. Both "dup" entries are added,
    // so duplicates inside the source are kept.
    EXPECT_EQ(target.satr.names, (std::vector<std::string>{"same", "new", "dup", "dup"}));
    // The target's existing int value for "same" is kept, not replaced by the source's double.
    const auto* same = dynamic_cast<const CafLeafChunk<int>*>(target.getStaticData(1));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(target.getAttrType(1), "int");
    const auto* added = dynamic_cast<const CafLeafChunk<float>*>(target.getStaticData(2));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->getData(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(added->getCompound(), kCompoundVector);
    EXPECT_EQ(added->getDimension(), kDimension3d);
    EXPECT_EQ(target.getAttrType(2), "vec");
    // The copy is independent of the source.
    EXPECT_NE(static_cast<const CafChunk*>(added), other.getStaticData(3));

    CafDATRChunk empty;
    EXPECT_EQ(target.mergeStaticAttributes(&empty), 0);
    EXPECT_EQ(target.mergeStaticAttributes(nullptr), 0);
}

TEST(DATRChunk, MergeReportsValuesOfUnknownType)
{
    CafDATRChunk other;
    other.addStaticAttribute<float>("good", {1}, "", 0, 0);
    other.satr.names.push_back("raw");
    other.satr.types.push_back("");
    // A char leaf is not one of the mergeable value types.
    other.atrs.addChild(std::make_unique<CafLeafChunk<char>>(kIdATTR, std::vector<char>{'x'}));
    // This name has neither type nor value.
    other.satr.names.push_back("missing");  // no value at all
    CafDATRChunk target;
    testing::internal::CaptureStderr();
    // The result again counts all three source statics, though only "good" is added. Each skipped
    // one is reported on stderr.
    EXPECT_EQ(target.mergeStaticAttributes(&other), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "mergeStaticAttributes NOT Merged, unknown type fof: raw\n"
                   "mergeStaticAttributes NOT Merged, unknown type fof: missing\n");
    EXPECT_EQ(target.satr.names, std::vector<std::string>{"good"});
}

// ---------------------------------------------------------------------------------------------
// Attribute chunks on disk
// ---------------------------------------------------------------------------------------------

TEST(SATRChunk, WritingPadsTypesToTheNames)
{
    CafSATRChunk satr;
    satr.names = {"a", "bb", "c"};
    satr.types = {"t"};
    // Taken before writing, yet it equals the written length, so getLength already counts the
    // padded empty types.
    const long long figure = satr.getLength();
    const Bytes bytes = bytesOf(satr);
    // Writing changes the chunk: types are padded with empty strings up to the number of names.
    EXPECT_EQ(satr.types, (std::vector<std::string>{"t", "", ""}));
    EXPECT_EQ(headerAt(bytes, 0).length, figure);
    CafSATRChunk read;
    ASSERT_TRUE(readInto(bytes, read));
    EXPECT_EQ(read.names, satr.names);
    EXPECT_EQ(read.types, satr.types);

    satr.types = {"1", "2", "3", "4"};
    bytesOf(satr);
    // Surplus types are cut back to the name count.
    EXPECT_EQ(satr.types.size(), 3u);
}

TEST(SATRChunk, LengthAndLayoutEdges)
{
    CafAATRChunk aatr;
    EXPECT_EQ(aatr.getLength(), 0);
    EXPECT_EQ(bytesOf(aatr).size(), 16u);
    // Types without names write an empty TYPE leaf and no NAME leaf.
    aatr.types = {"orphan"};  // types without names: an empty TYPE leaf
    const Bytes bytes = bytesOf(aatr);
    EXPECT_EQ(childIds(bytes, 0), std::vector<std::string>{"TYPE"});
    EXPECT_EQ(headerAt(bytes, 16).length, 0);

    aatr.names = {"n1", "n2"};
    aatr.types = {"x", "yy"};
    // Two leaf headers give 32, "n1" and "n2" with terminators give 6, and "x" and "yy" with
    // terminators give 5.
    EXPECT_EQ(aatr.getLength(), 32 + 6 + 5);
    // A count running past the end is clipped, so everything from index 1 goes from both lists.
    aatr.remove(1, 10);
    EXPECT_EQ(aatr.names, std::vector<std::string>{"n1"});
    EXPECT_EQ(aatr.types, std::vector<std::string>{"x"});
    aatr.reset();
    EXPECT_TRUE(aatr.names.empty());
    EXPECT_TRUE(aatr.types.empty());
}

TEST(DATRChunk, WritesSatrAtrsAatrAndPrintsSatrAatrAtrs)
{
    CafDATRChunk datr;
    addSampleAttributes(datr);
    const Bytes bytes = bytesOf(datr);
    // Values are written between the two name groups, while printing puts AATR before ATRS.
    EXPECT_EQ(childIds(bytes, 0), (std::vector<std::string>{"SATR", "ATRS", "AATR"}));
    EXPECT_EQ(headerAt(bytes, 0).length, datr.getLength());

    std::ostringstream os;
    datr.printChildren(os, 0);
    // "(0)" is the unset header length of each in-memory group. ATTR shows 8 because the two
    // floats set its leaf length.
    EXPECT_EQ(os.str(), "SATR group (0) : \n"
                        ". names = b \n"
                        ". types = tb \n"
                        "AATR group (0) : \n"
                        ". names = a c \n"
                        ". types = ta tc \n"
                        "ATRS group (0) : \n"
                        ". ATTR float (8) point 2d : 1.5 2.5 \n");

    CafDATRChunk read;
    ASSERT_TRUE(readInto(bytes, read));
    EXPECT_EQ(read.aatr.names, datr.aatr.names);
    EXPECT_EQ(read.satr.types, datr.satr.types);
    const auto* value = dynamic_cast<const CafLeafChunk<float>*>(read.getStaticData(2));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getData(), (std::vector<float>{1.5f, 2.5f}));
    // The static value keeps its element type and dimension through the round trip.
    EXPECT_EQ(value->getDimension(), kDimension2d);
}

TEST(DATRChunk, LengthOfEachShape)
{
    CafDATRChunk datr;
    EXPECT_EQ(datr.getLength(), 0);
    EXPECT_EQ(headerAt(bytesOf(datr), 0).length, 0);
    datr.addAttr(true, "a", "t", kTypeFloat, 0, 0);
    // The AATR header, NAME and TYPE leaf headers (32), and "a" and "t" each with a terminator,
    // giving 52.
    EXPECT_EQ(datr.getLength(), 16 + 32 + 2 + 2);
    EXPECT_EQ(headerAt(bytesOf(datr), 0).length, datr.getLength());
    CafDATRChunk onlyStatic;
    onlyStatic.addAttr(false, "s", "t", kTypeInt32, 0, 0);
    // SATR and ATRS with their headers; the empty value is a bare ATTR header.
    EXPECT_EQ(onlyStatic.getLength(), (32 + 2 + 2) + 32 + 16);
    EXPECT_EQ(headerAt(bytesOf(onlyStatic), 0).length, onlyStatic.getLength());
}

TEST(DATRChunk, MismatchedStaticCountsSkipTheStaticPart)
{
    CafDATRChunk datr;
    datr.addAttr(true, "a", "t", kTypeFloat, 0, 0);
    datr.addAttr(false, "s1", "t", kTypeFloat, 0, 0);
    // Names and types now count two against one value.
    datr.satr.names.push_back("s2");
    datr.satr.types.push_back("t");
    testing::internal::CaptureStdout();
    const Bytes bytes = bytesOf(datr);
    // Mismatched static counts skip both SATR and ATRS with a warning on stdout, so only AATR is
    // written.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: SATR and ATRS write skipped, counts do not match\n");
    EXPECT_EQ(childIds(bytes, 0), std::vector<std::string>{"AATR"});
}

TEST(DATRChunk, ResetEmptiesEveryMember)
{
    CafDATRChunk datr;
    addSampleAttributes(datr);
    datr.addChild(std::make_unique<CafLeafChunk<int>>(makeChunkId("ZZZZ")));
    datr.reset();
    EXPECT_TRUE(datr.aatr.names.empty());
    EXPECT_TRUE(datr.satr.names.empty());
    EXPECT_TRUE(datr.satr.types.empty());
    EXPECT_TRUE(datr.atrs.children.empty());
    EXPECT_TRUE(datr.children.empty());
    // With every list empty, lookups find nothing.
    EXPECT_EQ(datr.findAttr("a"), -1);
}
