#pragma once

#include "http_message.h"
#include "sim_json.h"

#include <QByteArray>
#include <QUrlQuery>

namespace balcor::sim {

/// One request as it reached the server, recorded before any check, so that a test can assert
/// exactly what a client sent (a header holding the text "null" is recorded as that text).
struct RecordedRequest
{
    int connection = 0; // serial number of the TCP connection that carried it, from 1
    QByteArray method;
    QByteArray target; // path and query exactly as sent, still percent-encoded
    HeaderList headers; // in arrival order, names and values as sent
    QByteArray body;
    QByteArray endpoint; // fault key of the endpoint it reached; empty for an unknown route

    /// The target without its query.
    QByteArray path() const;
    /// The query part of the target, without the "?"; empty when there is none.
    QByteArray rawQuery() const;
    /// The query decoded into its parameters.
    QUrlQuery query() const;
    /// Case-insensitive lookup of the first header called name; a null QByteArray when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    /// The body parsed as JSON; a discarded value when it is not JSON.
    Json json() const;
};

/// A report of emission (POST /sales/:id/cfe) or cancellation (DELETE /sales/:id) that the server
/// accepted and applied to the sale.
struct Report
{
    qint64 saleId = 0;
    qint64 unitId = 0; // the unit named by the request's X-Company-Id
    Json body;
};

} // namespace balcor::sim
