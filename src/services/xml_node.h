#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace balcor {

/// A value of an attribute or of an element's text: a text, or a whole number written in plain
/// decimal digits. Amounts are not scalars of their own: builders format them into text first.
using XmlScalar = std::variant<QString, qint64>;

/// One attribute of a start tag.
struct XmlAttr
{
    QString name;
    XmlScalar value;
};
using XmlAttrs = std::vector<XmlAttr>;

struct XmlNode;
/// Nodes written one after another, nothing between them.
using XmlList = std::vector<XmlNode>;

/// An element: one start tag with its attributes, its content, one end tag. A present text (even
/// the empty one) is the content and the children are ignored; only without a text are the
/// children written. Attributes and children are written in the order they were given.
struct XmlElement
{
    QString name;
    XmlAttrs attrs;
    std::optional<XmlScalar> text;
    XmlList children;
};

/// A node of the tag tree that the document builders describe and the writer turns into text:
/// nothing, a text, a whole number, an element, or a list of nodes. A node owns its subtree; the
/// builders below move their parts in, so a tree is built without copying subtrees and costs one
/// allocation per list of children, none per element.
struct XmlNode
{
    std::variant<std::monostate, QString, qint64, XmlElement, XmlList> value;

    XmlNode() = default; // nothing: written as the empty text
    XmlNode(QString text)
        : value(std::move(text))
    { }
    XmlNode(qint64 number)
        : value(number)
    { }
    XmlNode(XmlElement element)
        : value(std::move(element))
    { }
    XmlNode(XmlList list)
        : value(std::move(list))
    { }
    /// An element made in place from its four fields, without a move of the whole element.
    XmlNode(QString name, XmlAttrs attrs, std::optional<XmlScalar> text, XmlList children)
    {
        // Field by field: not every compiler of ours builds an aggregate from parentheses.
        XmlElement &element = value.emplace<XmlElement>();
        element.name = std::move(name);
        element.attrs = std::move(attrs);
        element.text = std::move(text);
        element.children = std::move(children);
    }

    bool isNothing() const { return std::holds_alternative<std::monostate>(value); }
    /// The element this node holds, or nullptr.
    const XmlElement *element() const { return std::get_if<XmlElement>(&value); }
};

/// Short builders, so that a document reads like its tree:
///   xml::element(u"ide"_s, xml::list(xml::leaf(u"CNPJ"_s, cnpj), xml::leaf(u"numeroCaixa"_s,
///   u"001"_s)))
/// A brace list ({a, b}) works too, but copies its members: xml::list moves them.
namespace xml {

/// The nodes given, in order, moved into one list.
template<typename... Nodes>
XmlList list(Nodes &&...nodes)
{
    XmlList out;
    out.reserve(sizeof...(nodes));
    (out.emplace_back(std::forward<Nodes>(nodes)), ...);
    return out;
}

/// An element whose content is its children (none gives an empty start and end tag pair).
inline XmlNode element(QString name, XmlList children = {})
{
    return XmlNode(std::move(name), {}, std::nullopt, std::move(children));
}

/// An element with attributes and children.
inline XmlNode element(QString name, XmlAttrs attrs, XmlList children)
{
    return XmlNode(std::move(name), std::move(attrs), std::nullopt, std::move(children));
}

/// An element whose content is one scalar; an absent one gives an element with no content.
inline XmlNode leaf(QString name, std::optional<XmlScalar> text)
{
    return XmlNode(std::move(name), {}, std::move(text), {});
}

} // namespace xml

} // namespace balcor
