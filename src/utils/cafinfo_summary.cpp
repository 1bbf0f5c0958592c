// cafinfo: a human-readable summary of one CAF file, read through the library's own cache.
#include <caf/CafUtils.h>

#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>

#include "internal_utils.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using Caf::CafChunk;
using Caf::CafHeader;
using Caf::CafLeafChunk;

/// The name of a header code from its table, or the code in decimal when a file holds a code
/// the table does not cover.
std::string codeName(const char* const* names, int count, unsigned char code)
{
    if (code < count)
        return names[code];
    return std::to_string(static_cast<int>(code));
}

/// The four id bytes as they are, as every chunk line of the library shows them.
std::string idText(unsigned int id)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((id >> (8 * i)) & 0xff);
    return text;
}

/// " compound dimension" for the codes that are set.
std::string compoundAndDimension(const CafHeader& header)
{
    std::string text;
    if (header.compound != 0)
        text += " " + codeName(Caf::cafCompoundNames, Caf::kCompoundCount, header.compound);
    if (header.dimension != 0)
        text += " " + codeName(Caf::cafDimensionNames, Caf::kDimensionCount, header.dimension);
    return text;
}

std::string typeName(const CafHeader& header)
{
    return codeName(Caf::cafTypeNames, Caf::kTypeCount, header.type);
}

