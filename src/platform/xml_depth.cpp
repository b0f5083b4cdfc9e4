#include "platform/xml_depth.h"

namespace balcor {

namespace {

class DepthWalker final : public pugi::xml_tree_walker
{
public:
    explicit DepthWalker(int maxDepth)
        : m_maxDepth(maxDepth)
    { }

    bool for_each(pugi::xml_node &node) override
    {
        // depth() counts from 0 for the root's children; only elements nest.
        if (node.type() == pugi::node_element && depth() + 1 > m_maxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }

    bool tooDeep = false;

private:
    int m_maxDepth;
};

} // namespace

bool xmlNestsDeeperThan(const pugi::xml_node &root, int maxDepth)
{
    DepthWalker walker(maxDepth);
    pugi::xml_node node = root;
    node.traverse(walker);
    return walker.tooDeep;
}

} // namespace balcor
