#pragma once

#include <QByteArray>
#include <QHash>
#include <QTcpServer>
#include <QUrl>

namespace balcor::test {

/// A tiny HTTP/1.1 server on 127.0.0.1 with canned answers per path, for clients that only need
/// a document fetched (the appcast feed). Each connection gets one answer and is closed.
class LoopbackHttpServer final : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 200;
        QByteArray contentType = "application/xml";
        QByteArray body;
    };

    LoopbackHttpServer();
    void setAnswer(const QByteArray &path, Answer answer) { m_answers.insert(path, answer); }
    QUrl url(const QString &path) const;
    int requestCount() const { return m_requests; }

private:
    void serve(QTcpSocket *socket);

    QTcpServer m_server;
    QHash<QByteArray, Answer> m_answers;
    int m_requests = 0;
};

} // namespace balcor::test
