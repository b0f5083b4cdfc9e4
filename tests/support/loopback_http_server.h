#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

namespace balcor::test {

/// A tiny HTTP/1.1 server on 127.0.0.1 with canned answers per path, for clients whose own
/// behaviour is under test (redirects, cookies, sizes, slow answers). Each connection gets one
/// answer and is closed.
class LoopbackHttpServer final : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 200;
        QByteArray contentType = "application/xml";
        QByteArray body;
        /// More header lines, e.g. {"Location", "http://..."} or {"Set-Cookie", "a=b"}.
        QList<QPair<QByteArray, QByteArray>> headers = {};
        /// Without Content-Length the body ends when the connection closes.
        bool declareLength = true;
        /// The body leaves one byte every trickleMs milliseconds (0: at once).
        int trickleMs = 0;
    };

    LoopbackHttpServer();
    void setAnswer(const QByteArray &path, Answer answer) { m_answers.insert(path, answer); }
    QUrl url(const QString &path) const;
    int requestCount() const { return m_requests.size(); }
    /// Each request received: its head (request line and header lines) and its body.
    const QList<QByteArray> &requests() const { return m_requests; }

private:
    void serve(QTcpSocket *socket);
    void trickle(QTcpSocket *socket, QByteArray rest, int ms);

    QTcpServer m_server;
    QHash<QByteArray, Answer> m_answers;
    QList<QByteArray> m_requests;
};

} // namespace balcor::test
