#include "recorded_request.h"

namespace balcor::sim {

QByteArray RecordedRequest::path() const
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.first(mark);
}

QByteArray RecordedRequest::rawQuery() const
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? QByteArray() : target.sliced(mark + 1);
}

QUrlQuery RecordedRequest::query() const
{
    return QUrlQuery(QString::fromLatin1(rawQuery()));
}

QByteArray RecordedRequest::header(QByteArrayView name) const
{
    return headerValue(headers, name);
}

bool RecordedRequest::hasHeader(QByteArrayView name) const
{
    return balcor::sim::hasHeader(headers, name);
}

Json RecordedRequest::json() const
{
    return Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

} // namespace balcor::sim
