#include "services/xml_parser_service.h"

namespace balcor {

namespace {

enum class Context { Content, AttributeValue };

// Entity references keep product and customer names from breaking the document; inside an
// attribute value the double quote closes the value, so it is escaped there too.
void appendEscaped(QString &out, const QString &text, Context context)
{
    // Runs without a character to escape (nearly all of a document) are appended whole.
    qsizetype runStart = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        QLatin1String entity;
        switch (text[i].unicode()) {
        case u'&':
            entity = QLatin1String("&amp;");
            break;
        case u'<':
            entity = QLatin1String("&lt;");
            break;
        case u'>':
            entity = QLatin1String("&gt;");
            break;
        case u'"':
            if (context == Context::AttributeValue)
                entity = QLatin1String("&quot;");
            break;
        default:
            break;
        }
        if (entity.isEmpty())
            continue;
        out.append(QStringView(text).mid(runStart, i - runStart));
        out += entity;
        runStart = i + 1;
    }
    out.append(QStringView(text).mid(runStart));
}

void appendScalar(QString &out, const XmlScalar &scalar, Context context)
{
    if (const auto *text = std::get_if<QString>(&scalar))
        appendEscaped(out, *text, context);
    else
        out += QString::number(std::get<qint64>(scalar));
}

void appendAttrs(QString &out, const XmlAttrs &attrs)
{
    for (const XmlAttr &attr : attrs) {
        out += QLatin1Char(' ');
        out += attr.name;
        out += QLatin1String("=\"");
        appendScalar(out, attr.value, Context::AttributeValue);
        out += QLatin1Char('"');
    }
}

// One output buffer for the whole tree: a document of a few hundred lines is written without
// building and copying a string per element.
void appendNode(QString &out, const XmlNode &node)
{
    if (const auto *element = node.element()) {
        out += QLatin1Char('<');
        out += element->name;
        appendAttrs(out, element->attrs);
        out += QLatin1Char('>');
        if (element->text)
            appendScalar(out, *element->text, Context::Content);
        else
            for (const XmlNode &child : element->children)
                appendNode(out, child);
        out += QLatin1String("</");
        out += element->name;
        out += QLatin1Char('>');
    } else if (const auto *list = std::get_if<XmlList>(&node.value)) {
        for (const XmlNode &member : *list)
            appendNode(out, member);
    } else if (const auto *text = std::get_if<QString>(&node.value)) {
        appendEscaped(out, *text, Context::Content);
    } else if (const auto *number = std::get_if<qint64>(&node.value)) {
        out += QString::number(*number);
    }
    // nothing: the empty text
}

} // namespace

QString XmlParserService::hashToXmlString(const XmlNode &node)
{
    QString out;
    appendNode(out, node);
    return out;
}

QString XmlParserService::parseAttrs(const XmlAttrs &attrs)
{
    QString out;
    appendAttrs(out, attrs);
    return out;
}

} // namespace balcor
