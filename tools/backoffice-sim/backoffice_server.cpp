/*
 * Simulates the shop's back office over HTTP: the listener takes connections, each is handed to an
 * HttpConnection, and its requests arrive in handle. There routeOf turns method and path into an
 * endpoint key, the request is recorded, a fault may be picked, and dispatch checks token and unit
 * before one of the endpoint methods builds the answer. Those methods work on the same JSON arrays
 * that the public getters and setters use, so a change made on either side shows on the other.
 * setTls has to precede listen, because listen copies certificate and key into the listener.
 */
#include "backoffice_server.h"

#include "backoffice_dates.h"
#include "demo_data.h"
#include "http_connection.h"
#include "http_message.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutex>
#include <QSslSocket>
#include <QTcpServer>

#include <optional>

namespace balcor::sim {

namespace {

// Also the content type of a fault answer that names none of its own.
const QByteArray JsonType = QByteArrayLiteral("application/json; charset=utf-8");
// Has no trailing slash: baseUrl uses it as the whole path, and routeOf checks for the slash after
// it separately.
const QByteArray ApiPrefix = QByteArrayLiteral("/api/v3");
const QByteArray AppcastPath = QByteArrayLiteral("/balcor/Zedarir/appcast.xml");

// Accepts plain TCP, or wraps each socket in TLS before the connection sees it. Written on
// QTcpServer because Qt 6.4 has no QSslServer.
class Listener final : public QTcpServer
{
public:
    // A null certificate selects plain TCP. Both fields are read for every incoming connection, so
    // they are set before listening starts.
    QSslCertificate certificate;
    QSslKey key;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (certificate.isNull()) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        // The listener is the parent, so a socket that nobody has fetched yet is deleted together
        // with it.
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        // The server does not ask clients for a certificate of their own.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        // Queuing the socket does not announce it yet: QTcpServer emits newConnection after this
        // method returns, and by then the handshake has been started.
        addPendingConnection(socket);
        socket->startServerEncryption();
    }
};

HttpResponse jsonAnswer(int status, const Json &body)
{
    return {status, JsonType, dumpJson(body)};
}

// Errors share one shape, {"messages": ["text"]}, with the status telling them apart.
HttpResponse messagesAnswer(int status, const QString &message)
{
    return jsonAnswer(status, Json {{"messages", Json::array({toStd(message)})}});
}

// Accepts JSON integers only: 12 gives 12, while 12.0, "12" and null give no value. An empty
// result differs from every real id, so callers can compare it with one directly.
std::optional<qint64> integerOf(const Json &value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

std::optional<qint64> digitsValue(const QByteArray &text)
{
    // Eighteen digits at most keep the number below 10^18, which fits a qint64, so toLongLong
    // cannot overflow.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    // Signs and blanks are refused too, which toLongLong alone would accept: "42" gives 42 and
    // "007" gives 7, but "-1" and "+5" give nothing.
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return text.toLongLong();
}

// Anything that is not a JSON string, a missing field read as null included, becomes an empty
// text.
QString textOf(const Json &value)
{
    return value.is_string() ? toQt(value.get<std::string>()) : QString();
}

// Query parameters as a form decoder reads them ("+" is a blank, %XX a byte); first value wins.
QHash<QByteArray, QByteArray> queryParameters(const QByteArray &target)
{
    QHash<QByteArray, QByteArray> parameters;
    const qsizetype mark = target.indexOf('?');
    if (mark < 0)
        return parameters;
    for (QByteArray pair : target.sliced(mark + 1).split('&')) {
        if (pair.isEmpty())
            continue;
        // Has to come before the percent decoding, or an encoded plus would turn into a blank as
        // well: "a%2Bb+c" becomes "a%2Bb c" here and "a+b c" once decoded.
        pair.replace('+', ' ');
        // The pair is split while still encoded, so a %3D inside a name or value is not taken for
        // the separator. A pair without "=" is a name with an empty value.
        const qsizetype equals = pair.indexOf('=');
        const QByteArray name
                = QByteArray::fromPercentEncoding(equals < 0 ? pair : pair.first(equals));
        const QByteArray value = equals < 0
                ? QByteArray("")
                : QByteArray::fromPercentEncoding(pair.sliced(equals + 1));
        if (!parameters.contains(name))
            parameters.insert(name, value);
    }
    return parameters;
}

std::optional<Json> parseBody(const QByteArray &body)
{
    // The last argument turns exceptions off; malformed text then yields a discarded value, which
    // is reported as no value. The text "null" is valid JSON and does give a value, so callers
    // still check for an object.
    Json value = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// A text field of a report: a JSON string or null, and present.
bool isTextOrNull(const Json &body, const char *key)
{
    // contains goes first because operator[] on a const object requires the key to exist.
    return body.contains(key) && (body[key].is_string() || body[key].is_null());
}

// Cuts off the parameters: "application/json; charset=utf-8" becomes "application/json".
QByteArray mediaType(const QByteArray &contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    return (semicolon < 0 ? contentType : contentType.first(semicolon)).trimmed();
}

// Tests start a server per case; generating the week of sales each time would dominate their run
// time, so the data of the current minute is made once per process and copied.
Json currentDemoData()
{
    static QMutex mutex;
    static QDateTime madeFor;
    static Json data;
    QDateTime minute = QDateTime::currentDateTime();
    // Dropping seconds and milliseconds makes calls within one minute compare equal: 14:05:09 and
    // 14:05:58 both become 14:05:00.
    minute.setTime(QTime(minute.time().hour(), minute.time().minute()));
    // Held until the return value has been copied, so another thread cannot replace data halfway
    // through the copy.
    const QMutexLocker lock(&mutex);
    // madeFor starts out invalid and so differs from any real minute, which makes the first call
    // generate the data.
    if (minute != madeFor) {
        data = makeDemoData(minute);
        madeFor = minute;
    }
    return data;
}

} // namespace

BackofficeServer::BackofficeServer(QObject *parent)
    : QObject(parent)
    , m_appcastShortVersion(QStringLiteral("0.2.0"))
    , m_appcastBuild(QStringLiteral("0.2.0"))
{
    QString error;
    // Going through setData gives the demo accounts their tokens and leaves every data member an
    // array. A rejection ends the process, since there would be nothing to serve.
    if (!setData(currentDemoData(), &error))
        qFatal("demo data rejected: %s", qPrintable(error));
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the full
// QTcpServer type, which the header only declares.
BackofficeServer::~BackofficeServer() = default;

// --- Listening ---------------------------------------------------------------------------------

bool BackofficeServer::setTls(const QString &certificateFile, const QString &keyFile)
{
    if (!QSslSocket::supportsSsl()) {
        m_error = QStringLiteral("TLS is not available in this Qt build");
        return false;
    }
    const QList<QSslCertificate> certificates
            = QSslCertificate::fromPath(certificateFile, QSsl::Pem);
    if (certificates.isEmpty()) {
        m_error = QStringLiteral("no PEM certificate in ") + certificateFile;
        return false;
    }
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read ") + keyFile;
        return false;
    }
    const QByteArray pem = file.readAll();
    QSslKey key;
    // QSslKey has to be told the algorithm and is null when the key is of another kind, so each
    // one is tried until a key loads.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        m_error = QStringLiteral("no usable PEM private key in ") + keyFile;
        return false;
    }
    // Stored only once both files have been read, so a failed call leaves the earlier certificate
    // and key in place. Of several certificates in the file, the first is used.
    m_certificate = certificates.first();
    m_key = key;
    return true;
}

bool BackofficeServer::listen(quint16 port)
{
    // Frees the port held by an earlier listen, so listening again on the same number is possible.
    // It also means that a failed call leaves the server closed, not on its old port.
    close();
    auto listener = std::make_unique<Listener>();
    listener->certificate = m_certificate;
    listener->key = m_key;
    if (!listener->listen(QHostAddress::LocalHost, port)) {
        m_error = listener->errorString();
        return false;
    }
    // Connected before control returns to the event loop, which is what delivers new connections,
    // so none is missed.
    connect(listener.get(), &QTcpServer::newConnection, this, &BackofficeServer::acceptConnections);
    m_listener = std::move(listener);
    return true;
}

// Ends the listener first so that no new client gets in, then aborts the connections already
// accepted, which are direct children of this object. Data, faults and records stay, and listen
// can be called again.
void BackofficeServer::close()
{
    if (m_listener)
        m_listener->close();
    m_listener.reset();
    // findChildren returns a list of its own, so the loop does not depend on the child list
    // staying the same while connections are aborted.
    for (HttpConnection *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly))
        connection->abort();
}