std::string printfText(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string printfText(const char* format, long long value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

/// The elements of a leaf of element type T; empty for any other chunk.
template <typename T>
const std::vector<T>& leafValues(const CafChunk* chunk)
{
    static const std::vector<T> kNone;
    const auto* leaf = dynamic_cast<const CafLeafChunk<T>*>(chunk);
    return leaf ? leaf->getData() : kNone;
}

/// The values of a float or double leaf, as " [v,v,v,v]" groups of four.
template <typename T>
std::string matrixValues(const CafChunk* chunk)
{
    std::string text;
    const std::vector<T>& values = leafValues<T>(chunk);
    for (size_t i = 0; i < values.size(); ++i) {
        if (i % 4 == 0)
            text += " [";
        text += printfText("%g", static_cast<double>(values[i]));
        text += (i % 4 == 3) ? "]" : ",";
    }
    return text;
}

/// " v, v, v" with a printf format per value.
template <typename T, typename Printed>
std::string listValues(const CafChunk* chunk, const char* format)
{
    std::string text;
    const std::vector<T>& values = leafValues<T>(chunk);
    for (size_t i = 0; i < values.size(); ++i) {
        text += " " + printfText(format, static_cast<Printed>(values[i]));
        if (i + 1 < values.size())
            text += ",";
    }
    return text;
}

/// Float and double attributes of 3d or 4d tuples show their tuple count, other numbers in full.
template <typename T>
std::string floatingValues(const CafChunk* chunk)
{
    const size_t count = leafValues<T>(chunk).size();
    const unsigned char dimension = chunk->header.dimension;
    if (count >= 2 && (dimension == 3 || dimension == 4))
        return " size= " + printfText("%lld", static_cast<long long>(count / dimension));
    return listValues<T, double>(chunk, "%g");
}

/// The text after an attribute's NAME and TYPE: its id, codes and values at the sample.
std::string attributeDetail(const CafChunk* chunk, bool animated)
{
    if (!chunk)
        return std::string();
    const CafHeader& header = chunk->header;
    std::string text = " " + idText(header.id) + (animated ? ": animated" : ":");
    if (header.type != 0)
        text += " " + typeName(header);
    text += compoundAndDimension(header);
    switch (header.type) {
    case Caf::kTypeCstr:
        for (const std::string& value : leafValues<std::string>(chunk))
            text += " '" + value + "'";
        break;
    case Caf::kTypeInt32:
        text += listValues<int, long long>(chunk, "%lli");
        break;
    case Caf::kTypeInt64:
        text += listValues<long long, long long>(chunk, "%lli");
        break;
    case Caf::kTypeFloat:
        text += floatingValues<float>(chunk);
        break;
    case Caf::kTypeDouble:
        text += floatingValues<double>(chunk);
        break;
    default:
        break;
    }
    return text;
}

/// The date as the C library's asctime text ("Thu Jan  1 00:00:00 1970\n"). Formatted here
/// with a bounded buffer because asctime itself overflows for years of five digits, which a
/// hostile date field can ask for. An instant localtime cannot convert prints as seconds.
std::string dateText(long long seconds)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t instant = static_cast<time_t>(seconds);
    struct tm parts;
    if (static_cast<long long>(instant) != seconds || !localtime_r(&instant, &parts) ||
        parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 || parts.tm_mon > 11)
        return std::to_string(seconds) + "\n";
    char text[96];
    std::snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", kDays[parts.tm_wday],
                  kMonths[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  1900LL + parts.tm_year);
    return text;
}

/// Field width of an index among `count` objects.
int objectIndexWidth(size_t count)
{
    if (count < 10)
        return 1;
    if (count < 100)
        return 2;
    if (count < 1000)
        return 3;
    if (count <= 9999)
        return 4;
    return 6;
}

/// Field width of an index among `count` attributes.
int attributeIndexWidth(long long count)
{
    if (count < 10)
        return 1;
    if (count < 100)
        return 2;
    return 4;
}

/// Summary of one object in the cache at sample `sample` (-1: static data only).
class ObjectSummary {
public:
    ObjectSummary(Caf::CafRoMemCache& cache, int sample, int object)
        : m_cache(cache), m_sample(sample), m_object(object)
    {
    }

    /// What kind of object it is, with its matrix or topology; empty for none of the kinds.
    std::string kindLine()
    {
        using namespace Caf;
        if (m_cache.objectHas(m_object, kIdMTRX))
            return matrixLine();
        if (m_cache.objectHas(m_object, kIdMESH)) {
            std::string line = animated(kIdMESH) ? "  MESH: animated (varying) " : "  MESH: ";
            line += "mesh topology, ";
            bool fromSample = false;
            if (const CafChunk* type =
                    m_cache.getObjectData(m_sample, m_object, kIdMSPT, &fromSample)) {
                const std::vector<int>& flags = leafValues<int>(type);
                const bool poly = !flags.empty() && flags[0] != 0;
                line += poly ? "MSPT: poly" : "MSPT: subd";
            }
            return line + vertexPart();
        }
        if (m_cache.objectHas(m_object, kIdELOC))
            return std::string("  ELOC: ") + (animated(kIdELOC) ? "animated locator" : "locator");
        if (m_cache.objectHas(m_object, kIdLXCS))
            return std::string("  LXCS: ") +
                   (animated(kIdLXCS) ? "animated lxCoordSystem" : "lxCoordSystem");
        if (m_cache.objectHas(m_object, kIdNRBC))
            return std::string("  NRBC: ") + (animated(kIdNRBC) ? "animated (varying) " : " ") +
                   "nurbs curve topology" + vertexPart();
        if (m_cache.objectHas(m_object, kIdNRBS))
            return std::string("  NRBS: ") + (animated(kIdNRBS) ? "animated (varying) " : " ") +
                   "nurbs surface topology" + vertexPart();
        return std::string();
    }

    /// Prints the attribute count and one line per attribute.
    void printAttributes()
    {
        const Caf::CafDOBJChunk& descriptor = *m_cache.meta.objects[m_object];
        if (!descriptor.datr)
            return;
        const Caf::CafDATRChunk& datr = *descriptor.datr;
        const long long total = static_cast<long long>(datr.aatr.names.size()) +
                                static_cast<long long>(datr.satr.names.size());
        if (total == 0)
            return;
        std::cout << "  number of attributes: " << total << std::endl;
        // Attribute indices are ints; a count beyond that cannot be addressed.
        const int count = total > INT_MAX ? INT_MAX : static_cast<int>(total);
        const int width = attributeIndexWidth(total);
        for (int a = 0; a < count; ++a) {
            const bool isAnimated = datr.isAnimated(a);
            const CafChunk* chunk = m_cache.getAttrData(m_sample, m_object, a);
            std::ostringstream line;
            line << "    attribute[" << std::setw(width) << a << "]"
                 << " NAME: '" << datr.getAttrName(a) << "'"
                 << " TYPE: '" << datr.getAttrType(a) << "'" << attributeDetail(chunk, isAnimated);
            std::cout << line.str() << std::endl;
        }
    }

private:
    bool animated(unsigned int id) { return m_cache.isObjectAnimated(m_object, id); }

    std::string matrixLine()
    {
        bool fromSample = false;
        const CafChunk* chunk =
            m_cache.getObjectData(m_sample, m_object, Caf::kIdMTRX, &fromSample);
        if (!chunk)
            return std::string();
        const CafHeader& header = chunk->header;
        std::string line = "  " + idText(header.id) + (fromSample ? ": animated " : ": static ");
        if (header.type != 0)
            line += typeName(header);
        line += compoundAndDimension(header);
        if (header.type == Caf::kTypeDouble)
            line += matrixValues<double>(chunk);
        else if (header.type == Caf::kTypeFloat)
            line += matrixValues<float>(chunk);
        if (fromSample)
            line += ", ...";
        return line;
    }

    /// " with N static vertices" (or animated) when the object has positions.
    std::string vertexPart()
    {
        bool fromSample = false;
        if (!m_cache.getObjectData(m_sample, m_object, Caf::kIdPOSI, &fromSample))
            return std::string();
        return " with " + std::to_string(m_cache.getNumVertices(m_sample, m_object)) +
               (fromSample ? " animated vertices" : " static vertices");
    }

    Caf::CafRoMemCache& m_cache;
    int m_sample;
    int m_object;
};

}  // namespace

