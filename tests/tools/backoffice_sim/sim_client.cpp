#include "sim_client.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QTimer>

namespace balcor::sim::test {

SimClient::SimClient(const QUrl &baseUrl)
    : m_base(baseUrl)
    , m_ssl(QSslConfiguration::defaultConfiguration())
{ }

QNetworkReply *SimClient::start(const QByteArray &method, const QByteArrayView pathAndQuery,
                                const Headers &headers, const QByteArray &body)
{
    // fromEncoded keeps the query exactly as given ("%20" stays "%20", ":" stays ":").
    QNetworkRequest request(QUrl::fromEncoded(m_base.toEncoded() + pathAndQuery.toByteArray()));
    request.setSslConfiguration(m_ssl);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    return m_manager.sendCustomRequest(request, method, body);
}

HttpResult SimClient::wait(QNetworkReply *reply, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    HttpResult result;
    result.elapsedMs = clock.elapsed();
    if (!reply->isFinished()) {
        reply->abort();
        result.error = QNetworkReply::TimeoutError;
    } else {
        result.error = reply->error();
    }
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->rawHeader("Content-Type");
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

HttpResult SimClient::send(const QByteArray &method, const QByteArray &pathAndQuery,
                           const Headers &headers, const QByteArray &body)
{
    return wait(start(method, pathAndQuery, headers, body));
}

HttpResult SimClient::signin(const QString &email, const QString &password)
{
    const Json body {{"email", email.toStdString()}, {"password", password.toStdString()}};
    return send("POST", "/users/signin",
                {{"Content-Type", "application/json; charset=utf-8"},
                 {"X-Origin", "TABLET"},
                 {"X-Company-Id", "null"},
                 {"Authorization", "null"}},
                dumpJson(body));
}

Headers SimClient::auth(const QByteArray &token, qint64 unit)
{
    return {{"Content-Type", "application/json"},
            {"X-Origin", "TABLET"},
            {"X-Company-Id", QByteArray::number(unit)},
            {"Authorization", token}};
}

} // namespace balcor::sim::test
