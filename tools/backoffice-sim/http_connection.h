#pragma once

#include "http_message.h"

#include <QByteArray>
#include <QObject>

class QTcpSocket;

namespace balcor::sim {

/// How an answer leaves the server.
struct Delivery
{
    enum class Cut {
        None,
        Silent, // close without a byte of answer
        Half, // the head and half the body, then close
    };
    int delayMs = 0;
    Cut cut = Cut::None;
};

/// One client connection: reads requests one at a time (later ones wait in the buffer, so
/// pipelined or eager clients are answered in order), and delivers each answer as told — at once,
/// after a delay, cut off halfway or not at all. Deletes itself when the socket disconnects.
class HttpConnection final : public QObject
{
    Q_OBJECT
public:
    /// Takes ownership of socket (made a child of the connection).
    HttpConnection(QTcpSocket *socket, int serial, QObject *parent = nullptr);
    ~HttpConnection() override;

    int serial() const { return m_serial; }
    /// Answers the request last announced by requestReady. Must be called exactly once per request.
    void answer(const HttpResponse &response, const Delivery &delivery = {});
    /// Closes the connection at once, dropping whatever is pending.
    void abort();

Q_SIGNALS:
    void requestReady(balcor::sim::HttpConnection *connection,
                      const balcor::sim::HttpRequest &request);

private:
    void readAvailable();
    void processBuffer();
    void send(const HttpResponse &response, Delivery::Cut cut);

    QTcpSocket *m_socket;
    int m_serial;
    QByteArray m_buffer;
    bool m_busy = false; // a request is waiting for its answer
    bool m_processing = false; // inside processBuffer, which picks up the next request itself
    bool m_closeAfterAnswer = false;
    bool m_closing = false;
};

} // namespace balcor::sim