bool BackofficeServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

// Tells the port actually taken, which is how a caller learns it after listen(0). Gives 0 while
// not listening.
quint16 BackofficeServer::port() const
{
    return isListening() ? m_listener->serverPort() : 0;
}

// Follows the stored certificate, not the running listener, so it answers before listen as well.
bool BackofficeServer::isTls() const
{
    return !m_certificate.isNull();
}

// Carries the real port only after a successful listen, so clients should ask for it afterwards.
QUrl BackofficeServer::baseUrl() const
{
    QUrl url;
    url.setScheme(isTls() ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    url.setPath(QString::fromLatin1(ApiPrefix));
    return url;
}

QUrl BackofficeServer::appcastUrl() const
{
    QUrl url = baseUrl();
    url.setPath(QString::fromLatin1(AppcastPath));
    return url;
}

QString BackofficeServer::errorString() const
{
    return m_error;
}

void BackofficeServer::acceptConnections()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is emptied each
    // time. m_listener is tested on every round because the signal handler may run while the
    // server is being closed.
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        // Serials start at 1 and are not reset by close, so a recorded request can be traced to
        // its connection even across several listen calls.
        auto *connection = new HttpConnection(socket, ++m_connections, this);
        connect(connection, &HttpConnection::requestReady, this, &BackofficeServer::handle);
    }
}

