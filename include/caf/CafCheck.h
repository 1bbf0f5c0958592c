#pragma once

// A complete check of one CAF file, for pipelines that verify every cache before it is used.
//
// The check walks the file once from its first byte to its last with its own reader, trusting
// nothing the file claims until it has been measured against what is really there: every chunk
// header against its group and the file, the metadata, the object descriptors and their
// attribute descriptors, the sample streams with their time and jump tables, every sample's
// object table and every object group. Each byte is read at most once and no more than one
// sample's tables are held in memory at a time. When that walk finds nothing wrong, the
// library's own loader opens the file and the view factory builds a view for every object, so
// a file that passes can be used.
#include <caf/CafExport.h>

#include <functional>
#include <string>
#include <vector>

namespace Caf {

/// One thing wrong with a file.
struct CafCheckProblem {
    /// File offset of the header of the chunk where the problem lies; -1 when it concerns the
    /// file as a whole (a count that disagrees with what the file holds, the loader's verdict).
    long long offset = -1;
    /// What is wrong, in plain words. May quote bytes from the file as they are.
    std::string message;
};

/// How a check ended.
enum class CafCheckStatus {
    Ok = 0,  ///< nothing wrong
    Damaged = 1,  ///< the file could be read and has problems
    Unreadable = 2,  ///< the file could not be opened or read
};

/// Everything a check found.
struct CafCheckResult {
    CafCheckStatus status = CafCheckStatus::Ok;
    /// The problems in file order, at most kCafCheckMaxProblems of them.
    std::vector<CafCheckProblem> problems;
    /// All problems found, including those beyond the kept ones.
    long long problemCount = 0;
    /// For an unreadable file: why (the system's error text).
    std::string readError;
    /// The file's size in bytes, -1 when it could not be learnt.
    long long fileSize = -1;
};

/// A damaged file can hold one problem per sample and object; the first ones tell the story.
inline constexpr long long kCafCheckMaxProblems = 1000;

/// Called now and then during a check with the bytes checked so far and the file's size.
using CafCheckProgress = std::function<void(long long bytesDone, long long fileSize)>;

/// Checks the file at `path` completely (see above). Never throws for anything the file holds;
/// a null or empty path gives an unreadable result. `progress` may be empty.
CAF_API CafCheckResult checkCafFile(const char* path,
                                    const CafCheckProgress& progress = CafCheckProgress());

}  // namespace Caf
