#pragma once

// Private pieces shared by the command-style utilities (cafinfo, caf2txt, cafdiff): the error
// line they print and the sequential chunk walk behind the text dump and the comparison.
#include <caf/CafChunks.h>

#include <iostream>
#include <ostream>
#include <string>

namespace Caf {
namespace utils {

// Fixed message texts, kept in one place so the tests match exactly what is printed. Texts that
// start with ": " follow the path of the file they are about.
inline constexpr const char* kNotCafFile = ": is not a valid CAF file";
inline constexpr const char* kCouldNotOpen = ": could not open file";
inline constexpr const char* kErrorReadingLeaf = ": error reading leaf chunk";
inline constexpr const char* kErrorReadingGroup = ": error reading group chunk";
inline constexpr const char* kErrorClosing = ": error closing file";
inline constexpr const char* kUnrecognizedChunk = "Unrecognized chunk type";
inline constexpr const char* kObjectCountMismatch = "Number of SOBJ not match number of DOBJ";
// The comparison writes its dumps to temporary files and runs diff itself; these report the
// ways that can fail.
inline constexpr const char* kCouldNotCreateTemp = ": could not create temporary file";
inline constexpr const char* kErrorWritingTemp = ": error writing temporary file";
inline constexpr const char* kCouldNotRunDiff = "could not run diff";

/// Prints one error line on standard error: "<utility> at <source>:<line> Error <message>".
inline void reportError(const char* utility, const char* source, int line,
                        const std::string& message)
{
    std::cerr << utility << " at " << source << ":" << line << " Error " << message << std::endl;
}

/// A path for messages; a null path prints as nothing instead of crashing the stream.
inline std::string pathText(const char* path)
{
    return path ? std::string(path) : std::string();
}

/// How each chunk becomes a line.
enum class DumpForm {
    /// Indented by nesting depth, group headers followed by " : " and the running numbers of
    /// samples and objects; every chunk printed in full.
    Indented,
    /// No indentation, bare group headers, and DATE stamps left out ("DATE skipped") so that two
    /// dumps of the same data written at different times are equal.
    Flat,
};

/// Running numbers of an indented dump. `objects` restarts at every SAMP, so after the walk it
/// is the number of SOBJ groups in the last sample (or of DOBJ groups in a file without samples).
struct DumpCounters {
    int samples = 0;
    int objects = 0;
    int descriptors = 0;
};

enum class DumpResult {
    Done,  ///< every header up to the end of the data was dumped
    UnrecognizedChunk,  ///< no chunk class for a leaf
    LeafReadError,  ///< a leaf's payload could not be read (or does not fit the file)
    GroupReadError,  ///< a group runs past its parent or the file, or a header past a group
};

/// Writes one line per chunk of `file`, from its current position until no further header can
/// be read (a header that straddles its group's end is damage, not the end). Leaves are created, read, printed and destroyed one at a time, so memory stays
/// bounded by the largest single leaf, which must fit the file before anything is allocated.
DumpResult dumpChunks(CafFile& file, std::ostream& out, DumpForm form, DumpCounters& counters);

}  // namespace utils
}  // namespace Caf