// --- Data --------------------------------------------------------------------------------------

bool BackofficeServer::setData(const Json &data, QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (!data.is_object())
        return fail(QStringLiteral("the data is not a JSON object"));
    for (const char *key : {"units", "accounts", "products", "people", "sales"}) {
        if (data.contains(key) && !data[key].is_array())
            return fail(QStringLiteral("\"%1\" is not an array").arg(QLatin1String(key)));
    }
    const Json units = data.value("units", Json::array());
    for (const Json &unit : units) {
        // value() with a null default turns a missing key into null, which integerOf rejects, so
        // absent and mistyped ids fail the same way.
        if (!unit.is_object() || !integerOf(unit.value("id", Json())))
            return fail(QStringLiteral("every unit needs an integer \"id\""));
    }
    QList<Account> accounts;
    for (const Json &entry : data.value("accounts", Json::array())) {
        if (!entry.is_object() || !entry.value("email", Json()).is_string()
            || !entry.value("password", Json()).is_string())
            return fail(QStringLiteral("every account needs \"email\" and \"password\" texts"));
        Account account;
        // 0 marks an account without a usable id; it gets a number below, once the highest given
        // id is known.
        account.id = integerOf(entry.value("id", Json())).value_or(0);
        account.name = textOf(entry.value("name", Json()));
        account.email = textOf(entry["email"]);
        account.password = textOf(entry["password"]);
        // Without a company the account belongs to the first unit, or to 0 when there are no
        // units. The unit check above guarantees that front() has an integer id.
        account.companyId
                = integerOf(entry.value("company_id", Json()))
                          .value_or(units.empty() ? 0 : units.front()["id"].get<qint64>());
        accounts.append(account);
    }
    for (const Json &sale : data.value("sales", Json::array())) {
        if (!sale.is_object() || !integerOf(sale.value("id", Json())))
            return fail(QStringLiteral("every sale needs an integer \"id\""));
    }

    m_units = units;
    m_products = data.value("products", Json::array());
    m_people = data.value("people", Json::array());
    m_sales = data.value("sales", Json::array());
    // Missing ids are numbered above the highest given one: for accounts with ids 7, none and 3,
    // nextId goes from 1 to 8, and the second account becomes 8.
    qint64 nextId = 1;
    for (const Account &account : accounts)
        nextId = qMax(nextId, account.id + 1);
    for (Account &account : accounts) {
        if (account.id == 0)
            account.id = nextId++;
        account.token = makeToken(account.email);
    }
    m_accounts = accounts;
    return true;
}

// Rebuilds the form that setData accepts. Tokens are left out because setData derives them again
// from the e-mail.
Json BackofficeServer::data() const
{
    Json accounts = Json::array();
    for (const Account &account : m_accounts) {
        accounts.push_back(Json {{"id", account.id},
                                 {"name", toStd(account.name)},
                                 {"email", toStd(account.email)},
                                 {"password", toStd(account.password)},
                                 {"company_id", account.companyId}});
    }
    return Json {{"units", m_units},
                 {"accounts", accounts},
                 {"products", m_products},
                 {"people", m_people},
                 {"sales", m_sales}};
}

bool BackofficeServer::loadData(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read ") + path + QStringLiteral(": ")
                    + file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    // Parsed without exceptions, so a broken file ends in the error text below instead of a throw.
    const Json data = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (data.is_discarded()) {
        if (error)
            *error = path + QStringLiteral(" is not JSON");
        return false;
    }
    return setData(data, error);
}

Json BackofficeServer::units() const
{
    return m_units;
}
// Like the other setters, turns anything but an array into an empty one, since the rest of the
// class iterates and inserts into these members as arrays. Unlike setData, it does not check the
// entries.
void BackofficeServer::setUnits(const Json &units)
{
    m_units = units.is_array() ? units : Json::array();
}
Json BackofficeServer::products() const
{
    return m_products;
}
void BackofficeServer::setProducts(const Json &products)
{
    m_products = products.is_array() ? products : Json::array();
}
Json BackofficeServer::people() const
{
    return m_people;
}
void BackofficeServer::setPeople(const Json &people)
{
    m_people = people.is_array() ? people : Json::array();
}
Json BackofficeServer::sales() const
{
    return m_sales;
}
void BackofficeServer::setSales(const Json &sales)
{
    m_sales = sales.is_array() ? sales : Json::array();
}

