/*
 * Reads one HTTP request from the front of a receive buffer and writes the head of an answer. The
 * parser first looks for the end of the header block, then checks the request line and the fields,
 * and lastly waits for as many body bytes as Content-Length announces. It keeps no state between
 * calls: an incomplete request is parsed again from its first byte, so the caller must hold on to
 * the buffer and remove the consumed bytes once a request is complete.
 */
#include "http_message.h"

namespace balcor::sim {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// An empty text is no token, so a request line that starts with a space, whose first part is then
// empty, is refused.
bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Signs are refused too: toLongLong would accept "-5", and a negative length would break the body
// framing.
bool isDigits(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The result still points into the bytes of text, so a caller that keeps it must copy it.
QByteArrayView trimBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// Leaves consumed at 0, since the end of a refused request is not known; the connection drops its
// whole buffer instead.
ParseResult invalid(int status)
{
    ParseResult result;
    result.state = ParseResult::State::Invalid;
    result.errorStatus = status;
    return result;
}

// Position just past the empty line that ends the header block, or -1. Bare LF line ends are
// accepted as well, as most servers do.
qsizetype headerEnd(QByteArrayView buffer)
{
    // In "A\\r\\n\\r\\n" the first line feed is at 2 and is followed by CR LF, so the result is 5.
    for (qsizetype i = 0; i < buffer.size(); ++i) {
        if (buffer[i] != '\n')
            continue;
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n')
            return i + 2;
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

} // namespace

QByteArray headerValue(const HeaderList &headers, QByteArrayView name)
{
    for (const auto &[key, value] : headers) {
        // A field sent with an empty value must not come back null, because hasHeader takes null
        // to mean absent.
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value.isNull() ? QByteArray("") : value;
    }
    return {};
}

bool hasHeader(const HeaderList &headers, QByteArrayView name)
{
    return !headerValue(headers, name).isNull();
}

bool HttpRequest::wantsClose() const
{
    const QByteArray connection = headerValue(headers, "Connection").toLower();
    // HTTP/1.0 closes unless asked to stay open, HTTP/1.1 the other way round; a missing field
    // gives an empty text and so the default of the version.
    if (version == "HTTP/1.0")
        return !connection.contains("keep-alive");
    return connection.contains("close");
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Status";
    }
}

QByteArray serializeHead(const HttpResponse &response, bool keepAlive)
{
    QByteArray head;
    head.reserve(160);
    head += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
            + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    // Counts the full body even if the connection then sends half of it, which lets the client
    // notice the cut. An empty body still gets a length of 0, so a client on a kept-alive
    // connection knows the answer is over.
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += keepAlive ? QByteArray("Connection: keep-alive\r\n")
                      : QByteArray("Connection: close\r\n");
    head += "\r\n";
    return head;
}

ParseResult parseHttpRequest(QByteArrayView buffer)
{
    // Blank lines before a request line are tolerated (RFC 9112, 2.2).
    qsizetype start = 0;
    while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n'))
        ++start;
    // The positions below count from here, so start has to be added back in consumed.
    const QByteArrayView rest = buffer.sliced(start);

    const qsizetype end = headerEnd(rest);
    if (end < 0)
        return rest.size() > MaxHeaderBytes ? invalid(431) : ParseResult {};
    // Needed besides the check above, as an oversized block may arrive complete in one read.
    if (end > MaxHeaderBytes)
        return invalid(431);

    HttpRequest request;
    const QList<QByteArray> lines = rest.first(end).toByteArray().split('\n');
    bool first = true;
    bool contentLengthSeen = false;
    qsizetype contentLength = 0;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (first) {
            first = false;
            const QList<QByteArray> parts = line.split(' ');
            // Two spaces in a row make a fourth part and are refused, as is a target in absolute
            // form or "*".
            if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/'))
                return invalid(400);
            if (!parts[2].startsWith("HTTP/"))
                return invalid(400);
            // Comes after the prefix check so that "HTTP/2.0" gets 505 while "FTP/1.0" gets 400.
            if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
                return invalid(505);
            request.method = parts[0];
            request.target = parts[1];
            request.version = parts[2];
            continue;
        }
        if (line.isEmpty())
            break;
        // Obsolete line folding and blanks before the colon are both refused by RFC 9112.
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return invalid(400);
        const QByteArray name = line.first(colon);
        const QByteArray value = trimBlanks(QByteArrayView(line).sliced(colon + 1)).toByteArray();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // Twelve digits fit easily in 64 bits, so the conversion cannot overflow; a longer
            // number gets 400, not 413.
            if (!isDigits(value) || value.size() > 12)
                return invalid(400);
            const qsizetype length = value.toLongLong();
            // A repeated field with the same number is accepted, but two different lengths leave
            // the end of the body ambiguous.
            if (contentLengthSeen && length != contentLength)
                return invalid(400);
            contentLengthSeen = true;
            contentLength = length;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            return invalid(501);
        }
        request.headers.append({name, value});
    }
    if (request.version == "HTTP/1.1" && !hasHeader(request.headers, "Host"))
        return invalid(400);
    // Tested before waiting for the body, so a request that is too large is refused as soon as its
    // headers are in.
    if (contentLength > MaxBodyBytes)
        return invalid(413);
    // Incomplete: with end 50, length 10 and 55 bytes received, 5 more are needed. Without
    // Content-Length the length is 0 and the request ends with its headers.
    if (rest.size() - end < contentLength)
        return {};

    request.body = rest.sliced(end, contentLength).toByteArray();
    ParseResult result;
    result.state = ParseResult::State::Complete;
    result.request = std::move(request);
    // With 2 skipped bytes, a header block of 40 and a body of 5, consumed is 47; whatever follows
    // belongs to the next request.
    result.consumed = start + end + contentLength;
    return result;
}

} // namespace balcor::sim
