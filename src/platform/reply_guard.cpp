#include "platform/reply_guard.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace balcor {

namespace {

/// The program keeps no session of its own in cookies: the back office's token travels in a
/// header read from the store, so nothing an answer sets may reach a later request.
class NoCookieJar final : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;

    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

int defaultPort(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

QNetworkAccessManager *makeOutsideNetwork(QObject *parent)
{
    auto *manager = new QNetworkAccessManager(parent);
    manager->setCookieJar(new NoCookieJar(manager));
    manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    return manager;
}

void prepareGuardedRequest(QNetworkRequest &request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
}

bool ReplyGuard::sameOrigin(const QUrl &from, const QUrl &to)
{
    return from.scheme().compare(to.scheme(), Qt::CaseInsensitive) == 0
            && from.host().compare(to.host(), Qt::CaseInsensitive) == 0
            && defaultPort(from) == defaultPort(to);
}

ReplyGuard::ReplyGuard(QNetworkReply *reply, ReplyLimits limits)
    : QObject(reply)
    , m_reply(reply)
    , m_limits(limits)
    , m_origin(reply->request().url())
{
    connect(reply, &QNetworkReply::redirected, this, [this](const QUrl &target) {
        if (!sameOrigin(m_origin, target)) {
            m_refusedTarget = target;
            fail(Breach::CrossOriginRedirect);
            return;
        }
        m_body.clear(); // whatever the redirecting answer carried is not the answer
        Q_EMIT m_reply->redirectAllowed();
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        // A declared length above the cap fails before a byte of the body is taken.
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_limits.maxBytes)
            fail(Breach::TooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, this, &ReplyGuard::readSome);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { fail(Breach::Deadline); });
    m_deadline.start(m_limits.deadline);
}

void ReplyGuard::readSome()
{
    if (m_breach != Breach::None)
        return;
    const qint64 available = m_reply->bytesAvailable();
    if (m_body.size() + available > m_limits.maxBytes) {
        fail(Breach::TooLarge);
        return;
    }
    m_body.append(m_reply->read(available));
}

void ReplyGuard::fail(Breach breach)
{
    if (m_breach != Breach::None || m_reply->isFinished())
        return;
    m_breach = breach;
    m_deadline.stop();
    m_reply->abort();
}

QByteArray ReplyGuard::takeBody()
{
    readSome();
    m_deadline.stop();
    return std::exchange(m_body, {});
}

std::string ReplyGuard::breachText() const
{
    switch (m_breach) {
    case Breach::None:
        return {};
    case Breach::CrossOriginRedirect:
        return "refused a redirect to another origin ("
                + m_refusedTarget.toDisplayString().toStdString() + ")";
    case Breach::TooLarge:
        return "the answer is larger than " + std::to_string(m_limits.maxBytes) + " bytes";
    case Breach::Deadline:
        return "no complete answer within " + std::to_string(m_limits.deadline.count()) + " ms";
    }
    return {};
}

} // namespace balcor