// Searches all units, unlike findSale, and returns a copy, so changing the result does not touch
// the stored sale.
Json BackofficeServer::sale(qint64 id) const
{
    for (const Json &sale : m_sales) {
        if (sale.is_object() && integerOf(sale.value("id", Json())) == id)
            return sale;
    }
    return nullptr;
}

void BackofficeServer::putSale(const Json &sale)
{
    const std::optional<qint64> id
            = sale.is_object() ? integerOf(sale.value("id", Json())) : std::nullopt;
    for (Json &stored : m_sales) {
        // id is tested first because two empty optionals compare equal: without it, a sale lacking
        // an id would replace the first stored sale that lacks one too.
        if (id && stored.is_object() && integerOf(stored.value("id", Json())) == id) {
            stored = sale;
            return;
        }
    }
    // New sales go to the front, which keeps the newest-first order. A sale without an integer id
    // always ends up here.
    m_sales.insert(m_sales.begin(), sale);
}

qint64 BackofficeServer::addUser(const QString &email, const QString &password, qint64 unitId)
{
    // One above the highest id among accounts and people, so the new user clashes with neither:
    // with accounts up to 4 and people up to 9 the result is 10. An account about to be replaced
    // still counts, so its successor gets a new id.
    qint64 id = 1;
    for (const Account &account : m_accounts)
        id = qMax(id, account.id + 1);
    for (const Json &person : m_people) {
        if (person.is_object())
            id = qMax(id, integerOf(person.value("id", Json())).value_or(0) + 1);
    }
    m_accounts.removeIf([&email](const Account &a) {
        return a.email.compare(email, Qt::CaseInsensitive) == 0;
    });
    // The name is the part of the e-mail before the "@". A replaced account keeps its token,
    // because the token depends on e-mail and generation but not on the password.
    m_accounts.append(
            {id, email.section(QLatin1Char('@'), 0, 0), email, password, unitId, makeToken(email)});
    return id;
}

QByteArray BackofficeServer::tokenFor(const QString &email) const
{
    for (const Account &account : m_accounts) {
        if (account.email.compare(email, Qt::CaseInsensitive) == 0)
            return account.token;
    }
    return {};
}

void BackofficeServer::revokeTokens()
{
    // The generation is part of the hashed seed, so raising it changes the token of every account.
    // It has to be raised before the tokens are made again.
    ++m_tokenGeneration;
    for (Account &account : m_accounts)
        account.token = makeToken(account.email);
}

QByteArray BackofficeServer::makeToken(const QString &email)
{
    // Stable per account, like a token column of the back office: signing in twice gives the same
    // token, and only revokeTokens changes it.
    const QByteArray seed = email.toLower().toUtf8() + ':' + QByteArray::number(m_tokenGeneration);
    // Base64 of the 32-byte hash is 44 characters long; "+", "/" and "=" are dropped and the first
    // 20 of the rest kept, so the token is purely alphanumeric. The lower-cased seed makes the
    // letter case of the e-mail irrelevant.
    QByteArray token;
    for (const char c : QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toBase64()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            token += c;
    }
    return token.first(20);
}

QByteArray BackofficeServer::appcast() const
{
    if (!m_appcastOverride.isEmpty())
        return m_appcastOverride;
    QFile file(QStringLiteral(":/backoffice-sim/appcast.xml"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("the appcast template is missing from the resources");
    QString feed = QString::fromUtf8(file.readAll());
    // Without its path, the base URL leaves scheme, host and port, so links in the feed follow the
    // port and TLS setting of the moment. The feed is therefore built anew on each call.
    QUrl origin = baseUrl();
    origin.setPath(QString());
    feed.replace(QStringLiteral("@ORIGIN@"), origin.toString());
    // Escaped so that a version containing "<" or "&" cannot break the XML.
    feed.replace(QStringLiteral("@SHORT_VERSION@"), m_appcastShortVersion.toHtmlEscaped());
    feed.replace(QStringLiteral("@BUILD@"), m_appcastBuild.toHtmlEscaped());
    return feed.toUtf8();
}

void BackofficeServer::setAppcastVersion(const QString &shortVersion, const QString &build)
{
    m_appcastShortVersion = shortVersion;
    m_appcastBuild = build.isEmpty() ? shortVersion : build;
}

void BackofficeServer::setAppcast(const QByteArray &feed)
{
    // Takes precedence over the template for as long as it is not empty; the versions set by
    // setAppcastVersion are kept meanwhile but not shown.
    m_appcastOverride = feed;
}

// --- Record and faults -------------------------------------------------------------------------

QList<RecordedRequest> BackofficeServer::requests() const
{
    return m_requests;
}

// Requests that matched no route are recorded with an empty endpoint, so an empty key lists
// exactly those.
QList<RecordedRequest> BackofficeServer::requests(QByteArrayView endpoint) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        if (request.endpoint == endpoint)
            matching.append(request);
    }
    return matching;
}

