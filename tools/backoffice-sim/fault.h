#pragma once

#include "sim_json.h"

#include <QByteArray>

#include <optional>

namespace balcor::sim {

/// How one endpoint misbehaves, installed with BackofficeServer::setFault.
///
/// A fault that sets a status or a body replaces the endpoint: the request is recorded but not
/// handled, so nothing changes on the server. A fault that only delays, drops or re-encodes lets
/// the endpoint handle the request as usual (a report is applied, a sale updated) and then spoils
/// the delivery of its answer — the case of a back office that did the work while the client saw
/// a failure.
struct Fault
{
    /// What happens to the connection instead of a complete answer.
    enum class Drop {
        None,
        BeforeAnswer, // closed without a byte of answer
        MidAnswer, // head (with the full Content-Length) and half the body, then closed
    };
    /// Character set of the answer body.
    enum class Charset {
        Utf8, // as the back office normally answers: UTF-8, declared
        Latin1Declared, // ISO-8859-1 bytes, "charset=ISO-8859-1" in the content type
        Latin1Undeclared, // ISO-8859-1 bytes, no charset parameter
    };

    int statusCode = 0; // 0: the endpoint's own status (or 200 when the body is replaced)
    std::optional<QByteArray> body; // replaces the endpoint's body
    QByteArray contentType; // with body; empty: application/json; charset=utf-8
    int delayMs = 0; // the answer leaves after this delay; the server keeps serving meanwhile
    Drop drop = Drop::None;
    Charset charset = Charset::Utf8;
    bool onlyOnce = false; // removed after it has fired once

    /// Answers status with a JSON body.
    static Fault json(int status, const Json &body);
    /// Answers status with {"messages": value}; value may be any JSON (a list of texts, a text, an
    /// object, a number, null). For a failure without "messages" use json(status, Json::object()).
    static Fault messages(int status, const Json &value);
    /// Answers status with an HTML error page, as a proxy or a crashed framework does.
    static Fault html(int status);
    /// Answers status with exactly these bytes and content type (for a body that is not JSON).
    static Fault raw(int status, const QByteArray &body,
                     const QByteArray &contentType = "text/plain");
    /// The endpoint's normal answer, after ms milliseconds.
    static Fault delay(int ms);
    /// The endpoint handles the request, then the connection is closed with no answer.
    /// QNetworkAccessManager may send the request again by itself on a fresh connection when one
    /// closes without a byte of answer, so the endpoint can see it twice (and a once() fault can
    /// then go unnoticed by the client).
    static Fault dropConnection();
    /// The endpoint handles the request, then half of its answer is sent and the connection closed.
    static Fault dropMidAnswer();
    /// The endpoint's normal answer, encoded in ISO-8859-1, with or without the charset parameter.
    static Fault latin1(bool declareCharset);

    /// The same fault, removed after its first use.
    Fault once() const;
    /// The same fault, delivered after ms milliseconds.
    Fault after(int ms) const;
    /// The same fault with its body encoded in ISO-8859-1.
    Fault inLatin1(bool declareCharset) const;

    /// Whether the endpoint's handler is bypassed.
    bool replacesAnswer() const { return statusCode != 0 || body.has_value(); }
};

} // namespace balcor::sim
