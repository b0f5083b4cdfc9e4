#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace balcor {

/// Bounds on one answer from an outside service.
struct ReplyLimits
{
    qint64 maxBytes = 0; ///< the body may not grow beyond this
    std::chrono::milliseconds deadline {0}; ///< the whole exchange, redirects included
};

/// A network manager for outside services: it keeps no cookies (one answer's session must never
/// ride along with a later request) and leaves every redirect to a ReplyGuard.
QNetworkAccessManager *makeOutsideNetwork(QObject *parent);

/// Asks the guard to vet this request's redirects; call before sending it.
void prepareGuardedRequest(QNetworkRequest &request);

/// Watches one reply of an outside service and aborts it when the service oversteps: a redirect
/// to another origin (scheme, host, port) — where Qt would re-send the Authorization header and,
/// on 307/308, the body —, a body above the cap, or an exchange past its deadline. It reads the
/// body as it arrives, so the answer is held once, never buffered whole by the reply first.
class ReplyGuard final : public QObject
{
    Q_OBJECT
public:
    enum class Breach { None, CrossOriginRedirect, TooLarge, Deadline };

    /// Starts watching at once; the reply must come from a prepareGuardedRequest() request.
    ReplyGuard(QNetworkReply *reply, ReplyLimits limits);

    Breach breach() const { return m_breach; }
    /// What was overstepped, for the diagnostic output; empty when nothing was.
    std::string breachText() const;
    /// The body received; call once the reply has finished.
    QByteArray takeBody();

    /// Whether a redirect from `from` to `to` stays on the same origin.
    static bool sameOrigin(const QUrl &from, const QUrl &to);

private:
    void readSome();
    void fail(Breach breach);

    QNetworkReply *m_reply;
    ReplyLimits m_limits;
    QUrl m_origin;
    QUrl m_refusedTarget;
    QByteArray m_body;
    QTimer m_deadline;
    Breach m_breach = Breach::None;
};

} // namespace balcor
