#pragma once

#include "services/xml_node.h"

#include <QString>

namespace balcor {

/// Writes a tag tree as XML text, in the order it was built: no declaration, no namespaces, no
/// whitespace between tags, every element with a start and an end tag (never self-closing).
/// This text goes to the SAT device unchanged, so its form is part of the contract.
class XmlParserService
{
public:
    XmlParserService() = delete;

    /// The XML text of a node of any kind.
    static QString hashToXmlString(const XmlNode &node);
    /// The attribute part of a start tag: ` name="value"` for each attribute, in order; no
    /// attributes give the empty text.
    static QString parseAttrs(const XmlAttrs &attrs);
};

} // namespace balcor
