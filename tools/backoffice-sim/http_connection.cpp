#include "http_connection.h"

#include "sim_json.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace balcor::sim {

HttpConnection::HttpConnection(QTcpSocket *socket, int serial, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_serial(serial)
{
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // A TLS handshake that fails, or a reset, may end without a clean disconnected signal.
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::readAvailable, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::readAvailable()
{
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    m_buffer += m_socket->readAll();
    // A client that keeps sending while its earlier request waits for a delayed answer must not
    // make the server buffer without end.
    if (m_buffer.size() > MaxHeaderBytes + MaxBodyBytes) {
        abort();
        return;
    }
    processBuffer();
}

void HttpConnection::processBuffer()
{
    if (m_processing)
        return;
    m_processing = true;
    QPointer<HttpConnection> self(this);
    while (!m_busy && !m_closing && !m_buffer.isEmpty()) {
        ParseResult parsed = parseHttpRequest(m_buffer);
        if (parsed.state == ParseResult::State::Incomplete)
            break;
        if (parsed.state == ParseResult::State::Invalid) {
            // After a framing error the rest of the stream cannot be trusted: answer and close.
            m_buffer.clear();
            m_closeAfterAnswer = true;
            HttpResponse response;
            response.status = parsed.errorStatus;
            response.contentType = "application/json; charset=utf-8";
            response.body = dumpJson(
                    Json {{"messages",
                           Json::array({"Requisição inválida ("
                                        + reasonPhrase(parsed.errorStatus).toStdString() + ")"})}});
            m_busy = true;
            send(response, Delivery::Cut::None);
            break;
        }
        m_buffer.remove(0, parsed.consumed);
        m_busy = true;
        m_closeAfterAnswer = parsed.request.wantsClose();
        Q_EMIT requestReady(this, parsed.request);
        if (!self)
            return;
    }
    m_processing = false;
}

void HttpConnection::answer(const HttpResponse &response, const Delivery &delivery)
{
    if (delivery.delayMs > 0) {
        QTimer::singleShot(delivery.delayMs, this,
                           [this, response, cut = delivery.cut] { send(response, cut); });
        return;
    }
    send(response, delivery.cut);
}

void HttpConnection::abort()
{
    m_closing = true;
    m_socket->abort();
}

void HttpConnection::send(const HttpResponse &response, Delivery::Cut cut)
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    switch (cut) {
    case Delivery::Cut::Silent:
        m_closing = true;
        m_socket->disconnectFromHost();
        return;
    case Delivery::Cut::Half: {
        const QByteArray whole = serializeHead(response, false) + response.body;
        // Half of the body when there is one, so that the client has seen a valid head and is
        // waiting for bytes that never come; half of the head otherwise.
        const qsizetype headSize = whole.size() - response.body.size();
        const qsizetype cutAt
                = response.body.isEmpty() ? headSize / 2 : headSize + response.body.size() / 2;
        m_closing = true;
        m_socket->write(whole.first(cutAt));
        m_socket->disconnectFromHost();
        return;
    }
    case Delivery::Cut::None:
        break;
    }
    const bool keepAlive = !m_closeAfterAnswer;
    m_socket->write(serializeHead(response, keepAlive) + response.body);
    if (!keepAlive) {
        m_closing = true;
        m_socket->disconnectFromHost();
        return;
    }
    m_busy = false;
    if (!m_processing && !m_buffer.isEmpty()) {
        // Let the write go out before the next request is handled.
        QMetaObject::invokeMethod(this, &HttpConnection::processBuffer, Qt::QueuedConnection);
    }
}

} // namespace balcor::sim
