#pragma once

#include "fault.h"
#include "recorded_request.h"
#include "sim_json.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <memory>

class QTcpServer;

namespace balcor::sim {

class HttpConnection;
struct HttpRequest;
struct HttpResponse;

/// Keys of the endpoints for setFault (and RecordedRequest::endpoint).
namespace Endpoint {
inline constexpr char Signin[] = "signin"; // POST /users/signin
inline constexpr char ForgetPassword[] = "forget_password"; // POST /users/forget_password
inline constexpr char Products[] = "products"; // GET /products
inline constexpr char Users[] = "users"; // GET /users
inline constexpr char Sales[] = "sales"; // GET /sales?date=&salesman_id=&charged_id=
inline constexpr char Sale[] = "sale"; // GET /sales/:id
inline constexpr char Cfe[] = "cfe"; // POST /sales/:id/cfe
inline constexpr char Cancel[] = "cancel"; // DELETE /sales/:id
inline constexpr char Appcast[] = "appcast"; // GET /balcor/Zedarir/appcast.xml
inline constexpr char Any[] = "*"; // every endpoint above that has no fault of its own
} // namespace Endpoint

/// The shop's cloud back office as far as the app sees it: the /api/v3 JSON endpoints and the
/// update feed, served over real HTTP/1.1 (optionally TLS) on 127.0.0.1, with demo data that tests
/// can replace, a record of every request, and faults to switch on per endpoint.
///
/// Sign-in checks e-mail (case-insensitively) and password and answers with the account's token;
/// every other /api/v3 endpoint but forget_password wants that token, alone, in "Authorization",
/// and a known unit id in "X-Company-Id", whose data it serves. Products, people and sales
/// with a "company_id" belong to that unit only; those without one to every unit.
///
/// Lives in the thread that created it: a client on the same thread must wait with an event loop
/// (QSignalSpy::wait, QTRY_*), never with a blocking waitFor* call.
class BackofficeServer final : public QObject
{
    Q_OBJECT
public:
    /// Starts with the demo data of the current day.
    explicit BackofficeServer(QObject *parent = nullptr);
    ~BackofficeServer() override;

    // --- Listening --------------------------------------------------------------------------

    /// Serves TLS with this certificate and private key (PEM files; an RSA or EC key). Call before
    /// listen. False, with errorString(), when a file cannot be read.
    bool setTls(const QString &certificateFile, const QString &keyFile);
    /// Listens on 127.0.0.1; port 0 takes a free one. False, with errorString(), on failure.
    bool listen(quint16 port = 0);
    void close();
    bool isListening() const;
    quint16 port() const;
    bool isTls() const;
    /// http(s)://127.0.0.1:PORT/api/v3
    QUrl baseUrl() const;
    /// http(s)://127.0.0.1:PORT/balcor/Zedarir/appcast.xml
    QUrl appcastUrl() const;
    QString errorString() const;

    // --- Data ---------------------------------------------------------------------------------

    /// Everything at once: {"units", "accounts", "products", "people", "sales"}, each an array
    /// (see makeDemoData). Accounts are {"id", "name", "email", "password", "company_id"}.
    /// False, with the reason in *error, when the shape is wrong; the data is then unchanged.
    bool setData(const Json &data, QString *error = nullptr);
    Json data() const;
    /// Reads a JSON file in the form of setData.
    bool loadData(const QString &path, QString *error = nullptr);

    Json units() const;
    void setUnits(const Json &units);
    Json products() const;
    void setProducts(const Json &products);
    /// The people that GET /users lists.
    Json people() const;
    void setPeople(const Json &people);
    /// All sales of every unit, as stored (newest first in the demo data).
    Json sales() const;
    /// Sales are served as stored, so a test may put any JSON in them; the server reads only
    /// "id", "company_id", "created_at", "salesman_id", "charged_id" and "status".
    void setSales(const Json &sales);
    /// The stored sale, with the changes reports made to it; null when there is none.
    Json sale(qint64 id) const;
    /// Adds or replaces a sale (matched by "id").
    void putSale(const Json &sale);
    /// Adds an account that can sign in, at home in unitId; returns its id. An account with the
    /// same e-mail is replaced.
    qint64 addUser(const QString &email, const QString &password, qint64 unitId = 1);
    /// The token that sign-in gives the account, without signing in (for tests that start from a
    /// signed-in store). Empty for an unknown e-mail.
    QByteArray tokenFor(const QString &email) const;
    /// Gives every account a new token, so that the ones clients hold stop working (an expired
    /// session).
    void revokeTokens();

