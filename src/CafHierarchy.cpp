// The name tree of a cache's objects.
#include <caf/CafHierarchy.h>

#include <caf/CafCache.h>
#include <caf/CafHelperObj.h>
#include <caf/CafHelperObjFactory.h>

#include <memory>

namespace Caf {

namespace {

/// The components of a full name: the texts before the first "|", between consecutive "|" and
/// after the last one. "|a|b" gives "", "a", "b"; a name without "|" is one component.
std::vector<std::string> splitPath(const std::string& name)
{
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        const size_t bar = name.find('|', start);
        if (bar == std::string::npos) {
            components.push_back(name.substr(start));
            return components;
        }
        components.push_back(name.substr(start, bar - start));
        start = bar + 1;
    }
}

} // namespace

CafHierarchyNode::CafHierarchyNode() = default;

CafHierarchyNode::CafHierarchyNode(const std::string& nodeName, CafHierarchyNode* parentNode)
    : parent(parentNode), name(nodeName)
{
}

CafHierarchyNode::~CafHierarchyNode()
{
    for (CafHierarchyNode* child : children)
        delete child;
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
    for (int i = 0; i < objectCount; ++i) {
        const CafDOBJChunk* object = cache.meta.objects[i].get();
        const std::vector<std::string> components = splitPath(object ? object->name : "");
        CafHierarchyNode* node = tree->findOrCreate(components.begin(), components.end());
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

} // namespace Caf