// Forgets the requests only; accepted emissions and cancellations stay.
void BackofficeServer::clearRequests()
{
    m_requests.clear();
}

QList<Report> BackofficeServer::emissions() const
{
    return m_emissions;
}

QList<Report> BackofficeServer::cancellations() const
{
    return m_cancellations;
}

// A key is checked against the known ones so that a misspelt endpoint is noticed at once and not
// as a fault that never strikes. A second fault for the same key replaces the first.
bool BackofficeServer::setFault(QByteArrayView endpoint, const Fault &fault)
{
    static const QList<QByteArray> keys
            = {Endpoint::Signin, Endpoint::ForgetPassword, Endpoint::Products,
               Endpoint::Users,  Endpoint::Sales,          Endpoint::Sale,
               Endpoint::Cfe,    Endpoint::Cancel,         Endpoint::Appcast,
               Endpoint::Any};
    if (!keys.contains(endpoint))
        return false;
    m_faults.insert(endpoint.toByteArray(), fault);
    return true;
}

void BackofficeServer::clearFault(QByteArrayView endpoint)
{
    m_faults.remove(endpoint.toByteArray());
}

void BackofficeServer::clearFaults()
{
    m_faults.clear();
}

// --- Requests ----------------------------------------------------------------------------------

QByteArray BackofficeServer::routeOf(const HttpRequest &request, qint64 *saleId) const
{
    const qsizetype mark = request.target.indexOf('?');
    const QByteArray path = mark < 0 ? request.target : request.target.first(mark);
    const QByteArray &method = request.method;
    if (path == AppcastPath)
        return method == "GET" ? QByteArray(Endpoint::Appcast) : QByteArray();
    // The character after the prefix must be a slash, so that "/api/v30/sales" is not taken for a
    // path of this API.
    if (!path.startsWith(ApiPrefix) || path.size() <= ApiPrefix.size()
        || path.at(ApiPrefix.size()) != '/')
        return {};
    // "/api/v3/sales/42/cfe" gives "sales", "42" and "cfe". A trailing slash adds an empty
    // segment, so "/api/v3/products/" matches nothing.
    const QList<QByteArray> segments = path.sliced(ApiPrefix.size() + 1).split('/');
    if (segments.size() == 2 && segments[0] == "users") {
        if (segments[1] == "signin" && method == "POST")
            return Endpoint::Signin;
        if (segments[1] == "forget_password" && method == "POST")
            return Endpoint::ForgetPassword;
        return {};
    }
    if (segments.size() == 1) {
        if (segments[0] == "products" && method == "GET")
            return Endpoint::Products;
        if (segments[0] == "users" && method == "GET")
            return Endpoint::Users;
        if (segments[0] == "sales" && method == "GET")
            return Endpoint::Sales;
        return {};
    }
    // At least two segments are left at this point, so segments[1] exists.
    if (segments[0] != "sales" || segments.size() > 3)
        return {};
    const std::optional<qint64> id = digitsValue(segments[1]);
    if (!id)
        return {};
    *saleId = *id;
    if (segments.size() == 3)
        return segments[2] == "cfe" && method == "POST" ? QByteArray(Endpoint::Cfe) : QByteArray();
    if (method == "GET")
        return Endpoint::Sale;
    if (method == "DELETE")
        return Endpoint::Cancel;
    return {};
}

