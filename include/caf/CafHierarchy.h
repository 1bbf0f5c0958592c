#pragma once

// The objects of a loaded cache arranged as a tree that follows their "|"-separated full names.
#include <caf/CafExport.h>

#include <string>
#include <vector>

namespace Caf {

class CafRoMemCache;
class CafHelperObj;

/// One path component. A node at the end of an object's path carries the object's index and a
/// view of it; a node that only stands for a path prefix has index -1 and no view. A node owns
/// its children and its view; it cannot be copied.
class CAF_API CafHierarchyNode {
public:
    /// An unnamed node without parent, object or view.
    CafHierarchyNode();
    /// A node named `name` under `parent` (not added to the parent's children).
    CafHierarchyNode(const std::string& name, CafHierarchyNode* parent);
    /// Deletes the whole subtree and the view. Works without recursion, so a tree of any depth
    /// (a name decides it) is safe to destroy.
    ~CafHierarchyNode();

    CafHierarchyNode(const CafHierarchyNode&) = delete;
    CafHierarchyNode& operator=(const CafHierarchyNode&) = delete;

    /// The node for the path components [first, last): the first component stands for this
    /// node, every further one for a child of the node before it, matched by exact name or
    /// appended as a new child. An empty or one-component range returns this node. The result
    /// is owned by the tree.
    CafHierarchyNode* findOrCreate(std::vector<std::string>::const_iterator first,
                                   std::vector<std::string>::const_iterator last);

    int objectIndex = -1;
    /// Owned; null for a node that ends no object's path.
    CafHelperObj* view = nullptr;
    /// Owned, in the order they were created.
    std::vector<CafHierarchyNode*> children;
    /// Not owned; null for the root.
    CafHierarchyNode* parent = nullptr;
    std::string name;
};

/// The name tree of a cache's objects. It is built once and does not follow later changes of
/// the cache; its views read through the cache, which must stay loaded and alive.
class CAF_API CafHierarchy {
public:
    /// Only an empty root.
    CafHierarchy();
    /// Splits every object's name at "|" and hangs the object, with a view built by
    /// `CafHelperObjFactory`, on the node of that path. The root stands for the text before the
    /// first "|"; a later object with the same path takes the node over.
    explicit CafHierarchy(CafRoMemCache& cache);
    /// Deletes the whole tree with its views.
    ~CafHierarchy();

    CafHierarchy(const CafHierarchy&) = delete;
    CafHierarchy& operator=(const CafHierarchy&) = delete;

    /// Owned by the hierarchy; never null.
    CafHierarchyNode* root;
};

}  // namespace Caf