    /// The update feed; its enclosures point back at this server.
    QByteArray appcast() const;
    /// The version the feed advertises: shortVersion as sparkle:shortVersionString and build as
    /// sparkle:version (shortVersion when build is empty).
    void setAppcastVersion(const QString &shortVersion, const QString &build = {});
    /// Serves these bytes as the feed instead (for malformed feeds); an empty array restores it.
    void setAppcast(const QByteArray &feed);

    // --- Record -------------------------------------------------------------------------------

    QList<RecordedRequest> requests() const;
    /// The recorded requests that reached endpoint (a key of Endpoint).
    QList<RecordedRequest> requests(QByteArrayView endpoint) const;
    void clearRequests();
    /// Reports of emission and of cancellation that were accepted, in arrival order.
    QList<Report> emissions() const;
    QList<Report> cancellations() const;

    // --- Faults -------------------------------------------------------------------------------

    /// Makes endpoint (a key of Endpoint, or "*" for all) misbehave until cleared (or once, see
    /// Fault::once). False for an unknown key.
    bool setFault(QByteArrayView endpoint, const Fault &fault);
    void clearFault(QByteArrayView endpoint);
    void clearFaults();

Q_SIGNALS:
    /// A request arrived (it is already in requests()).
    void requestReceived(const balcor::sim::RecordedRequest &request);
    /// The server decided the answer to request: status is what it will send, 0 when the
    /// connection is dropped instead.
    void requestAnswered(const balcor::sim::RecordedRequest &request, int status);

private:
    struct Account
    {
        qint64 id = 0;
        QString name;
        QString email;
        QString password;
        qint64 companyId = 0;
        QByteArray token;
    };

    void acceptConnections();
    void handle(HttpConnection *connection, const HttpRequest &request);
    QByteArray routeOf(const HttpRequest &request, qint64 *saleId) const;
    HttpResponse dispatch(const QByteArray &endpoint, const HttpRequest &request, qint64 saleId);

    HttpResponse signin(const HttpRequest &request);
    HttpResponse forgetPassword(const HttpRequest &request);
    HttpResponse listProducts(qint64 unitId) const;
    HttpResponse listPeople(qint64 unitId) const;
    HttpResponse listSales(const HttpRequest &request, qint64 unitId) const;
    HttpResponse showSale(qint64 saleId, qint64 unitId) const;
    HttpResponse reportEmission(const HttpRequest &request, qint64 saleId, qint64 unitId);
    HttpResponse reportCancellation(const HttpRequest &request, qint64 saleId, qint64 unitId);
    HttpResponse appcastResponse() const;

    Json *findSale(qint64 id, qint64 unitId);
    const Json *findSale(qint64 id, qint64 unitId) const;
    QByteArray makeToken(const QString &email);
    static bool belongsTo(const Json &record, qint64 unitId);

    std::unique_ptr<QTcpServer> m_listener;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QString m_error;
    int m_connections = 0;
    quint64 m_tokenGeneration = 0;

    Json m_units;
    QList<Account> m_accounts;
    Json m_products;
    Json m_people;
    Json m_sales;

    QString m_appcastShortVersion;
    QString m_appcastBuild;
    QByteArray m_appcastOverride;

    QList<RecordedRequest> m_requests;
    QList<Report> m_emissions;
    QList<Report> m_cancellations;
    QHash<QByteArray, Fault> m_faults;
};

} // namespace balcor::sim
