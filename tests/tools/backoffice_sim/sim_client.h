#pragma once

#include "sim_json.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QSslConfiguration>
#include <QUrl>

/// QCOMPARE cannot take JSON values (their conversion templates trip its overloads); comparing
/// the serialised texts also shows both sides readably when they differ.
#define COMPARE_JSON(actual, expected)                                                             \
    QCOMPARE(QString::fromUtf8(balcor::sim::dumpJson(balcor::sim::Json(actual))),                  \
             QString::fromUtf8(balcor::sim::dumpJson(balcor::sim::Json(expected))))

namespace balcor::sim::test {

/// What a request came back with.
struct HttpResult
{
    int status = 0; // 0 when no HTTP answer arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray contentType;
    QByteArray body;
    qint64 elapsedMs = 0;

    Json json() const { return Json::parse(body.constBegin(), body.constEnd(), nullptr, false); }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

/// A QNetworkAccessManager that waits for each answer in a local event loop, so the in-process
/// server keeps running while the test reads straight-line.
class SimClient
{
public:
    explicit SimClient(const QUrl &baseUrl);

    /// method and path (with its query, already encoded) below the base URL.
    HttpResult send(const QByteArray &method, const QByteArray &pathAndQuery,
                    const Headers &headers = {}, const QByteArray &body = {});
    /// Starts a request without waiting; the reply belongs to the caller.
    QNetworkReply *start(const QByteArray &method, const QByteArrayView pathAndQuery,
                         const Headers &headers = {}, const QByteArray &body = {});
    static HttpResult wait(QNetworkReply *reply, int timeoutMs = 10000);

    /// POST /users/signin as the app does on a first sign-in (headers holding the text "null").
    HttpResult signin(const QString &email, const QString &password);
    /// Headers of a signed-in request for unit.
    static Headers auth(const QByteArray &token, qint64 unit = 1);

    void setSslConfiguration(const QSslConfiguration &configuration) { m_ssl = configuration; }
    void setBaseUrl(const QUrl &baseUrl) { m_base = baseUrl; }

private:
    QNetworkAccessManager m_manager;
    QUrl m_base;
    QSslConfiguration m_ssl;
};

} // namespace balcor::sim::test
