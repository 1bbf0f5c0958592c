// The name tree of a cache's objects.
#include <caf/CafHierarchy.h>

#include <caf/CafCache.h>
#include <caf/CafHelperObj.h>
#include <caf/CafHelperObjFactory.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace Caf {

namespace {

/// The components of a full name, into `components` (views of `name`): the texts before the
/// first "|", between consecutive "|" and after the last one. "|a|b" gives "", "a", "b"; a name
/// without "|" is one component. The vector is reused from object to object, so splitting
/// allocates nothing once it has grown.
void splitPath(std::string_view name, std::vector<std::string_view>& components)
{
    components.clear();
    size_t start = 0;
    for (;;) {
        const size_t bar = name.find('|', start);
        if (bar == std::string_view::npos) {
            components.push_back(name.substr(start));
            return;
        }
        components.push_back(name.substr(start, bar - start));
        start = bar + 1;
    }
}

// A child by its parent and name. The name views the child's own name, which stays put while
// the tree is built.
struct ChildKey {
    const CafHierarchyNode* parent;
    std::string_view name;
    bool operator==(const ChildKey& other) const
    {
        return parent == other.parent && name == other.name;
    }
};

struct ChildKeyHash {
    size_t operator()(const ChildKey& key) const
    {
        return std::hash<std::string_view>()(key.name) * 31 +
               std::hash<const CafHierarchyNode*>()(key.parent);
    }
};

// Builds the tree below `root` like findOrCreate, but finds children by hash: a group of many
// objects would otherwise cost a scan of its children per object, quadratic in its size.
class TreeBuilder {
public:
    TreeBuilder(CafHierarchyNode& root, size_t objects) : m_root(root)
    {
        m_children.reserve(objects);
    }

    CafHierarchyNode* findOrCreate(const std::vector<std::string_view>& components)
    {
        CafHierarchyNode* node = &m_root;
        for (size_t i = 1; i < components.size(); ++i) {
            auto found = m_children.find(ChildKey{node, components[i]});
            if (found != m_children.end()) {
                node = found->second;
                continue;
            }
            node->children.push_back(nullptr);
            CafHierarchyNode* child = new CafHierarchyNode(std::string(components[i]), node);
            node->children.back() = child;
            m_children.emplace(ChildKey{node, child->name}, child);
            node = child;
        }
        return node;
    }

private:
    CafHierarchyNode& m_root;
    std::unordered_map<ChildKey, CafHierarchyNode*, ChildKeyHash> m_children;
};

}  // namespace

CafHierarchyNode::CafHierarchyNode() = default;

CafHierarchyNode::CafHierarchyNode(const std::string& nodeName, CafHierarchyNode* parentNode)
    : parent(parentNode), name(nodeName)
{
}

CafHierarchyNode::~CafHierarchyNode()
{
    // A name decides the depth of the tree, so the subtree goes without recursion: each node is
    // taken off the list, its children put on it in order, and it is deleted childless.
    std::vector<CafHierarchyNode*> pending(children.rbegin(), children.rend());
    children.clear();
    while (!pending.empty()) {
        CafHierarchyNode* node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
        node->children.clear();
        delete node;
    }
    delete view;
}

CafHierarchyNode* CafHierarchyNode::findOrCreate(std::vector<std::string>::const_iterator first,
                                                 std::vector<std::string>::const_iterator last)
{
    CafHierarchyNode* node = this;
    if (first == last)
        return node;
    for (auto component = first + 1; component != last; ++component) {
        CafHierarchyNode* next = nullptr;
        for (CafHierarchyNode* child : node->children) {
            if (child->name == *component) {
                next = child;
                break;
            }
        }
        if (!next) {
            node->children.push_back(nullptr);
            next = new CafHierarchyNode(*component, node);
            node->children.back() = next;
        }
        node = next;
    }
    return node;
}

CafHierarchy::CafHierarchy() : root(new CafHierarchyNode) {}

CafHierarchy::CafHierarchy(CafRoMemCache& cache) : root(nullptr)
{
    // Held here until complete, so that nothing leaks if building throws.
    std::unique_ptr<CafHierarchyNode> tree(new CafHierarchyNode);
    CafHelperObjFactory factory(&cache);
    const int objectCount = static_cast<int>(cache.meta.objects.size());
    TreeBuilder builder(*tree, static_cast<size_t>(objectCount));
    std::vector<std::string_view> components;
    for (int i = 0; i < objectCount; ++i) {
        const CafDOBJChunk* object = cache.meta.objects[i].get();
        splitPath(object ? std::string_view(object->name) : std::string_view(), components);
        CafHierarchyNode* node = builder.findOrCreate(components);
        // A later object with the same path takes the node over; the earlier view goes.
        CafHelperObj* view = factory.cafObjBuilder(i);
        delete node->view;
        node->view = view;
        node->objectIndex = i;
    }
    root = tree.release();
}

CafHierarchy::~CafHierarchy()
{
    delete root;
}

}  // namespace Caf