void BackofficeServer::handle(HttpConnection *connection, const HttpRequest &request)
{
    qint64 saleId = 0;
    const QByteArray endpoint = routeOf(request, &saleId);
    const RecordedRequest record {connection->serial(), request.method, request.target,
                                  request.headers,      request.body,   endpoint};
    // Recorded before any fault is applied, so requests that get no answer are on record too.
    m_requests.append(record);
    Q_EMIT requestReceived(record);

    // Looked up after requestReceived, so a slot connected directly to that signal can still set a
    // fault for this very request. Requests without a route get no fault, not even that of Any.
    std::optional<Fault> fault;
    if (!endpoint.isEmpty()) {
        auto it = m_faults.find(endpoint);
        if (it == m_faults.end())
            it = m_faults.find(Endpoint::Any);
        if (it != m_faults.end()) {
            // Copied before the erase, which invalidates the iterator. A one-time fault is thus
            // used up before its answer goes out, and a retry is served normally. Under Any, the
            // first endpoint without a fault of its own uses it up.
            fault = *it;
            if (it->onlyOnce)
                m_faults.erase(it);
        }
    }

    HttpResponse response;
    // A replaced answer skips dispatch, so the request changes nothing. Any other fault still runs
    // it: a cancellation whose answer is dropped has been stored, and a client that repeats it
    // gets 422.
    if (fault && fault->replacesAnswer()) {
        response.status = fault->statusCode != 0 ? fault->statusCode : 200;
        response.body = fault->body.value_or(QByteArray());
        response.contentType = fault->contentType.isEmpty() ? JsonType : fault->contentType;
    } else {
        response = dispatch(endpoint, request, saleId);
    }

    Delivery delivery;
    if (fault) {
        // Re-encodes the finished body: "ç" is the two bytes C3 A7 in UTF-8 and the single byte E7
        // in Latin-1. The old charset parameter is removed, and a new one is added only for
        // Latin1Declared.
        if (fault->charset != Fault::Charset::Utf8) {
            response.body = QString::fromUtf8(response.body).toLatin1();
            response.contentType = mediaType(response.contentType);
            if (fault->charset == Fault::Charset::Latin1Declared)
                response.contentType += "; charset=ISO-8859-1";
        }
        delivery.delayMs = fault->delayMs;
        switch (fault->drop) {
        case Fault::Drop::None:
            break;
        case Fault::Drop::BeforeAnswer:
            delivery.cut = Delivery::Cut::Silent;
            break;
        case Fault::Drop::MidAnswer:
            delivery.cut = Delivery::Cut::Half;
            break;
        }
    }
    // Emitted before the answer is handed over. An answer cut in half still reports its status, as
    // it has been started.
    Q_EMIT requestAnswered(record, delivery.cut == Delivery::Cut::Silent ? 0 : response.status);
    connection->answer(response, delivery);
}

// The order of the checks decides which error a client sees: 404 for an unknown route, then 401
// for the token, then 403 for the unit. The handlers below can therefore rely on a valid unit, and
// saleId matters only to those that work on one sale.
HttpResponse BackofficeServer::dispatch(const QByteArray &endpoint, const HttpRequest &request,
                                        qint64 saleId)
{
    if (endpoint.isEmpty())
        return messagesAnswer(404, QStringLiteral("Recurso não encontrado"));
    if (endpoint == Endpoint::Appcast)
        return appcastResponse();
    if (endpoint == Endpoint::Signin)
        return signin(request);
    if (endpoint == Endpoint::ForgetPassword)
        return forgetPassword(request);

    // Everything else belongs to a signed-in user and to one of the units.
    const QByteArray token = headerValue(request.headers, "Authorization");
    // The header must equal the token exactly, so one with a scheme word such as "Bearer" in front
    // is refused, and so is an empty one.
    const bool known = !token.isEmpty()
            && std::any_of(m_accounts.begin(), m_accounts.end(),
                           [&token](const Account &a) { return a.token == token; });
    if (!known)
        return messagesAnswer(401, QStringLiteral("Sessão inválida ou expirada. Entre novamente."));
    const std::optional<qint64> unitId = digitsValue(headerValue(request.headers, "X-Company-Id"));
    // Any stored unit will do, whatever the account's own company, in line with signin, which
    // offers all units as "companies".
    const bool unitKnown
            = unitId && std::any_of(m_units.begin(), m_units.end(), [&unitId](const Json &unit) {
                  return unit.is_object() && integerOf(unit.value("id", Json())) == unitId;
              });
    if (!unitKnown)
        return messagesAnswer(403, QStringLiteral("Unidade não encontrada"));

    if (endpoint == Endpoint::Products)
        return listProducts(*unitId);
    if (endpoint == Endpoint::Users)
        return listPeople(*unitId);
    if (endpoint == Endpoint::Sales)
        return listSales(request, *unitId);
    if (endpoint == Endpoint::Sale)
        return showSale(saleId, *unitId);
    if (endpoint == Endpoint::Cfe)
        return reportEmission(request, saleId, *unitId);
    // Cancel is the one key of routeOf not handled above. A new endpoint needs its own branch
    // before this line, or it would be treated as a cancellation.
    return reportCancellation(request, saleId, *unitId);
}

// A malformed body gets the same 401 as a wrong password. The password is compared exactly, the
// e-mail without regard to letter case.
HttpResponse BackofficeServer::signin(const HttpRequest &request)
{
    const std::optional<Json> body = parseBody(request.body);
    const bool wellFormed = body && body->is_object() && body->value("email", Json()).is_string()
            && body->value("password", Json()).is_string();
    if (wellFormed) {
        const QString email = textOf((*body)["email"]);
        const QString password = textOf((*body)["password"]);
        for (const Account &account : m_accounts) {
            if (account.email.compare(email, Qt::CaseInsensitive) != 0
                || account.password != password)
                continue;
            // Stays null in the answer when the account's company is not among the units.
            Json company = nullptr;
            for (const Json &unit : m_units) {
                if (integerOf(unit.value("id", Json())) == account.companyId)
                    company = unit;
            }
            return jsonAnswer(200,
                              Json {{"id", account.id},
                                    {"name", toStd(account.name)},
                                    {"email", toStd(account.email)},
                                    {"auth_token", account.token.toStdString()},
                                    {"company", company},
                                    {"companies", m_units}});
        }
    }
    return messagesAnswer(401, QStringLiteral("Login inválido"));
}

