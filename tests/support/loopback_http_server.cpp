#include "support/loopback_http_server.h"

#include <QTcpSocket>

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
    // Wait for the whole request head; GET requests carry no body.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    socket->setProperty("head", head);
    if (!head.contains("\r\n\r\n") || socket->property("served").toBool())
        return;
    socket->setProperty("served", true);
    ++m_requests;
    const QList<QByteArray> parts = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray path = parts.size() > 1 ? parts[1] : QByteArray();
    const Answer answer = m_answers.value(path, Answer {404, "text/plain", "not found"});
    socket->write("HTTP/1.1 " + QByteArray::number(answer.status)
                  + " X\r\nContent-Type: " + answer.contentType
                  + "\r\nContent-Length: " + QByteArray::number(answer.body.size())
                  + "\r\nConnection: close\r\n\r\n" + answer.body);
    socket->disconnectFromHost();
}

} // namespace balcor::test
