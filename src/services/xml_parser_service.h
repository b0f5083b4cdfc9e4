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

/// The same writer, fed piece by piece: a document with many repeated elements can build, write
/// and drop one element at a time instead of holding its whole tree. The text of a node is the
/// text hashToXmlString() gives it; startTag() and endTag() write an element's own tags around
/// content given in between.
class XmlTextWriter
{
public:
    /// Makes room for about `chars` characters of text.
    void reserve(qsizetype chars);
    void node(const XmlNode &node);
    void startTag(QStringView name, const XmlAttrs &attrs = {});
    void endTag(QStringView name);
    /// The text written so far; the writer is left empty.
    QString take();

private:
    /// `chars` more characters at the end of the text, to be written through the pointer.
    QChar *grow(qsizetype chars);

    QString m_text;
};

} // namespace balcor
