#include "services/xml_parser_service.h"

#include <algorithm>
#include <utility>

namespace balcor {

namespace {

enum class Context { Content, AttributeValue };

// The writer measures the text first and then writes it into a buffer of exactly that size, so
// a document of a few thousand elements is one allocation and plain copies, with no capacity
// checks or regrowth per tag.

// Entity references keep product and customer names from breaking the document; inside an
// attribute value the double quote closes the value, so it is escaped there too.
constexpr quint64 kContentSpecials = 1ull << '&' | 1ull << '<' | 1ull << '>';
constexpr quint64 kAttributeSpecials = kContentSpecials | 1ull << '"';

// Whether c may need an entity; one test per character on the common path.
bool maybeSpecial(char16_t c, quint64 specials)
{
    return c < 64 && (specials >> c & 1) != 0;
}

quint64 specialsOf(Context context)
{
    return context == Context::AttributeValue ? kAttributeSpecials : kContentSpecials;
}

QLatin1StringView entityOf(char16_t c)
{
    switch (c) {
    case u'&':
        return QLatin1StringView("&amp;");
    case u'<':
        return QLatin1StringView("&lt;");
    case u'>':
        return QLatin1StringView("&gt;");
    default:
        return QLatin1StringView("&quot;");
    }
}

qsizetype escapedSize(QStringView text, Context context)
{
    const quint64 specials = specialsOf(context);
    qsizetype size = text.size();
    for (const QChar c : text)
        if (maybeSpecial(c.unicode(), specials))
            size += entityOf(c.unicode()).size() - 1;
    return size;
}

// Decimal digits of a whole number, minus sign included.
qsizetype numberSize(qint64 number)
{
    quint64 magnitude = number < 0 ? 0 - quint64(number) : quint64(number);
    qsizetype size = number < 0 ? 2 : 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++size;
    }
    return size;
}

qsizetype scalarSize(const XmlScalar &scalar, Context context)
{
    if (const auto *text = std::get_if<QString>(&scalar))
        return escapedSize(*text, context);
    return numberSize(std::get<qint64>(scalar));
}

inline qsizetype attrsSize(const XmlAttrs &attrs)
{
    if (attrs.empty()) // nearly every element
        return 0;
    qsizetype size = 0;
    for (const XmlAttr &attr : attrs)
        size += 4 + attr.name.size() + scalarSize(attr.value, Context::AttributeValue); // ' ="'+'"'
    return size;
}

qsizetype nodeSize(const XmlNode &node)
{
    if (const auto *element = node.element()) {
        qsizetype size = 5 + 2 * element->name.size() + attrsSize(element->attrs); // <></>
        if (element->text)
            size += scalarSize(*element->text, Context::Content);
        else
            for (const XmlNode &child : element->children)
                size += nodeSize(child);
        return size;
    }
    if (const auto *list = std::get_if<XmlList>(&node.value)) {
        qsizetype size = 0;
        for (const XmlNode &member : *list)
            size += nodeSize(member);
        return size;
    }
    if (const auto *text = std::get_if<QString>(&node.value))
        return escapedSize(*text, Context::Content);
    if (const auto *number = std::get_if<qint64>(&node.value))
        return numberSize(*number);
    return 0; // nothing: the empty text
}

/// Writes into a buffer that nodeSize() has sized.
class Writer
{
public:
    explicit Writer(QChar *out)
        : m_out(out)
    { }

    QChar *end() const { return m_out; }

    void node(const XmlNode &node)
    {
        if (const auto *element = node.element()) {
            put(u'<');
            put(element->name);
            attrs(element->attrs);
            put(u'>');
            if (element->text)
                scalar(*element->text, Context::Content);
            else
                for (const XmlNode &child : element->children)
                    this->node(child);
            put(u'<');
            put(u'/');
            put(element->name);
            put(u'>');
        } else if (const auto *list = std::get_if<XmlList>(&node.value)) {
            for (const XmlNode &member : *list)
                this->node(member);
        } else if (const auto *text = std::get_if<QString>(&node.value)) {
            escaped(*text, Context::Content);
        } else if (const auto *number = std::get_if<qint64>(&node.value)) {
            this->number(*number);
        }
    }

