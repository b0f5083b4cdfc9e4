#pragma once

#include <pugixml.hpp>

namespace balcor {

/// Deepest element nesting accepted in XML from outside (the device's documents, the update
/// feed). A CF-e is about six levels deep; what goes past this is hostile or broken, and a
/// recursive walk over it would overflow the stack.
inline constexpr int kMaxXmlDepth = 64;

/// Whether elements of a parsed document nest deeper than `maxDepth`. Walks without recursion
/// (pugixml parses and frees without it too), so it is safe on any document that parsed.
bool xmlNestsDeeperThan(const pugi::xml_node &root, int maxDepth = kMaxXmlDepth);

} // namespace balcor
