#pragma once
// What the stand-in's services share in reading the messages they receive and writing their
// answers.

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <pugixml.hpp>

#include <sstream>

namespace balcor::sefazsim {

/// The text of the element at `path` below `node`; empty when there is none.
inline QString value(pugi::xml_node node, const char *path)
{
    return QString::fromUtf8(node.first_element_by_path(path).child_value());
}

/// `node` as bytes, with nothing added between its tags.
inline QByteArray serialised(pugi::xml_node node)
{
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return QByteArray::fromStdString(out.str());
}

/// `text` made safe inside an element.
inline QByteArray escaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

/// The state refuses (588) a message with white space around it or between its tags.
inline bool hasEditCharacters(const QByteArray &raw)
{
    static const QRegularExpression editChars(QStringLiteral(">\\s+<"));
    return QString::fromUtf8(raw).contains(editChars) || raw.trimmed() != raw;
}

inline QString editCharactersMotivo()
{
    return QStringLiteral("Rejeicao: Nao e permitida a presenca de caracteres de edicao no "
                          "inicio/fim da mensagem ou entre as tags da mensagem");
}

} // namespace balcor::sefazsim