    void attrs(const XmlAttrs &attrs)
    {
        if (attrs.empty())
            return;
        for (const XmlAttr &attr : attrs) {
            put(u' ');
            put(attr.name);
            put(u'=');
            put(u'"');
            scalar(attr.value, Context::AttributeValue);
            put(u'"');
        }
    }

    void put(char16_t c) { *m_out++ = QChar(c); }

    void put(QStringView text)
    {
        std::copy(text.begin(), text.end(), m_out);
        m_out += text.size();
    }

private:
    void put(QLatin1StringView text)
    {
        for (const char c : text)
            put(char16_t(uchar(c)));
    }

    void escaped(QStringView text, Context context)
    {
        // Runs without a character to escape (nearly all of a document) are copied whole.
        const quint64 specials = specialsOf(context);
        qsizetype runStart = 0;
        const qsizetype n = text.size();
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = text[i].unicode();
            if (!maybeSpecial(c, specials))
                continue;
            put(text.mid(runStart, i - runStart));
            put(entityOf(c));
            runStart = i + 1;
        }
        put(text.mid(runStart));
    }

    void scalar(const XmlScalar &scalar, Context context)
    {
        if (const auto *text = std::get_if<QString>(&scalar))
            escaped(*text, context);
        else
            number(std::get<qint64>(scalar));
    }

    void number(qint64 number)
    {
        const qsizetype size = numberSize(number);
        quint64 magnitude = number < 0 ? 0 - quint64(number) : quint64(number);
        QChar *digit = m_out + size;
        do {
            *--digit = QChar(char16_t(u'0' + magnitude % 10));
            magnitude /= 10;
        } while (magnitude != 0);
        if (number < 0)
            *--digit = QChar(u'-');
        m_out += size;
    }

    QChar *m_out;
};

} // namespace

QString XmlParserService::hashToXmlString(const XmlNode &node)
{
    // Sized first, then written in one allocation.
    XmlTextWriter writer;
    writer.node(node);
    return writer.take();
}

QString XmlParserService::parseAttrs(const XmlAttrs &attrs)
{
    const qsizetype size = attrsSize(attrs);
    if (size == 0)
        return QString();
    QString out(size, Qt::Uninitialized);
    Writer writer(out.data());
    writer.attrs(attrs);
    Q_ASSERT(writer.end() == out.data() + out.size());
    return out;
}

void XmlTextWriter::reserve(qsizetype chars)
{
    m_text.reserve(chars);
}

QChar *XmlTextWriter::grow(qsizetype chars)
{
    const qsizetype size = m_text.size();
    if (m_text.capacity() < size + chars)
        m_text.reserve(qMax(2 * m_text.capacity(), size + chars));
    m_text.resize(size + chars);
    return m_text.data() + size;
}

void XmlTextWriter::node(const XmlNode &node)
{
    const qsizetype size = nodeSize(node);
    if (size == 0)
        return;
    Writer(grow(size)).node(node);
}

void XmlTextWriter::startTag(QStringView name, const XmlAttrs &attrs)
{
    Writer writer(grow(2 + name.size() + attrsSize(attrs)));
    writer.put(u'<');
    writer.put(name);
    writer.attrs(attrs);
    writer.put(u'>');
}

void XmlTextWriter::endTag(QStringView name)
{
    Writer writer(grow(3 + name.size()));
    writer.put(u'<');
    writer.put(u'/');
    writer.put(name);
    writer.put(u'>');
}

QString XmlTextWriter::take()
{
    return std::exchange(m_text, QString());
}

} // namespace balcor
