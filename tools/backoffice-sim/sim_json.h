#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <string>

namespace balcor::sim {

/// JSON as the back office writes it: key order kept, integers and decimal strings told apart.
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString &text)
{
    return text.toStdString();
}
inline QString toQt(const std::string &text)
{
    return QString::fromStdString(text);
}

/// Serialises as UTF-8 without escaping non-ASCII characters; invalid UTF-8 that a test put into
/// the data is replaced rather than thrown, so a bad fixture cannot take the server down.
inline QByteArray dumpJson(const Json &value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace balcor::sim
