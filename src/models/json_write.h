#pragma once

#include "models/date_time.h"
#include "models/json.h"

#include <QString>

#include <optional>

/// Value conversions for the records' toJson: an empty optional is written as null.
namespace balcor::jsonwrite {

inline Json value(const QString &text)
{
    return text.toStdString();
}

inline Json value(const std::optional<QString> &text)
{
    return text ? value(*text) : Json();
}

inline Json value(const std::optional<qint64> &number)
{
    return number ? Json(*number) : Json();
}

inline Json value(const std::optional<bool> &flag)
{
    return flag ? Json(*flag) : Json();
}

/// Date-times go out in the back office's text form.
inline Json value(const std::optional<DateTime> &dateTime)
{
    return dateTime && dateTime->isValid() ? value(dateTime->toApiText()) : Json();
}

} // namespace balcor::jsonwrite
