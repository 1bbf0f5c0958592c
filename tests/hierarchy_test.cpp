// The name tree of a cache's objects.
#include <caf/CafCache.h>
#include <caf/CafHelperObj.h>
#include <caf/CafHierarchy.h>

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "seed_scene.h"
#include "temp_files.h"
#include "utils_fixtures.h"

namespace {

using Caf::CafHierarchy;
using Caf::CafHierarchyNode;

using fixtures::LoadedFile;

fixtures::File namedObjects(const std::vector<std::string>& names)
{
    fixtures::File file;
    for (const std::string& name : names)
        file.objects.push_back({name, {}});
    return file;
}

// The tree as text: each node as name[index], children in braces, in order. Nodes without an
// object show no index. Also checks that every child points back at its parent and that views
// sit exactly on the nodes that carry an object, with that object's index.
std::string describe(const CafHierarchyNode* node)
{
    std::string text = node->name;
    if (node->objectIndex >= 0)
        text += "[" + std::to_string(node->objectIndex) + "]";
    EXPECT_EQ(node->view != nullptr, node->objectIndex >= 0) << text;
    if (node->view) {
        EXPECT_EQ(node->view->getObjectIndex(), node->objectIndex) << text;
    }
    if (!node->children.empty()) {
        text += "{";
        for (size_t i = 0; i < node->children.size(); ++i) {
            EXPECT_EQ(node->children[i]->parent, node) << text;
            text += (i ? "," : "") + describe(node->children[i]);
        }
        text += "}";
    }
    return text;
}

TEST(Hierarchy, ShapesFollowThePaths)
{
    struct Case {
        const char* name;
        std::vector<std::string> objects;
        std::string tree;  // the root has an empty name
    };
    const Case cases[] = {
        {"no objects", {}, ""},
        {"siblings share their group", {"|g|a", "|g|b"}, "{g{a[0],b[1]}}"},
        {"an object with children", {"|g", "|g|a"}, "{g[0]{a[1]}}"},
        {"children listed before their parent", {"|g|a", "|g"}, "{g[1]{a[0]}}"},
        {"no bar: the root carries it", {"x"}, "[0]"},
        {"no leading bar loses the first component", {"a|b"}, "{b[0]}"},
        {"a later object takes the node", {"|g|a", "|h", "|g|a"}, "{g{a[2]},h[1]}"},
        {"empty components are nodes", {"|g||a", "|g|"}, "{g{[1]{a[0]}}}"},
        {"first mention orders the children", {"|b|x", "|a", "|b|y"}, "{b{x[0],y[2]},a[1]}"},
        {"namespaces stay in the names", {"|ns:g|ns:a", "|g|a"}, "{ns:g{ns:a[0]},g{a[1]}}"},
    };
    for (const Case& c : cases) {
        LoadedFile file(namedObjects(c.objects));
        ASSERT_TRUE(file.loaded) << c.name;
        CafHierarchy hierarchy(file.cache);
        ASSERT_NE(hierarchy.root, nullptr);
        EXPECT_EQ(hierarchy.root->parent, nullptr) << c.name;
        EXPECT_EQ(describe(hierarchy.root), c.tree) << c.name;
    }
}

TEST(Hierarchy, EmptyHierarchy)
{
    CafHierarchy hierarchy;
    ASSERT_NE(hierarchy.root, nullptr);
    EXPECT_EQ(hierarchy.root->objectIndex, -1);
    EXPECT_EQ(hierarchy.root->view, nullptr);
    EXPECT_TRUE(hierarchy.root->children.empty());
    EXPECT_EQ(hierarchy.root->parent, nullptr);
    EXPECT_TRUE(hierarchy.root->name.empty());
}

TEST(Hierarchy, ViewsComeFromTheFactory)
{
    fixtures::File file;
    file.objects.push_back({"|g|xf", {fixtures::ints("XFRM", {1})}});
    file.objects.push_back({"|g|points", {fixtures::floats("POSI", {0, 0, 0})}});
    file.objects.push_back({"|g|other", {}});
    LoadedFile loaded(file);
    ASSERT_TRUE(loaded.loaded);
    CafHierarchy hierarchy(loaded.cache);
    ASSERT_EQ(hierarchy.root->children.size(), 1u);
    const std::vector<CafHierarchyNode*>& nodes = hierarchy.root->children[0]->children;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_TRUE(nodes[0]->view->isA("transform"));
    EXPECT_TRUE(nodes[1]->view->isA("geometry"));
    EXPECT_FALSE(nodes[2]->view->isA("geometry"));
    EXPECT_FALSE(nodes[2]->view->isA("transform"));
    EXPECT_EQ(nodes[0]->view->getCache(), &loaded.cache);
}

TEST(Hierarchy, ManyObjectsWithAnimatedPositions)
{
    // A thousand shapes under one group, each with positions only in its samples: every one
    // becomes a geometry view on its own node, in object order.
    const int count = 1000;
    fixtures::File file;
    file.firstTime = 1;
    file.lastTime = 2;
    file.samples.resize(2);
    const std::vector<float> points(3 * 200, 0.5f);
    for (int i = 0; i < count; ++i) {
        file.objects.push_back({"|group|shape" + std::to_string(i), {}});
        for (auto& sample : file.samples)
            sample.push_back({fixtures::floats("POSI", points, 1, 3)});
    }
    LoadedFile loaded(file);
    ASSERT_TRUE(loaded.loaded);
    CafHierarchy hierarchy(loaded.cache);
    ASSERT_EQ(hierarchy.root->children.size(), 1u);
    const CafHierarchyNode* group = hierarchy.root->children[0];
    ASSERT_EQ(group->children.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const CafHierarchyNode* node = group->children[i];
        ASSERT_EQ(node->name, "shape" + std::to_string(i));
        ASSERT_EQ(node->objectIndex, i);
        ASSERT_TRUE(node->view->isA("geometry")) << i;
    }
}

TEST(Hierarchy, HostileNameShapes)
{
    // Trees as deep and as wide as a name makes them: built and destroyed without recursion,
    // children found by hash. Each shape is checked by walking it without recursion too.
    struct Case {
        const char* name;
        CafFuzz::SeedNames shape;
        int scale;
    };
    const Case cases[] = {
        {"300,000 components", CafFuzz::SeedNames::Deep, 300000},
        {"200,000 siblings", CafFuzz::SeedNames::Wide, 200000},
        {"namespaces", CafFuzz::SeedNames::Namespaced, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> names = CafFuzz::seedNames(c.shape, c.scale);
        CafTest::TempFile file;
        ASSERT_TRUE(CafFuzz::writeNameShapes(file.path(), c.shape, c.scale));
        Caf::CafRoMemCache cache;
        ASSERT_TRUE(cache.load(file.path(), true));
        ASSERT_EQ(cache.meta.objects.size(), names.size());
        CafHierarchy hierarchy(cache);

        // Every object sits at the end of its own path, and no node has two children of one
        // name. The children of each node are indexed once, as the walk reaches it.
        std::unordered_map<const CafHierarchyNode*,
                           std::unordered_map<std::string, const CafHierarchyNode*>>
            index;
        auto childNamed = [&index](const CafHierarchyNode* node, const std::string& component) {
            auto found = index.find(node);
            if (found == index.end()) {
                found =
                    index.emplace(node, std::unordered_map<std::string, const CafHierarchyNode*>())
                        .first;
                for (const CafHierarchyNode* child : node->children) {
                    EXPECT_EQ(child->parent, node);
                    EXPECT_TRUE(found->second.emplace(child->name, child).second)
                        << "two children named " << child->name;
                }
            }
            const auto child = found->second.find(component);
            return child == found->second.end() ? nullptr : child->second;
        };
        for (size_t i = 0; i < names.size(); ++i) {
            const CafHierarchyNode* node = hierarchy.root;
            size_t start = names[i].find('|');
            while (node != nullptr && start != std::string::npos) {
                const size_t bar = names[i].find('|', start + 1);
                node = childNamed(node, names[i].substr(start + 1, bar == std::string::npos
                                                                       ? std::string::npos
                                                                       : bar - start - 1));
                start = bar;
            }
            ASSERT_NE(node, nullptr) << i;
            EXPECT_EQ(node->objectIndex, static_cast<int>(i));
            EXPECT_NE(node->view, nullptr);
        }
    }
    // The wide shape keeps its siblings in object order.
    CafTest::TempFile file;
    ASSERT_TRUE(CafFuzz::writeNameShapes(file.path(), CafFuzz::SeedNames::Wide, 1000));
    Caf::CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    CafHierarchy hierarchy(cache);
    ASSERT_EQ(hierarchy.root->children.size(), 1u);
    const std::vector<CafHierarchyNode*>& siblings = hierarchy.root->children[0]->children;
    ASSERT_EQ(siblings.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(siblings[i]->name, "obj" + std::to_string(i));
}

TEST(HierarchyNode, FindOrCreate)
{
    CafHierarchyNode root;
    const std::vector<std::string> path = {"", "a", "b"};
    const std::vector<std::string> self = {"anything"};
    const std::vector<std::string> none;

    EXPECT_EQ(root.findOrCreate(self.begin(), self.end()), &root);
    EXPECT_EQ(root.findOrCreate(none.begin(), none.end()), &root);

    CafHierarchyNode* b = root.findOrCreate(path.begin(), path.end());
    ASSERT_NE(b, &root);
    EXPECT_EQ(b->name, "b");
    EXPECT_EQ(b->objectIndex, -1);
    EXPECT_EQ(b->view, nullptr);
    ASSERT_NE(b->parent, nullptr);
    EXPECT_EQ(b->parent->name, "a");
    EXPECT_EQ(b->parent->parent, &root);

    // The same path finds the same node; a prefix finds the inner node; nothing is added.
    EXPECT_EQ(root.findOrCreate(path.begin(), path.end()), b);
    EXPECT_EQ(root.findOrCreate(path.begin(), path.begin() + 2), b->parent);
    EXPECT_EQ(root.children.size(), 1u);
    EXPECT_EQ(b->parent->children.size(), 1u);

    // Searching starts below the node it is asked of.
    const std::vector<std::string> below = {"a", "b"};
    CafHierarchyNode* again = b->parent->findOrCreate(below.begin(), below.end());
    EXPECT_EQ(again, b);
}

}  // namespace
