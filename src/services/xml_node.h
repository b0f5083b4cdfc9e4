#pragma once

#include <QString>

#include <memory>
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
/// nothing, a text, a whole number, an element, or a list of nodes. Elements are immutable once
/// made and shared between copies, so building a tree from nested brace lists (which copy their
/// members) costs a reference count per level instead of a copy of the whole subtree.
struct XmlNode
{
    std::variant<std::monostate, QString, qint64, std::shared_ptr<const XmlElement>, XmlList> value;

    XmlNode() = default; // nothing: written as the empty text
    XmlNode(QString text)
        : value(std::move(text))
    { }
    XmlNode(qint64 number)
        : value(number)
    { }
    XmlNode(XmlElement element)
        : value(std::make_shared<const XmlElement>(std::move(element)))
    { }
    XmlNode(XmlList list)
        : value(std::move(list))
    { }

    bool isNothing() const { return std::holds_alternative<std::monostate>(value); }
    /// The element this node holds, or nullptr.
    const XmlElement *element() const
    {
        const auto *shared = std::get_if<std::shared_ptr<const XmlElement>>(&value);
        return shared ? shared->get() : nullptr;
    }
};

/// Short builders, so that a document reads like its tree:
///   xml::element(u"ide"_s, {xml::leaf(u"CNPJ"_s, cnpj), xml::leaf(u"numeroCaixa"_s, u"001"_s)})
namespace xml {

/// An element whose content is its children (none gives an empty start and end tag pair).
inline XmlNode element(QString name, XmlList children = {})
{
    return XmlElement {std::move(name), {}, std::nullopt, std::move(children)};
}

/// An element with attributes and children.
inline XmlNode element(QString name, XmlAttrs attrs, XmlList children)
{
    return XmlElement {std::move(name), std::move(attrs), std::nullopt, std::move(children)};
}

/// An element whose content is one scalar; an absent one gives an element with no content.
inline XmlNode leaf(QString name, std::optional<XmlScalar> text)
{
    return XmlElement {std::move(name), {}, std::move(text), {}};
}

} // namespace xml

} // namespace balcor