int cafinfo(const char* path)
{
    using namespace Caf;
    Caf::CafRoMemCache cache;
    if (!cache.load(path, true)) {
        utils::reportError("cafinfo", __FILE__, __LINE__,
                           utils::pathText(path) + utils::kCouldNotOpen);
        return -1;
    }
    const CafMETAChunk& meta = cache.meta;

    // Every line is built with default formatting (six significant digits), whatever settings
    // the caller left on its standard output.
    std::ostringstream header;
    header << "CAF file version " << cache.dcaf.version << "\n";
    if (!meta.application.empty())
        header << "application: " << meta.application << "\n";
    if (!meta.sourceFile.empty())
        header << "source file: " << meta.sourceFile << "\n";
    if (meta.date != 0)
        header << "date stamp: " << dateText(meta.date);
    header << "number of time samples: " << meta.numSamples << "\n";
    int sample = -1;
    if (meta.numSamples != 0) {
        sample = cache.getSampleIndex(meta.firstTime);
        header << "first frame: " << meta.firstTime << "\n";
        header << "last frame: " << meta.lastTime << "\n";
        header << "sampling rate: ";
        if (meta.rate == 0.0f)
            header << "nonuniform";
        else if (meta.rate == 1.0f)
            header << "1 sample per frame";
        else
            header << meta.rate << " samples per frame";
        header << "\n";
    } else {
        header << "static file\n";
    }
    header << "space: ";
    if (meta.space == 1)
        header << "object";
    else if (meta.space == 0)
        header << "world";
    else
        header << "unknown (" << meta.space << ")";
    header << "\n";
    header << "\nnumber of objects: " << meta.objects.size() << "\n";
    std::cout << header.str() << std::flush;

    const size_t objectCount = meta.objects.size();
    const int width = objectIndexWidth(objectCount);
    for (size_t i = 0; i < objectCount && i <= static_cast<size_t>(INT_MAX); ++i) {
        const int object = static_cast<int>(i);
        std::ostringstream nameLine;
        nameLine << "object[" << std::setw(width) << object << "] name: " << meta.objects[i]->name;
        std::cout << nameLine.str() << std::endl;

        ObjectSummary summary(cache, sample, object);
        const std::string kind = summary.kindLine();
        if (!kind.empty())
            std::cout << kind << std::endl;
        summary.printAttributes();
    }
    return 0;
}