// Expects {"user": {"email": "..."}} and just looks the address up; no account or token changes.
HttpResponse BackofficeServer::forgetPassword(const HttpRequest &request)
{
    const std::optional<Json> body = parseBody(request.body);
    if (body && body->is_object() && body->value("user", Json()).is_object()) {
        const QString email = textOf((*body)["user"].value("email", Json()));
        for (const Account &account : m_accounts) {
            // textOf makes a missing or mistyped e-mail empty, and an empty one matches no
            // account.
            if (!email.isEmpty() && account.email.compare(email, Qt::CaseInsensitive) == 0) {
                return jsonAnswer(200,
                                  Json {{"messages",
                                         Json::array({"Enviamos as instruções de redefinição de "
                                                      "senha para o seu e-mail."})}});
            }
        }
    }
    return messagesAnswer(404, QStringLiteral("E-mail não encontrado"));
}

bool BackofficeServer::belongsTo(const Json &record, qint64 unitId)
{
    if (!record.is_object() || !record.contains("company_id") || record["company_id"].is_null())
        return true;
    // A company_id that is not an integer, such as the text "1", matches no unit, so the record is
    // hidden from all of them.
    return integerOf(record["company_id"]) == unitId;
}

HttpResponse BackofficeServer::listProducts(qint64 unitId) const
{
    Json products = Json::array();
    for (const Json &product : m_products) {
        if (belongsTo(product, unitId))
            products.push_back(product);
    }
    return jsonAnswer(200, Json {{"products", products}});
}

HttpResponse BackofficeServer::listPeople(qint64 unitId) const
{
    // A bare array, unlike every other list of the API.
    Json people = Json::array();
    for (const Json &person : m_people) {
        if (belongsTo(person, unitId))
            people.push_back(person);
    }
    return jsonAnswer(200, people);
}

HttpResponse BackofficeServer::listSales(const HttpRequest &request, qint64 unitId) const
{
    const QHash<QByteArray, QByteArray> parameters = queryParameters(request.target);
    const std::optional<QDateTime> date
            = parseClientDate(QString::fromUtf8(parameters.value("date")));
    if (!date)
        return messagesAnswer(422, QStringLiteral("Data inválida"));
    // The requested moment and created_at are both converted to the server's local time before
    // their dates are compared. A sale stored as 23:30 in a zone one hour behind local time thus
    // counts for the next day.
    const QDate day = date->toLocalTime().date();

    // An empty or missing filter means everyone; anything but digits is a client error.
    std::optional<qint64> filters[2];
    const char *names[2] = {"salesman_id", "charged_id"};
    for (int i = 0; i < 2; ++i) {
        const QByteArray value = parameters.value(names[i]);
        if (value.isEmpty())
            continue;
        filters[i] = digitsValue(value);
        if (!filters[i])
            return messagesAnswer(422,
                                  QStringLiteral("Filtro inválido: ") + QLatin1String(names[i]));
    }

    Json sales = Json::array();
    for (const Json &sale : m_sales) {
        if (!sale.is_object() || !belongsTo(sale, unitId))
            continue;
        // A sale whose created_at cannot be read appears on no day, though showSale still finds it
        // by id.
        const std::optional<QDateTime> created
                = parseStoredDate(textOf(sale.value("created_at", Json())));
        if (!created || created->toLocalTime().date() != day)
            continue;
        // Both filters must hold when both are given. A sale whose field is null or missing fails
        // a set filter, because an empty value differs from any id.
        if (filters[0] && integerOf(sale.value("salesman_id", Json())) != filters[0])
            continue;
        if (filters[1] && integerOf(sale.value("charged_id", Json())) != filters[1])
            continue;
        sales.push_back(sale);
    }
    return jsonAnswer(200, Json {{"sales", sales}});
}

// The pointer leads into m_sales, so changes through it are stored directly, and it must not be
// kept past a call that inserts or replaces sales. A sale of another unit gives null, just like an
// unknown id.
Json *BackofficeServer::findSale(qint64 id, qint64 unitId)
{
    for (Json &sale : m_sales) {
        if (sale.is_object() && integerOf(sale.value("id", Json())) == id
            && belongsTo(sale, unitId))
            return &sale;
    }
    return nullptr;
}

