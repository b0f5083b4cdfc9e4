#include "support/loopback_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace balcor::test {

LoopbackHttpServer::LoopbackHttpServer()
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("cannot listen on loopback");
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void LoopbackHttpServer::serve(QTcpSocket *socket)
{
    // Wait for the whole request: its head, then as many body bytes as it declares.
    const QByteArray received = socket->property("received").toByteArray() + socket->readAll();
    socket->setProperty("received", received);
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0 || socket->property("served").toBool())
        return;
    const QByteArray head = received.left(headEnd);
    qsizetype bodyLength = 0;
    for (const QByteArray &line : head.split('\n'))
        if (line.toLower().startsWith("content-length:"))
            bodyLength = line.mid(15).trimmed().toLongLong();
    if (received.size() < headEnd + 4 + bodyLength)
        return;
    socket->setProperty("served", true);
    m_requests.append(received);
    const QList<QByteArray> parts = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray path = parts.size() > 1 ? parts[1] : QByteArray();
    const Answer answer = m_answers.value(path, Answer {404, "text/plain", "not found"});
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status)
            + " X\r\nContent-Type: " + answer.contentType + "\r\n";
    if (answer.declareLength)
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (const auto &[name, value] : answer.headers)
        out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (answer.trickleMs > 0) {
        socket->write(out);
        trickle(socket, answer.body, answer.trickleMs);
        return;
    }
    socket->write(out + answer.body);
    socket->disconnectFromHost();
}

void LoopbackHttpServer::trickle(QTcpSocket *socket, QByteArray rest, int ms)
{
    QPointer<QTcpSocket> alive(socket);
    QTimer::singleShot(ms, this, [this, alive, rest, ms] {
        if (!alive || alive->state() != QAbstractSocket::ConnectedState)
            return;
        if (rest.isEmpty()) {
            alive->disconnectFromHost();
            return;
        }
        alive->write(rest.left(1));
        trickle(alive, rest.mid(1), ms);
    });
}

} // namespace balcor::test
