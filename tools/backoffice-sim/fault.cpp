/*
 * Builds the descriptions of misbehaving answers. The static functions each start from a default
 * Fault, which leaves the endpoint's answer alone, and set the fields for one kind of trouble. The
 * const member functions copy an existing fault and change one aspect, so calls can be chained:
 * Fault::json(500, body).after(200).once() keeps status 500 and its body, waits 200 ms and is
 * removed after one use.
 */
#include "fault.h"

namespace balcor::sim {

Fault Fault::json(int status, const Json &body)
{
    Fault fault;
    fault.statusCode = status;
    fault.body = dumpJson(body);
    return fault;
}

Fault Fault::messages(int status, const Json &value)
{
    return json(status, Json {{"messages", value}});
}

Fault Fault::html(int status)
{
    Fault fault;
    fault.statusCode = status;
    fault.contentType = "text/html; charset=utf-8";
    fault.body = QByteArray("<!DOCTYPE html>\n<html><head><title>Erro ")
            + QByteArray::number(status)
            + QByteArray("</title></head>\n<body><h1>Desculpe, algo deu errado.</h1>"
                         "<p>O servidor encontrou um erro e não pôde completar a requisição.</p>"
                         "</body></html>\n");
    return fault;
}

Fault Fault::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    // The body is set even when it is empty, so replacesAnswer() is true whatever the status.
    Fault fault;
    fault.statusCode = status;
    fault.body = body;
    fault.contentType = contentType;
    return fault;
}

Fault Fault::delay(int ms)
{
    Fault fault;
    fault.delayMs = ms;
    return fault;
}

Fault Fault::dropConnection()
{
    Fault fault;
    fault.drop = Drop::BeforeAnswer;
    return fault;
}

Fault Fault::dropMidAnswer()
{
    Fault fault;
    fault.drop = Drop::MidAnswer;
    return fault;
}

Fault Fault::latin1(bool declareCharset)
{
    Fault fault;
    fault.charset = declareCharset ? Charset::Latin1Declared : Charset::Latin1Undeclared;
    return fault;
}

Fault Fault::once() const
{
    Fault fault = *this;
    fault.onlyOnce = true;
    return fault;
}

Fault Fault::after(int ms) const
{
    Fault fault = *this;
    // Replaces an earlier delay instead of adding to it: delay(100).after(250) waits 250 ms.
    fault.delayMs = ms;
    return fault;
}

Fault Fault::inLatin1(bool declareCharset) const
{
    Fault fault = *this;
    fault.charset = declareCharset ? Charset::Latin1Declared : Charset::Latin1Undeclared;
    return fault;
}

} // namespace balcor::sim
