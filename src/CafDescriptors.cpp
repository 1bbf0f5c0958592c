// Descriptor chunks (DCAF, META, DOBJ) and attribute chunks (DATR, SATR, AATR, ATRS).
#include <caf/CafDescriptors.h>

#include "internal_chunks.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>
#include <ostream>
#include <type_traits>

namespace Caf {

namespace {

// Fixed texts printed by this file; tests match them.
const char* const kIndexOutOfBoundsText = " DATR attribute index out of bounds";
// Printed to standard output by the DATR writer when the SATR name count differs from the ATRS
// value count; SATR and ATRS are then both left out, while AATR is still written.
const char* const kCountMismatchWarning =
    "WARNING: SATR and ATRS write skipped, counts do not match";
// Printed to standard error, followed by the attribute name, when a static attribute from another
// descriptor has no value chunk or one whose type is none of the five leaf types handled below.
const char* const kMergeUnknownTypeText = "mergeStaticAttributes NOT Merged, unknown type fof: ";

// Every fixed-size field chunk below is a header plus its payload.
using internal::kHeaderBytes;
using internal::makeHeader;

// Writes a leaf holding one fixed-size value at the current position.
template <typename T>
bool writeValue(CafFile& file, unsigned int id, const T& value)
{
    // Keeps the header length equal to the bytes taken from &value, so the payload read back has
    // exactly the size the header claims.
    static_assert(sizeof(T) == CafLeafTraits<T>::size, "fixed-size element expected");
    return file.writeChunk(makeHeader(id, CafLeafTraits<T>::type, sizeof(T)), &value, -1);
}

// Writes a leaf holding one string and its NUL at the current position.
bool writeString(CafFile& file, unsigned int id, const std::string& value)
{
    // The length counts the terminating NUL, which c_str() supplies, so "abc" gives a length of 4.
    const long long length = static_cast<long long>(value.size()) + 1;
    return file.writeChunk(makeHeader(id, kTypeCstr, length), value.c_str(), -1);
}

// Takes a fixed-size field from a child header when its type and length match, as a reader of
// a known child does: anything else is left for the generic path. The field changes only after
// the whole payload has arrived.
template <typename T>
bool readValue(const CafHeader& header, CafFile& file, bool& handled, T& field)
{
    // A mismatch returns false with handled untouched, so the caller must clear handled first; for
    // example a float field under a header of length 8 is not taken, because sizeof(float) is 4.
    if (header.type != CafLeafTraits<T>::type || header.length != static_cast<long long>(sizeof(T)))
        return false;
    handled = true;
    T value;
    if (!file.readData(header, &value))
        return false;
    field = value;
    return true;
}

// Only the type is checked, so a string of any length is accepted; as with readValue, the field
// keeps its old text if the read fails.
bool readString(const CafHeader& header, CafFile& file, bool& handled, std::string& field)
{
    if (header.type != kTypeCstr)
        return false;
    handled = true;
    std::string value;
    if (!file.readData(header, value))
        return false;
    // Swapping moves the new text in without copying it once the read has succeeded.
    field.swap(value);
    return true;
}

// Writes the asctime form of a date stamp. asctime's fixed buffer only holds four-digit years,
// and a file can claim any number of seconds, so other dates are printed as plain seconds.
void printDate(std::ostream& os, long long date)
{
    // Checked before the cast because std::time_t may be narrower than long long, and an
    // out-of-range value would not survive the conversion.
    if (date >= std::numeric_limits<std::time_t>::min() &&
        date <= std::numeric_limits<std::time_t>::max()) {
        const std::time_t seconds = static_cast<std::time_t>(date);
        std::tm local{};
        // tm_year counts years from 1900, so the bounds -1900 to 8099 admit calendar years 0
        // through 9999; a failed localtime_r also falls through to the plain form.
        if (localtime_r(&seconds, &local) && local.tm_year >= -1900 &&
            local.tm_year <= 9999 - 1900) {
            // 64 bytes is well above the 26 bytes that the asctime form takes, newline and NUL
            // included.
            char text[64];
            if (asctime_r(&local, text)) {
                os << text;
                return;
            }
        }
    }
    // The newline matches the one that asctime text ends with, so both forms end their output the
    // same way.
    os << date << '\n';
}

// Sums size plus one NUL for the first count strings, stopping early at the end of the list; for
// {"ab", "c"} and a count of 3 this gives 3 + 2 = 5.
long long stringListLength(const std::vector<std::string>& list, size_t count)
{
    long long length = 0;
    for (size_t i = 0; i < count && i < list.size(); ++i)
        length += static_cast<long long>(list[i].size()) + 1;
    return length;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SATR / AATR
// ---------------------------------------------------------------------------------------------

CafAttrListChunk::CafAttrListChunk(unsigned int id) : CafGroupChunk(id) {}
CafAttrListChunk::~CafAttrListChunk() = default;

// Empties both string lists and any generic children, leaving a list that getLength reports as 0.
void CafAttrListChunk::reset()
{
    names.clear();
    types.clear();
    removeAllChildren();
}

// Counts the NAME and TYPE headers plus the first names.size() entries of each list, matching
// writeChildren, which trims or pads types to that size; for names {"a","bb"} and types {"t"} the
// result is 2*kHeaderBytes + 5 + 2 + 1.
long long CafAttrListChunk::getLength() const
{
    if (names.empty())
        return 0;
    // Writing pads missing types with empty strings, one NUL byte each.
    const size_t count = names.size();
    const size_t presentTypes = std::min(count, types.size());
    return 2 * kHeaderBytes + stringListLength(names, count) + stringListLength(types, count) +
           static_cast<long long>(count - presentTypes);
}

// Only C-string children named NAME or TYPE are claimed, and each is read whole into its vector;
// any other child returns false with handled false, so the generic group path deals with it.
bool CafAttrListChunk::readChild(const CafHeader& childHeader, CafFile& file, bool& handled)
{
    handled = false;
    if (childHeader.type != kTypeCstr)
        return false;
    if (childHeader.id == kIdNAME) {
        handled = true;
        return file.readData(childHeader, names);
    }
    if (childHeader.id == kIdTYPE) {
        handled = true;
        return file.readData(childHeader, types);
    }
    return false;
}

// Before writing, types is trimmed or padded with empty strings to the size of names, so entry k
// of types stays paired with name k; this alters the stored list even though the method is const.
bool CafAttrListChunk::writeChildren(CafFile& file) const
{
    if (!names.empty() && !file.writeChunk(kIdNAME, names, -1))
        return false;
    if (types.empty())
        return true;
    types.resize(names.size());
    return file.writeChunk(kIdTYPE, types, -1);
}

// Prints each list on one line with a space after every entry, and skips a list that is empty.
std::ostream& CafAttrListChunk::printChildren(std::ostream& os, int indent) const
{
    if (!names.empty()) {
        printIndent(os, indent) << "names = ";
        for (const std::string& name : names)
            os << name << " ";
        os << std::endl;
    }
    if (!types.empty()) {
        printIndent(os, indent) << "types = ";
        for (const std::string& type : types)
            os << type << " ";
        os << std::endl;
    }
    return os;
}

// Erases the half-open range [first, last) from each list, clipped to that list's own size because
// types may be shorter; with 5 names, 3 types and remove(2, 4), names loses entries 2 and 3 while
// types loses only entry 2.
void CafAttrListChunk::remove(unsigned long first, unsigned long last)
{
    auto eraseRange = [first, last](std::vector<std::string>& list) {
        const size_t begin = std::min<size_t>(first, list.size());
        const size_t end = std::min<size_t>(last, list.size());
        if (begin < end)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(begin),
                       list.begin() + static_cast<std::ptrdiff_t>(end));
    };
    eraseRange(names);
    eraseRange(types);
}

CafSATRChunk::CafSATRChunk() : CafAttrListChunk(kIdSATR) {}
CafSATRChunk::~CafSATRChunk() = default;

CafAATRChunk::CafAATRChunk() : CafAttrListChunk(kIdAATR) {}
CafAATRChunk::~CafAATRChunk() = default;

CafATRSChunk::CafATRSChunk() : CafGroupChunk(kIdATRS) {}
CafATRSChunk::~CafATRSChunk() = default;

// ---------------------------------------------------------------------------------------------
// DATR
// ---------------------------------------------------------------------------------------------

CafDATRChunk::CafDATRChunk() : CafGroupChunk(kIdDATR) {}
CafDATRChunk::~CafDATRChunk() = default;

// Resets the three member lists as well as any generic children, so a reused descriptor starts
// with no attributes.
void CafDATRChunk::reset()
{
    satr.reset();
    aatr.reset();
    atrs.reset();
    removeAllChildren();
}

// The static part, consisting of SATR and ATRS with a header each, counts only when SATR has
// names; the animated part adds the AATR header only when AATR is non-empty, and a descriptor with
// neither part has length 0.
long long CafDATRChunk::getLength() const
{
    const long long s = satr.getLength();
    const long long a = aatr.getLength();
    const long long animatedPart = a != 0 ? a + kHeaderBytes : 0;
    if (s == 0)
        return animatedPart;
    return s + 2 * kHeaderBytes + atrs.getLength() + animatedPart;
}

// Only group-typed SATR, AATR and ATRS children are claimed, and each is read into its fixed
// member; other children go to the generic path.
bool CafDATRChunk::readChild(const CafHeader& childHeader, CafFile& file, bool& handled)
{
    handled = false;
    if (childHeader.type != kTypeGroup)
        return false;
    CafGroupChunk* member = nullptr;
    if (childHeader.id == kIdSATR)
        member = &satr;
    else if (childHeader.id == kIdAATR)
        member = &aatr;
    else if (childHeader.id == kIdATRS)
        member = &atrs;
    if (!member)
        return false;
    handled = true;
    // A second group of the same id replaces the first instead of mixing with it.
    member->reset();
    return member->read(childHeader, file);
}

// Writes SATR, then ATRS, then AATR; ATRS is written only together with SATR, and only when the
// counts of names and values agree.
bool CafDATRChunk::writeChildren(CafFile& file) const
{
    if (satr.names.size() != atrs.children.size()) {
        std::cout << kCountMismatchWarning << std::endl;
    } else if (!satr.names.empty()) {
        if (!satr.write(file))
            return false;
        if (!atrs.children.empty() && !atrs.write(file))
            return false;
    }
    if (!aatr.names.empty())
        return aatr.write(file);
    return true;
}

// Each member prints only when it holds entries, in the order SATR, AATR, ATRS.
std::ostream& CafDATRChunk::printChildren(std::ostream& os, int indent) const
{
    if (!satr.names.empty())
        satr.print(os, indent);
    if (!aatr.names.empty())
        aatr.print(os, indent);
    if (!atrs.children.empty())
        atrs.print(os, indent);
    return os;
}

// Attribute indices run over one combined range: animated attributes come first, at 0 to
// aatr.names.size()-1, and static ones follow. An index outside that range prints the file and the
// caller's line and then throws the bool false, so every index method below can throw it.
void CafDATRChunk::checkIndex(int index, int line) const
{
    const long long count =
        static_cast<long long>(aatr.names.size()) + static_cast<long long>(satr.names.size());
    if (index >= 0 && index < count)
        return;
    std::cout << __FILE__ << ":" << line << kIndexOutOfBoundsText << std::endl;
    throw false;
}

// One place for the check so that every index operation reports the same line.
#define CAF_CHECK_ATTR_INDEX(index) checkIndex((index), __LINE__)

// Adding an animated attribute shifts every static attribute's combined index up by one. Either
// way the returned value is the new attribute's combined index: an animated one ends the animated
// range, and a static one ends the whole range. The return is -1 for a group type or any type
// outside the five handled.
int CafDATRChunk::addAttr(const bool& animated, const std::string& name, const std::string& type,
                          unsigned char dataType, unsigned char compound, unsigned char dimension)
{
    if (dataType == kTypeGroup)
        return -1;
    if (animated) {
        // Keep entry k of types beside entry k of names even if a caller left them uneven.
        aatr.types.resize(aatr.names.size());
        aatr.names.push_back(name);
        aatr.types.push_back(type);
        return static_cast<int>(aatr.names.size()) - 1;
    }
    switch (dataType) {
    case kTypeCstr:
        // Each case gives the new attribute an empty value leaf of the matching element type.
        addStaticAttribute<std::string>(name, {}, type, compound, dimension);
        break;
    case kTypeInt32:
        addStaticAttribute<int>(name, {}, type, compound, dimension);
        break;
    case kTypeFloat:
        addStaticAttribute<float>(name, {}, type, compound, dimension);
        break;
    case kTypeInt64:
        addStaticAttribute<long long>(name, {}, type, compound, dimension);
        break;
    case kTypeDouble:
        addStaticAttribute<double>(name, {}, type, compound, dimension);
        break;
    default:
        return -1;
    }
    return static_cast<int>(aatr.names.size() + satr.names.size()) - 1;
}

// Appends the name, the type and the value leaf together, so position k in SATR and position k in
// ATRS name the same attribute. The returned pointer stays owned by atrs and is valid only while
// the leaf remains there.
template <typename T>
CafLeafChunk<T>* CafDATRChunk::addStaticAttribute(const std::string& name,
                                                  const std::vector<T>& values,
                                                  const std::string& type, unsigned char compound,
                                                  unsigned char dimension)
{
    auto leaf = std::make_unique<CafLeafChunk<T>>(kIdATTR, compound, dimension, values);
    CafLeafChunk<T>* result = leaf.get();
    satr.types.resize(satr.names.size());
    satr.names.push_back(name);
    satr.types.push_back(type);
    atrs.children.push_back(std::move(leaf));
    return result;
}

// The five explicit instantiations are the only element types for which code using the exported
// API can call this template.
template CAF_API CafLeafChunk<float>*
CafDATRChunk::addStaticAttribute<float>(const std::string&, const std::vector<float>&,
                                        const std::string&, unsigned char, unsigned char);
template CAF_API CafLeafChunk<double>*
CafDATRChunk::addStaticAttribute<double>(const std::string&, const std::vector<double>&,
                                         const std::string&, unsigned char, unsigned char);
template CAF_API CafLeafChunk<int>*
CafDATRChunk::addStaticAttribute<int>(const std::string&, const std::vector<int>&,
                                      const std::string&, unsigned char, unsigned char);
template CAF_API CafLeafChunk<long long>*
CafDATRChunk::addStaticAttribute<long long>(const std::string&, const std::vector<long long>&,
                                            const std::string&, unsigned char, unsigned char);
template CAF_API CafLeafChunk<std::string>*
CafDATRChunk::addStaticAttribute<std::string>(const std::string&, const std::vector<std::string>&,
                                              const std::string&, unsigned char, unsigned char);

// Searches animated names first and then static names, returning the combined index of the first
// match, so a duplicated name always resolves to its earliest entry; -1 means the name was not
// found.
int CafDATRChunk::findAttr(const std::string& name) const
{
    const size_t animatedCount = aatr.names.size();
    for (size_t i = 0; i < animatedCount; ++i)
        if (aatr.names[i] == name)
            return static_cast<int>(i);
    for (size_t j = 0; j < satr.names.size(); ++j)
        if (satr.names[j] == name)
            return static_cast<int>(animatedCount + j);
    return -1;
}

namespace {

// An attribute index, already checked, as a list and a position in it.
struct AttrSlot {
    bool animated;
    size_t position;
};

// Expects an index already passed through checkIndex; for example, with 2 animated attributes,
// index 3 becomes static position 1.
AttrSlot slotOf(const CafDATRChunk& datr, int index)
{
    const size_t i = static_cast<size_t>(index);
    const size_t animatedCount = datr.aatr.names.size();
    if (i < animatedCount)
        return {true, i};
    return {false, i - animatedCount};
}

// The SATR or AATR list an attribute lives in, const when the descriptor is.
template <typename Datr>
auto& listOf(Datr& datr, const AttrSlot& slot)
{
    using List =
        std::conditional_t<std::is_const<Datr>::value, const CafAttrListChunk, CafAttrListChunk>;
    // Both branches are cast to the same reference type, so the conditional yields an lvalue of
    // the member itself rather than a copy.
    return slot.animated ? static_cast<List&>(datr.aatr) : static_cast<List&>(datr.satr);
}

const std::string& emptyString()
{
    // A function-local static, so the reference handed out by getAttrType stays valid after that
    // call returns.
    static const std::string empty;
    return empty;
}

}  // namespace

// The returned reference points into the list and becomes invalid once that list grows or shrinks.
const std::string& CafDATRChunk::getAttrName(int index) const
{
    CAF_CHECK_ATTR_INDEX(index);
    const AttrSlot slot = slotOf(*this, index);
    return listOf(*this, slot).names[slot.position];
}

const std::string& CafDATRChunk::getAttrType(int index) const
{
    CAF_CHECK_ATTR_INDEX(index);
    const AttrSlot slot = slotOf(*this, index);
    const std::vector<std::string>& types = listOf(*this, slot).types;
    // A list read from a file may hold fewer types than names.
    return slot.position < types.size() ? types[slot.position] : emptyString();
}

// Always returns true; a bad index throws from the check instead of returning false.
bool CafDATRChunk::setAttrName(int index, const std::string& name)
{
    CAF_CHECK_ATTR_INDEX(index);
    const AttrSlot slot = slotOf(*this, index);
    listOf(*this, slot).names[slot.position] = name;
    return true;
}

// Grows a short types list with empty strings up to the slot, so setting the type of static
// position 4 when only 2 types are stored adds two empty entries first.
bool CafDATRChunk::setAttrType(int index, const std::string& type)
{
    CAF_CHECK_ATTR_INDEX(index);
    const AttrSlot slot = slotOf(*this, index);
    std::vector<std::string>& types = listOf(*this, slot).types;
    if (types.size() <= slot.position)
        types.resize(slot.position + 1);
    types[slot.position] = type;
    return true;
}

// Animated exactly when the combined index falls below the number of AATR names.
bool CafDATRChunk::isAnimated(int index) const
{
    CAF_CHECK_ATTR_INDEX(index);
    return slotOf(*this, index).animated;
}

// Returns a non-owning pointer into ATRS, or null for animated attributes and for static names
// that have no stored value.
CafChunk* CafDATRChunk::getStaticData(int index) const
{
    CAF_CHECK_ATTR_INDEX(index);
    const AttrSlot slot = slotOf(*this, index);
    // A descriptor read from a file may hold fewer values than static names.
    if (slot.animated || slot.position >= atrs.children.size())
        return nullptr;
    return atrs.children[slot.position].get();
}

// Because animated attributes come first, their combined index is also their position in the
// animated data, so the index is returned unchanged.
int CafDATRChunk::getAnimatedDataIndex(int index) const
{
    CAF_CHECK_ATTR_INDEX(index);
    return slotOf(*this, index).animated ? index : -1;
}

// Removes count consecutive static attributes starting at index and the matching values. With 3
// static names, index pointing at static position 1 and a count of 2, positions 1 and 2 go; a
// count of 3 would pass the end and return false. A count of 0 removes nothing and returns true.
bool CafDATRChunk::removeStaticAttrs(int index, int count)
{
    CAF_CHECK_ATTR_INDEX(index);
    const AttrSlot slot = slotOf(*this, index);
    if (slot.animated || count < 0)
        return false;
    const size_t first = slot.position;
    const size_t last = first + static_cast<size_t>(count);
    if (last > satr.names.size())
        return false;
    satr.remove(first, last);
    // The values follow the names; clip to the values present in case a file gave fewer.
    std::vector<std::unique_ptr<CafChunk>>& values = atrs.children;
    const size_t begin = std::min(first, values.size());
    const size_t end = std::min(last, values.size());
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(begin),
                 values.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
}

// Returns the starting index on success, or -1 for a static start, a negative count, or a range
// running past the last animated name. Static indices shift down by count afterwards.
int CafDATRChunk::removeAnimatedAttrs(int index, int count)
{
    CAF_CHECK_ATTR_INDEX(index);
    const AttrSlot slot = slotOf(*this, index);
    // A range past the last animated attribute is refused: the caller would otherwise drop
    // more animated data from the samples than there were names.
    if (!slot.animated || count < 0 ||
        static_cast<size_t>(count) > aatr.names.size() - slot.position)
        return -1;
    aatr.remove(slot.position, slot.position + static_cast<size_t>(count));
    return index;
}

#undef CAF_CHECK_ATTR_INDEX

namespace {

// Copies the value through addStaticAttribute, keeping its compound and dimension. A leaf whose
// dynamic type does not match T returns false, and the caller then reports it.
template <typename T>
bool mergeLeaf(CafDATRChunk& target, const CafChunk* value, const std::string& name,
               const std::string& type)
{
    const auto* leaf = dynamic_cast<const CafLeafChunk<T>*>(value);
    if (!leaf)
        return false;
    target.addStaticAttribute<T>(name, leaf->getData(), type, leaf->getCompound(),
                                 leaf->getDimension());
    return true;
}

}  // namespace

// Copies the other descriptor's static attributes into this one. A name is skipped only when it
// was present here before the merge began, so a name repeated within other is added again. The
// return value is other's total attribute count, animated ones included, whatever number was
// actually merged; null or empty input returns 0.
int CafDATRChunk::mergeStaticAttributes(const CafDATRChunk* other)
{
    if (!other)
        return 0;
    const size_t animatedBefore = aatr.names.size();
    const size_t staticBefore = satr.names.size();
    const size_t otherCount = other->aatr.names.size() + other->satr.names.size();
    if (otherCount < 1)
        return 0;
    auto knownBefore = [&](const std::string& name) {
        for (size_t i = 0; i < animatedBefore; ++i)
            if (aatr.names[i] == name)
                return true;
        for (size_t j = 0; j < staticBefore; ++j)
            if (satr.names[j] == name)
                return true;
        return false;
    };
    const size_t otherAnimated = other->aatr.names.size();
    // The loop starts after other's animated range, so i walks over its static attributes only,
    // using combined indices.
    for (size_t i = otherAnimated; i < otherCount; ++i) {
        const int index = static_cast<int>(i);
        const std::string name = other->getAttrName(index);
        if (knownBefore(name))
            continue;
        const std::string type = other->getAttrType(index);
        const CafChunk* value = other->getStaticData(index);
        bool merged = false;
        // A missing value maps to kTypeUndef and lands in the default case, so the name is
        // reported rather than added.
        switch (value ? value->header.type : kTypeUndef) {
        case kTypeCstr:
            merged = mergeLeaf<std::string>(*this, value, name, type);
            break;
        case kTypeInt32:
            merged = mergeLeaf<int>(*this, value, name, type);
            break;
        case kTypeFloat:
            merged = mergeLeaf<float>(*this, value, name, type);
            break;
        case kTypeInt64:
            merged = mergeLeaf<long long>(*this, value, name, type);
            break;
        case kTypeDouble:
            merged = mergeLeaf<double>(*this, value, name, type);
            break;
        default:
            break;
        }
        if (!merged)
            std::cerr << kMergeUnknownTypeText << name << std::endl;
    }
    return static_cast<int>(otherCount);
}

// ---------------------------------------------------------------------------------------------
// DCAF
// ---------------------------------------------------------------------------------------------

CafDCAFChunk::CafDCAFChunk() : CafChunk(kIdDCAF, kTypeInt64)
{
    // The header length is fixed at the 8 bytes of the version field.
    header.length = sizeof(version);
}

CafDCAFChunk::~CafDCAFChunk() = default;

void CafDCAFChunk::reset()
{
    // Only the version is reset; the header keeps its id, type and length.
    version = 2;
}

// Accepts only an exact match of id, type and 8-byte length. The header is copied before the
// payload is read, so a failed read leaves the new header but the old version.
bool CafDCAFChunk::read(const CafHeader& fileHeader, CafFile& file)
{
    if (fileHeader.id != header.id || fileHeader.type != header.type ||
        fileHeader.length != static_cast<long long>(sizeof(version)))
        return false;
    header = fileHeader;
    long long value = 0;
    if (!file.readData(fileHeader, &value))
        return false;
    version = value;
    return true;
}

// The output header forces reserved to 0 and the length to 8, whatever the stored header holds.
bool CafDCAFChunk::write(CafFile& file) const
{
    CafHeader out = header;
    out.reserved = 0;
    out.length = sizeof(version);
    return file.writeChunk(out, &version, -1);
}

std::ostream& CafDCAFChunk::print(std::ostream& os, int indent) const
{
    return CafChunk::print(os, indent) << "version = " << version;
}

// ---------------------------------------------------------------------------------------------
// DOBJ
// ---------------------------------------------------------------------------------------------

CafDOBJChunk::CafDOBJChunk(const char* objectName)
    : CafGroupChunk(kIdDOBJ), name(objectName ? objectName : "")
{
}

CafDOBJChunk::~CafDOBJChunk() = default;

void CafDOBJChunk::reset()
{
    name.clear();
    removeAllChildren();
}

// For the name "ab" the own part is 2 + kHeaderBytes + 1, to which the DATR header and its length
// are added when a descriptor is attached.
long long CafDOBJChunk::getLength() const
{
    // The NAME header and its NUL count even when the name is empty and left unwritten.
    long long length = static_cast<long long>(name.size()) + kHeaderBytes + 1;
    if (datr)
        length += kHeaderBytes + datr->getLength();
    return length + CafGroupChunk::getLength();
}

// Drops the owned descriptor as well as the generic children, so getLength and writeChildren no
// longer count or write it.
void CafDOBJChunk::removeAllChildren()
{
    datr.reset();
    CafGroupChunk::removeAllChildren();
}

// A NAME child that is not a C-string is left to the generic path. A DATR group is read into a
// fresh descriptor, which replaces the current one only after the read succeeds.
bool CafDOBJChunk::readChild(const CafHeader& childHeader, CafFile& file, bool& handled)
{
    handled = false;
    if (childHeader.id == kIdNAME)
        return readString(childHeader, file, handled, name);
    if (childHeader.id != kIdDATR || childHeader.type != kTypeGroup)
        return false;
    handled = true;
    auto descriptor = std::make_unique<CafDATRChunk>();
    if (!descriptor->read(childHeader, file))
        return false;
    datr = std::move(descriptor);
    return true;
}

// Writes NAME and then DATR, and skips an empty name.
bool CafDOBJChunk::writeChildren(CafFile& file) const
{
    if (!name.empty() && !writeString(file, kIdNAME, name))
        return false;
    return !datr || datr->write(file);
}

// Prints the name, when it is non-empty, and the attached descriptor at the same indent.
std::ostream& CafDOBJChunk::printChildren(std::ostream& os, int indent) const
{
    if (!name.empty())
        printIndent(os, indent) << "name = " << name << std::endl;
    if (datr)
        datr->print(os, indent);
    return os;
}

// ---------------------------------------------------------------------------------------------
// META
// ---------------------------------------------------------------------------------------------

CafMETAChunk::CafMETAChunk()
    : CafGroupChunk(kIdMETA), firstTime(std::numeric_limits<float>::infinity()),
      lastTime(-std::numeric_limits<float>::infinity())
{
}

CafMETAChunk::~CafMETAChunk() = default;

// Restores the same time bounds as the constructor, so an empty META reports firstTime as infinity
// and lastTime as minus infinity; rate goes back to 1 and space to 1.
void CafMETAChunk::reset()
{
    numSamples = 0;
    firstTime = std::numeric_limits<float>::infinity();
    lastTime = -std::numeric_limits<float>::infinity();
    rate = 1.0f;
    space = 1;
    application.clear();
    sourceFile.clear();
    date = 0;
    removeAllChildren();
}

long long CafMETAChunk::getLength() const
{
    // Headers and payloads of every field chunk, WAPP, SFIL and DATE included whether or not
    // they are written: 16 + 16 for the two string headers and 24 each for DATE, NSAM, SPAC and
    // NOBJ; with samples, 20 each for FTIM, LTIM and RATE; 2 for the two strings' NULs. Files
    // are appended to in place only when their stored META length equals this figure.
    constexpr long long kFieldBytes =
        2 * kHeaderBytes + 4 * (kHeaderBytes + CafLeafTraits<long long>::size);
    constexpr long long kTimeFieldBytes = 3 * (kHeaderBytes + CafLeafTraits<float>::size);
    long long length = 2 + static_cast<long long>(application.size()) +
                       static_cast<long long>(sourceFile.size()) + kFieldBytes;
    if (numSamples != 0)
        length += kTimeFieldBytes;
    // Each DOBJ adds its own header on top of its length.
    for (const auto& object : objects)
        length += kHeaderBytes + object->getLength();
    return length;
}

void CafMETAChunk::removeAllChildren()
{
    objects.clear();
    CafGroupChunk::removeAllChildren();
}

// Each fixed-size field is taken only when its type and size match the field; otherwise it goes to
// the generic path, as with strings of the wrong type.
bool CafMETAChunk::readChild(const CafHeader& childHeader, CafFile& file, bool& handled)
{
    handled = false;
    switch (childHeader.id) {
    case kIdSPAC:
        return readValue(childHeader, file, handled, space);
    case kIdDATE:
        return readValue(childHeader, file, handled, date);
    case kIdRATE:
        return readValue(childHeader, file, handled, rate);
    case kIdNSAM:
        return readValue(childHeader, file, handled, numSamples);
    case kIdFTIM:
        return readValue(childHeader, file, handled, firstTime);
    case kIdLTIM:
        return readValue(childHeader, file, handled, lastTime);
    case kIdNOBJ: {
        // The object count is recomputed from the DOBJ groups; the stored one is not trusted.
        long long ignored = 0;
        return readValue(childHeader, file, handled, ignored);
    }
    case kIdWAPP:
        return readString(childHeader, file, handled, application);
    case kIdSFIL:
        return readString(childHeader, file, handled, sourceFile);
    case kIdDOBJ: {
        if (childHeader.type != kTypeGroup)
            return false;
        handled = true;
        // Objects are appended in file order, and one that fails to read is dropped without
        // replacing any object already read.
        auto object = std::make_unique<CafDOBJChunk>("");
        if (!object->read(childHeader, file))
            return false;
        objects.push_back(std::move(object));
        return true;
    }
    default:
        return false;
    }
}

// Fields are written in this order: WAPP, SFIL, DATE, NSAM, the time fields, SPAC, NOBJ and then
// every DOBJ. WAPP, SFIL and DATE are left out when empty or zero, and NOBJ always equals the
// number of objects held.
bool CafMETAChunk::writeChildren(CafFile& file) const
{
    if (!application.empty() && !writeString(file, kIdWAPP, application))
        return false;
    if (!sourceFile.empty() && !writeString(file, kIdSFIL, sourceFile))
        return false;
    if (date != 0 && !writeValue(file, kIdDATE, date))
        return false;
    if (!writeValue(file, kIdNSAM, numSamples))
        return false;
    // FTIM, LTIM and RATE are written only when numSamples is positive, and all three stop at the
    // first failed write.
    if (numSamples > 0 && !(writeValue(file, kIdFTIM, firstTime) &&
                            writeValue(file, kIdLTIM, lastTime) && writeValue(file, kIdRATE, rate)))
        return false;
    if (!writeValue(file, kIdSPAC, space))
        return false;
    const long long objectCount = static_cast<long long>(objects.size());
    if (!writeValue(file, kIdNOBJ, objectCount))
        return false;
    for (const auto& object : objects)
        if (!object->write(file))
            return false;
    return true;
}

// The object count printed comes from the objects held, not from any NOBJ value read.
std::ostream& CafMETAChunk::printChildren(std::ostream& os, int indent) const
{
    if (!application.empty())
        printIndent(os, indent) << "application = " << application << std::endl;
    if (!sourceFile.empty())
        printIndent(os, indent) << "sourceFile = " << sourceFile << std::endl;
    if (date != 0) {
        printIndent(os, indent) << "date stamp = ";
        printDate(os, date);
        os << std::endl;
    }
    printIndent(os, indent) << "numObjects = " << objects.size() << std::endl;
    printIndent(os, indent) << "numSamples = " << numSamples << std::endl;
    printIndent(os, indent) << "firstTime = frame " << firstTime << std::endl;
    printIndent(os, indent) << "lastTime = " << lastTime << std::endl;
    printIndent(os, indent) << "rate = ";
    // A rate of 0 prints as nonuniform; any other value prints as samples per frame.
    if (rate != 0.0f)
        os << rate << " samples per frame";
    else
        os << "nonuniform";
    os << std::endl;
    printIndent(os, indent) << "space = ";
    // A space of 1 prints as object and 0 as world; any other code prints as its number.
    if (space == 1)
        os << "object";
    else if (space == 0)
        os << "world";
    else
        os << space;
    os << std::endl;
    for (const auto& object : objects)
        object->print(os, indent);
    return os;
}

// The new object is owned by META; the returned pointer stays valid until reset or
// removeAllChildren clears the objects.
CafDOBJChunk* CafMETAChunk::addDOBJ(const char* objectName)
{
    objects.push_back(std::make_unique<CafDOBJChunk>(objectName));
    return objects.back().get();
}

}  // namespace Caf
