#pragma once

// The view kinds the factory chooses from: which marker chunk selects which view, in the order
// the markers are tested. Anything that must agree with the factory (a validator, a listing)
// reads this table instead of keeping its own copy.
#include <caf/CafHelperObj.h>

namespace Caf {
namespace internal {

struct ViewKind {
    /// The chunk id whose presence selects this view.
    unsigned int marker;
    /// A new view of the object, owned by the caller.
    CafHelperObj* (*build)(CafRoMemCache* cache, int objectIndex);
};

inline constexpr int kViewKindCount = 7;
/// Tested first to last; the first marker an object carries picks its view, and an object
/// without any gets a plain CafHelperObj.
extern const ViewKind kViewKinds[kViewKindCount];

}  // namespace internal
}  // namespace Caf