const Json *BackofficeServer::findSale(qint64 id, qint64 unitId) const
{
    // The cast only reuses the search above, which changes nothing itself.
    return const_cast<BackofficeServer *>(this)->findSale(id, unitId);
}

HttpResponse BackofficeServer::showSale(qint64 saleId, qint64 unitId) const
{
    const Json *sale = findSale(saleId, unitId);
    if (!sale)
        return messagesAnswer(404, QStringLiteral("Venda não encontrada"));
    return jsonAnswer(200, Json {{"sale", *sale}});
}

// Stores the receipt of a sale. Every check comes before the first write, so a refused report
// leaves the sale and m_emissions untouched. The body is checked before the sale is looked up, so
// a bad field gives 422 even for an unknown sale.
HttpResponse BackofficeServer::reportEmission(const HttpRequest &request, qint64 saleId,
                                              qint64 unitId)
{
    const std::optional<Json> body = parseBody(request.body);
    if (!body || !body->is_object())
        return messagesAnswer(400, QStringLiteral("Corpo da requisição inválido"));
    for (const char *key : {"authorization_xml", "access_key", "invoice_number", "invoice_serie"}) {
        if (!isTextOrNull(*body, key))
            return messagesAnswer(422, QStringLiteral("Campo inválido: ") + QLatin1String(key));
    }
    const std::optional<QDateTime> emissionAt
            = parseClientDate(textOf(body->value("emission_at", Json())));
    if (!emissionAt)
        return messagesAnswer(422, QStringLiteral("Campo inválido: emission_at"));

    Json *sale = findSale(saleId, unitId);
    if (!sale)
        return messagesAnswer(404, QStringLiteral("Venda não encontrada"));
    // Any status other than "DONE" is refused, a missing one included.
    if (sale->value("status", Json()) != "DONE")
        return messagesAnswer(422, QStringLiteral("Venda cancelada não pode ter cupom emitido"));
    // Only a text access_key marks the receipt as issued. A report with a null one is stored but
    // leaves the sale open to another.
    if (sale->value("access_key", Json()).is_string())
        return messagesAnswer(422, QStringLiteral("Venda já possui cupom fiscal emitido"));

    // isTextOrNull has confirmed that these keys are present, which operator[] on the const body
    // relies on.
    for (const char *key : {"authorization_xml", "access_key", "invoice_number", "invoice_serie"})
        (*sale)[key] = (*body)[key];
    // Stored and sent back the way the back office writes its own times.
    (*sale)["emission_at"] = toStd(backofficeDateText(*emissionAt));
    // Keeps the body as received, with the client's own form of emission_at, while the sale holds
    // the converted one.
    m_emissions.append({saleId, unitId, *body});
    return jsonAnswer(200, Json {{"result", "success"}, {"sale", *sale}});
}

// Takes its fields from the body of the DELETE request and, like reportEmission, writes only after
// all checks have passed. The sale stays in m_sales with a new status, so it is still listed and
// shown.
HttpResponse BackofficeServer::reportCancellation(const HttpRequest &request, qint64 saleId,
                                                  qint64 unitId)
{
    const std::optional<Json> body = parseBody(request.body);
    if (!body || !body->is_object())
        return messagesAnswer(400, QStringLiteral("Corpo da requisição inválido"));
    for (const char *key : {"reason", "cancel_xml"}) {
        if (!isTextOrNull(*body, key))
            return messagesAnswer(422, QStringLiteral("Campo inválido: ") + QLatin1String(key));
    }
    const std::optional<QDateTime> canceledAt
            = parseClientDate(textOf(body->value("canceled_at", Json())));
    if (!canceledAt)
        return messagesAnswer(422, QStringLiteral("Campo inválido: canceled_at"));

    Json *sale = findSale(saleId, unitId);
    if (!sale)
        return messagesAnswer(404, QStringLiteral("Venda não encontrada"));
    // Lets a sale be canceled once: the first report turns "DONE" into "CANCELED", so a second
    // gets 422, as does a later emission. Whether a receipt was issued is not asked.
    if (sale->value("status", Json()) != "DONE")
        return messagesAnswer(422, QStringLiteral("Venda já cancelada"));

    (*sale)["status"] = "CANCELED";
    (*sale)["reason"] = (*body)["reason"];
    (*sale)["canceled_at"] = toStd(backofficeDateText(*canceledAt));
    (*sale)["cancel_xml"] = (*body)["cancel_xml"];
    // Appended after the sale has been changed, so the list holds accepted reports only.
    m_cancellations.append({saleId, unitId, *body});
    return jsonAnswer(200, Json {{"result", "success"}, {"sale", *sale}});
}

HttpResponse BackofficeServer::appcastResponse() const
{
    return {200, QByteArrayLiteral("application/rss+xml; charset=utf-8"), appcast()};
}

} // namespace balcor::sim
