#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

namespace balcor::sim {

/// Header fields in arrival order, names and values exactly as sent (values without surrounding
/// blanks).
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

/// Case-insensitive lookup of the first field called name; a null QByteArray when there is none.
QByteArray headerValue(const HeaderList &headers, QByteArrayView name);
bool hasHeader(const HeaderList &headers, QByteArrayView name);

/// One HTTP/1.x request as it came off the wire.
struct HttpRequest
{
    QByteArray method;
    QByteArray target; // origin form: path and query, still percent-encoded
    QByteArray version; // "HTTP/1.1" or "HTTP/1.0"
    HeaderList headers;
    QByteArray body;

    /// Whether the client asked for the connection to end after this exchange.
    bool wantsClose() const;
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
};

QByteArray reasonPhrase(int status);
/// Status line and header block, up to and including the empty line.
QByteArray serializeHead(const HttpResponse &response, bool keepAlive);

/// Result of reading one request from the front of a receive buffer.
struct ParseResult
{
    enum class State { Incomplete, Complete, Invalid };
    State state = State::Incomplete;
    HttpRequest request; // when Complete
    qsizetype consumed = 0; // bytes of the buffer that the request took, when Complete
    int errorStatus = 0; // when Invalid: 400, 413, 431, 501 or 505
};

/// Limits that keep a misbehaving client from making the server buffer without end.
inline constexpr qsizetype MaxHeaderBytes = 32 * 1024;
inline constexpr qsizetype MaxBodyBytes = 8 * 1024 * 1024;

/// Reads the first request of buffer. Bodies are framed by Content-Length only: no client of the
/// back office sends chunked requests, so Transfer-Encoding is refused with 501 rather than guessed
/// at.
ParseResult parseHttpRequest(QByteArrayView buffer);

} // namespace balcor::sim
