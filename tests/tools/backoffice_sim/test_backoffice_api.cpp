// The simulator's endpoints as a client meets them over real HTTP: sign-in, the token and unit
// checks, the sales query, the reports of emission and cancellation, the update feed and TLS.

#include "backoffice_server.h"
#include "demo_data.h"
#include "sim_client.h"

#include <QFile>
#include <QSslCertificate>
#include <QTest>
#include <QTimeZone>
#include <QXmlStreamReader>

using namespace balcor::sim;
using balcor::sim::test::HttpResult;
using balcor::sim::test::SimClient;

Q_DECLARE_METATYPE(balcor::sim::test::Headers)

namespace {

Json fixtureSale(qint64 id, const Json &unit, const char *createdAt, const Json &salesman,
                 const Json &charged)
{
    Json sale {{"id", id}};
    if (!unit.is_null())
        sale["company_id"] = unit;
    sale["created_at"] = createdAt;
    sale["status"] = "DONE";
    sale["salesman_id"] = salesman;
    sale["charged_id"] = charged;
    sale["total"] = "10.00";
    sale["access_key"] = nullptr;
    sale["sale_items"] = Json::array();
    sale["sale_payments"] = Json::array();
    return sale;
}

// Sales around one day in São Paulo time (the tests run with TZ=America/Sao_Paulo), written in
// the three zone styles the back office mixes.
Json fixtureSales()
{
    return Json::array({
            fixtureSale(1, 1, "2024-03-05T09:15:00.000-03:00", 102, 108),
            fixtureSale(2, 1, "2024-03-05T23:50:00", 103, 108), // local, no zone
            fixtureSale(3, 1, "2024-03-06T01:30:00.000Z", 102, 109), // 22:30 on the 5th locally
            fixtureSale(4, 1, "2024-03-06T10:00:00.000-03:00", 102, 108), // the next day
            fixtureSale(5, 2, "2024-03-05T12:00:00.000-03:00", 102, 108), // another unit
            fixtureSale(6, 1, "2024-03-05T02:59:59.000Z", 102, 108), // 23:59:59 on the 4th locally
            fixtureSale(7, nullptr, "2024-03-05 11:00:00-03:00", nullptr, nullptr), // every unit
    });
}

QList<qint64> idsOf(const Json &sales)
{
    QList<qint64> ids;
    for (const Json &sale : sales)
        ids.append(sale["id"].get<qint64>());
    return ids;
}

QByteArray emissionBody(const Json &emissionAt = "2024-03-05 14:07:09.123")
{
    return dumpJson(Json {{"authorization_xml", "<CFe><infCFe Id=\"CFe352403\"/></CFe>"},
                          {"access_key", "35240308238299000129599000040190001175382845"},
                          {"invoice_number", "000117"},
                          {"invoice_serie", "900004019"},
                          {"emission_at", emissionAt}});
}

QByteArray cancelBody(const Json &canceledAt = "2024-03-05 14:15:00.000")
{
    return dumpJson(Json {{"reason", "Cliente desistiu da compra no caixa"},
                          {"canceled_at", canceledAt},
                          {"cancel_xml", "<CFeCanc/>"}});
}

} // namespace

class TestBackofficeApi : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signin_data();
    void signin();
    void signinRecordsHeadersAsSent();
    void forgetPassword_data();
    void forgetPassword();
    void protectedEndpointsWantTheTokenAndAUnit_data();
    void protectedEndpointsWantTheTokenAndAUnit();
    void revokedTokensStopWorking();
    void listsHaveTheirShapes();
    void companyHeaderSelectsTheUnitsSales();
    void salesQuery_data();
    void salesQuery();
    void salesQueryRefusesMalformedParameters_data();
    void salesQueryRefusesMalformedParameters();
    void emissionReportUpdatesTheSale_data();
    void emissionReportUpdatesTheSale();
    void malformedReportsChangeNothing_data();
    void malformedReportsChangeNothing();
    void cancellationReportCancelsTheSale();
    void reportsOfAnotherUnitsSaleAreNotFound();
    void appcastAdvertisesTheVersion();
    void servesHttpsWithItsCertificate();

private:
    std::unique_ptr<BackofficeServer> m_server;
    std::unique_ptr<SimClient> m_client;
    QByteArray m_token;
};

void TestBackofficeApi::initTestCase()
{
    // The day filter works in local time; the fixtures assume São Paulo's -03:00.
    const QDateTime probe(QDate(2024, 3, 5), QTime(12, 0));
    if (probe.offsetFromUtc() != -3 * 3600)
        QSKIP("needs TZ=America/Sao_Paulo (set by CTest) and its tzdata");
}

void TestBackofficeApi::init()
{
    m_server = std::make_unique<BackofficeServer>();
    QVERIFY2(m_server->listen(), qPrintable(m_server->errorString()));
    m_client = std::make_unique<SimClient>(m_server->baseUrl());
    m_token = m_server->tokenFor(QString::fromLatin1(DemoEmail));
    QVERIFY(!m_token.isEmpty());
}

void TestBackofficeApi::cleanup()
{
    m_client.reset();
    m_server.reset();
}

void TestBackofficeApi::signin_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("demo user") << QByteArray(
            R"({"email":"demo@balcor.local","password":"balcor123"})")
                               << 200;
    QTest::newRow("e-mail in other case")
            << QByteArray(R"({"email":"Demo@Balcor.Local","password":"balcor123"})") << 200;
    QTest::newRow("wrong password")
            << QByteArray(R"({"email":"demo@balcor.local","password":"balcor12"})") << 401;
    QTest::newRow("password in other case")
            << QByteArray(R"({"email":"demo@balcor.local","password":"BALCOR123"})") << 401;
    QTest::newRow("untrimmed e-mail")
            << QByteArray(R"({"email":" demo@balcor.local","password":"balcor123"})") << 401;
    QTest::newRow("unknown user") << QByteArray(
            R"({"email":"ninguem@balcor.local","password":"balcor123"})")
                                  << 401;
    QTest::newRow("password as number")
            << QByteArray(R"({"email":"demo@balcor.local","password":123})") << 401;
    QTest::newRow("not JSON") << QByteArray("email=demo@balcor.local&password=balcor123") << 401;
}

void TestBackofficeApi::signin()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const HttpResult result = m_client->send("POST", "/users/signin",
                                             {{"Content-Type", "application/json; charset=utf-8"},
                                              {"X-Company-Id", "null"},
                                              {"Authorization", "null"}},
                                             body);
    QCOMPARE(result.status, status);
    QCOMPARE(result.contentType, QByteArray("application/json; charset=utf-8"));
    const Json answer = result.json();
    if (status != 200) {
        QVERIFY(answer["messages"].is_array());
        QCOMPARE(answer["messages"][0].get<std::string>(), std::string("Login inválido"));
        return;
    }
    COMPARE_JSON(answer["id"], Json(101));
    QCOMPARE(QByteArray::fromStdString(answer["auth_token"].get<std::string>()), m_token);
    const Json &company = answer["company"];
    COMPARE_JSON(company["id"], Json(1));
    COMPARE_JSON(company["state_name"], Json("SP"));
    COMPARE_JSON(company["fiscal"], Json(true));
    COMPARE_JSON(company["env_id"], Json(2));
    COMPARE_JSON(company["federal_tax_id"], Json("61.099.008/0001-41"));
    COMPARE_JSON(company["sat_activation_code"], Json("12345678"));
    COMPARE_JSON(answer["companies"], m_server->units());
    QCOMPARE(answer["companies"].size(), size_t(4));
}

void TestBackofficeApi::signinRecordsHeadersAsSent()
{
    m_client->signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword));
    const QList<RecordedRequest> requests = m_server->requests(Endpoint::Signin);
    QCOMPARE(requests.size(), 1);
    const RecordedRequest &request = requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/api/v3/users/signin"));
    QCOMPARE(request.header("x-company-id"), QByteArray("null"));
    QCOMPARE(request.header("Authorization"), QByteArray("null"));
    QCOMPARE(request.header("X-Origin"), QByteArray("TABLET"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    QVERIFY(request.header("X-Not-Sent").isNull());
    COMPARE_JSON(request.json(), (Json {{"email", DemoEmail}, {"password", DemoPassword}}));
    QCOMPARE(request.connection, 1);
}

void TestBackofficeApi::forgetPassword_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("known") << QByteArray(R"({"user":{"email":"demo@balcor.local"}})") << 200;
    QTest::newRow("known, other case")
            << QByteArray(R"({"user":{"email":"DEMO@balcor.local"}})") << 200;
    QTest::newRow("unknown") << QByteArray(R"({"user":{"email":"x@balcor.local"}})") << 404;
    QTest::newRow("not wrapped in user") << QByteArray(R"({"email":"demo@balcor.local"})") << 404;
}

void TestBackofficeApi::forgetPassword()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    // The app sends the fixed header set: no token, unit "1".
    const HttpResult result = m_client->send("POST", "/users/forget_password",
                                             {{"Content-Type", "application/json; charset=utf-8"},
                                              {"X-Origin", "TABLET"},
                                              {"X-Company-Id", "1"}},
                                             body);
    QCOMPARE(result.status, status);
    QVERIFY(result.json()["messages"].is_array());
}

void TestBackofficeApi::protectedEndpointsWantTheTokenAndAUnit_data()
{
    QTest::addColumn<QByteArray>("authorization"); // "-" for no header
    QTest::addColumn<QByteArray>("company"); // "-" for no header
    QTest::addColumn<int>("status");
    QTest::newRow("no token") << QByteArray("-") << QByteArray("1") << 401;
    QTest::newRow("null token") << QByteArray("null") << QByteArray("1") << 401;
    QTest::newRow("wrong token") << QByteArray("0123456789abcdefghij") << QByteArray("1") << 401;
    QTest::newRow("with a scheme word") << QByteArray("Bearer TOKEN") << QByteArray("1") << 401;
    QTest::newRow("null unit") << QByteArray("TOKEN") << QByteArray("null") << 403;
    QTest::newRow("unknown unit") << QByteArray("TOKEN") << QByteArray("99") << 403;
    QTest::newRow("no unit") << QByteArray("TOKEN") << QByteArray("-") << 403;
    QTest::newRow("token and unit") << QByteArray("TOKEN") << QByteArray("2") << 0;
}

void TestBackofficeApi::protectedEndpointsWantTheTokenAndAUnit()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, company);
    QFETCH(int, status);
    authorization.replace("TOKEN", m_token);
    balcor::sim::test::Headers headers {{"Content-Type", "application/json"}};
    if (authorization != "-")
        headers.append({"Authorization", authorization});
    if (company != "-")
        headers.append({"X-Company-Id", company});

    const qint64 saleOfUnit2 = [this] {
        for (const Json &sale : m_server->sales()) {
            if (sale["company_id"] == 2 && sale["status"] == "DONE" && sale["access_key"].is_null())
                return sale["id"].get<qint64>();
        }
        return qint64(0);
    }();
    QVERIFY(saleOfUnit2 != 0);
    const QByteArray id = QByteArray::number(saleOfUnit2);
    const QByteArray today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
    const struct
    {
        QByteArray method;
        QByteArray path;
        QByteArray body;
    } calls[] = {
            {"GET", "/products", {}},
            {"GET", "/users", {}},
            {"GET", "/sales?date=" + today + "%2010:00:00.000&salesman_id=&charged_id=", {}},
            {"GET", "/sales/" + id, {}},
            {"POST", "/sales/" + id + "/cfe", emissionBody()},
            {"DELETE", "/sales/" + id, cancelBody()},
    };
    for (const auto &call : calls) {
        const HttpResult result = m_client->send(call.method, call.path, headers, call.body);
        if (status == 0) {
            QCOMPARE(result.status, 200);
            continue;
        }
        QVERIFY2(result.status == status,
                 QByteArray(call.method + ' ' + call.path + " gave "
                            + QByteArray::number(result.status))
                         .constData());
        QVERIFY(result.json()["messages"].is_array());
    }
    // Refused reports leave no trace.
    if (status != 0) {
        QVERIFY(m_server->emissions().isEmpty());
        QVERIFY(m_server->cancellations().isEmpty());
    }
}

void TestBackofficeApi::revokedTokensStopWorking()
{
    QCOMPARE(m_client->send("GET", "/products", SimClient::auth(m_token)).status, 200);
    m_server->revokeTokens();
    QCOMPARE(m_client->send("GET", "/products", SimClient::auth(m_token)).status, 401);

    // Signing in again hands out the new token, and the same one every time.
    const HttpResult first
            = m_client->signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword));
    const HttpResult second
            = m_client->signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword));
    const QByteArray fresh
            = QByteArray::fromStdString(first.json()["auth_token"].get<std::string>());
    QVERIFY(fresh != m_token);
    COMPARE_JSON(second.json()["auth_token"], first.json()["auth_token"]);
    QCOMPARE(m_client->send("GET", "/products", SimClient::auth(fresh)).status, 200);

    // An account added by a test signs in like the demo one.
    m_server->addUser(QStringLiteral("caixa@balcor.local"), QStringLiteral("s3nh@"), 2);
    const HttpResult added
            = m_client->signin(QStringLiteral("caixa@balcor.local"), QStringLiteral("s3nh@"));
    QCOMPARE(added.status, 200);
    COMPARE_JSON(added.json()["company"]["id"], Json(2));
}

void TestBackofficeApi::listsHaveTheirShapes()
{
    const HttpResult products = m_client->send("GET", "/products", SimClient::auth(m_token));
    QCOMPARE(products.status, 200);
    QVERIFY(products.json()["products"].is_array());
    COMPARE_JSON(products.json()["products"], m_server->products());

    // The people come as a bare array, not wrapped in an object.
    const HttpResult people = m_client->send("GET", "/users", SimClient::auth(m_token));
    QCOMPARE(people.status, 200);
    QVERIFY(people.json().is_array());
    COMPARE_JSON(people.json(), m_server->people());

    // Records marked with a unit are served to that unit only.
    Json units = m_server->units();
    m_server->setProducts(Json::array({Json {{"id", 1}}, Json {{"id", 2}, {"company_id", 2}},
                                       Json {{"id", 3}, {"company_id", nullptr}}}));
    QCOMPARE(idsOf(m_client->send("GET", "/products", SimClient::auth(m_token, 1))
                           .json()["products"]),
             (QList<qint64> {1, 3}));
    QCOMPARE(idsOf(m_client->send("GET", "/products", SimClient::auth(m_token, 2))
                           .json()["products"]),
             (QList<qint64> {1, 2, 3}));

    const HttpResult unknown = m_client->send("GET", "/sales/abc", SimClient::auth(m_token));
    QCOMPARE(unknown.status, 404);
    QVERIFY(unknown.json()["messages"].is_array());
    QCOMPARE(m_server->requests().last().endpoint, QByteArray());
}

void TestBackofficeApi::companyHeaderSelectsTheUnitsSales()
{
    const QByteArray query = "/sales?date="
            + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toLatin1()
            + "%2012:00:00.000&salesman_id=&charged_id=";
    QSet<qint64> seen;
    for (const qint64 unit : {1, 2, 3}) {
        const HttpResult result = m_client->send("GET", query, SimClient::auth(m_token, unit));
        QCOMPARE(result.status, 200);
        const Json sales = result.json()["sales"];
        QVERIFY2(!sales.empty(), "every unit has sales on the current day");
        for (const Json &sale : sales) {
            COMPARE_JSON(sale["company_id"], Json(unit));
            QVERIFY(!seen.contains(sale["id"].get<qint64>()));
            seen.insert(sale["id"].get<qint64>());
        }
        if (unit == 1)
            QVERIFY2(sales.size() >= 40 && sales.size() <= 60,
                     "a day of 40 to 60 sales at the home unit");
    }

    // One unit's sale is not found under another unit.
    const qint64 saleOfUnit1
            = m_client->send("GET", query, SimClient::auth(m_token, 1)).json()["sales"][0]["id"];
    QCOMPARE(m_client->send("GET", "/sales/" + QByteArray::number(saleOfUnit1),
                            SimClient::auth(m_token, 1))
                     .status,
             200);
    QCOMPARE(m_client->send("GET", "/sales/" + QByteArray::number(saleOfUnit1),
                            SimClient::auth(m_token, 2))
                     .status,
             404);
}

void TestBackofficeApi::salesQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<qint64>("unit");
    QTest::addColumn<QList<qint64>>("ids");
    const QList<qint64> wholeDay {1, 2, 3, 7};
    QTest::newRow("a day, no filter")
            << QByteArray("date=2024-03-05%2000:00:00.000&salesman_id=&charged_id=") << qint64(1)
            << wholeDay;
    QTest::newRow("time of day is ignored")
            << QByteArray("date=2024-03-05%2017:42:10.123456&salesman_id=&charged_id=") << qint64(1)
            << wholeDay;
    QTest::newRow("a UTC time names the local day")
            << QByteArray("date=2024-03-06%2001:00:00.000Z&salesman_id=&charged_id=") << qint64(1)
            << wholeDay;
    QTest::newRow("salesman") << QByteArray(
            "date=2024-03-05%2000:00:00.000&salesman_id=102&charged_id=")
                              << qint64(1) << QList<qint64> {1, 3};
    QTest::newRow("charged") << QByteArray(
            "date=2024-03-05%2000:00:00.000&salesman_id=&charged_id=108")
                             << qint64(1) << QList<qint64> {1, 2};
    QTest::newRow("both") << QByteArray(
            "date=2024-03-05%2000:00:00.000&salesman_id=102&charged_id=109")
                          << qint64(1) << QList<qint64> {3};
    QTest::newRow("nobody matches")
            << QByteArray("date=2024-03-05%2000:00:00.000&salesman_id=999&charged_id=") << qint64(1)
            << QList<qint64> {};
    QTest::newRow("another unit") << QByteArray(
            "date=2024-03-05%2000:00:00.000&salesman_id=&charged_id=")
                                  << qint64(2) << QList<qint64> {5, 7};
    QTest::newRow("the day before")
            << QByteArray("date=2024-03-04%2012:00:00.000&salesman_id=&charged_id=") << qint64(1)
            << QList<qint64> {6};
    QTest::newRow("filters may be left out")
            << QByteArray("date=2024-03-06%2000:00:00.000") << qint64(1) << QList<qint64> {4};
}

void TestBackofficeApi::salesQuery()
{
    QFETCH(QByteArray, query);
    QFETCH(qint64, unit);
    QFETCH(QList<qint64>, ids);
    m_server->setSales(fixtureSales());
    const HttpResult result
            = m_client->send("GET", "/sales?" + query, SimClient::auth(m_token, unit));
    QCOMPARE(result.status, 200);
    QCOMPARE(idsOf(result.json()["sales"]), ids);
    // Served exactly as stored.
    if (!ids.isEmpty())
        COMPARE_JSON(result.json()["sales"][0], m_server->sale(ids.first()));
    QCOMPARE(m_server->requests().last().target, "/api/v3/sales?" + query);
}

void TestBackofficeApi::salesQueryRefusesMalformedParameters_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::newRow("no date") << QByteArray("salesman_id=&charged_id=");
    QTest::newRow("date without time") << QByteArray("date=2024-03-05&salesman_id=&charged_id=");
    QTest::newRow("ISO T separator")
            << QByteArray("date=2024-03-05T00:00:00.000&salesman_id=&charged_id=");
    QTest::newRow("no milliseconds")
            << QByteArray("date=2024-03-05%2000:00:00&salesman_id=&charged_id=");
    QTest::newRow("impossible day")
            << QByteArray("date=2024-02-30%2000:00:00.000&salesman_id=&charged_id=");
    QTest::newRow("salesman null")
            << QByteArray("date=2024-03-05%2000:00:00.000&salesman_id=null&charged_id=");
    QTest::newRow("charged not a number")
            << QByteArray("date=2024-03-05%2000:00:00.000&salesman_id=&charged_id=1a");
}

void TestBackofficeApi::salesQueryRefusesMalformedParameters()
{
    QFETCH(QByteArray, query);
    m_server->setSales(fixtureSales());
    const HttpResult result = m_client->send("GET", "/sales?" + query, SimClient::auth(m_token));
    QCOMPARE(result.status, 422);
    QVERIFY(result.json()["messages"].is_array());
}

void TestBackofficeApi::emissionReportUpdatesTheSale_data()
{
    QTest::addColumn<QString>("emissionAt");
    QTest::addColumn<QString>("stored");
    QTest::newRow("local time") << QStringLiteral("2024-03-05 14:07:09.123")
                                << QStringLiteral("2024-03-05T14:07:09.123-03:00");
    QTest::newRow("UTC with microseconds") << QStringLiteral("2024-03-05 17:07:09.123456Z")
                                           << QStringLiteral("2024-03-05T14:07:09.123-03:00");
}

void TestBackofficeApi::emissionReportUpdatesTheSale()
{
    QFETCH(QString, emissionAt);
    QFETCH(QString, stored);
    m_server->setSales(fixtureSales());
    const QByteArray body = emissionBody(emissionAt.toStdString());
    const HttpResult result
            = m_client->send("POST", "/sales/1/cfe", SimClient::auth(m_token), body);
    QCOMPARE(result.status, 200);
    COMPARE_JSON(result.json()["result"], Json("success"));

    QCOMPARE(m_server->emissions().size(), 1);
    QCOMPARE(m_server->emissions().first().saleId, 1);
    QCOMPARE(m_server->emissions().first().unitId, 1);
    QCOMPARE(dumpJson(m_server->emissions().first().body), body);

    const Json sale = m_client->send("GET", "/sales/1", SimClient::auth(m_token)).json()["sale"];
    COMPARE_JSON(sale["access_key"], Json("35240308238299000129599000040190001175382845"));
    COMPARE_JSON(sale["authorization_xml"], Json("<CFe><infCFe Id=\"CFe352403\"/></CFe>"));
    COMPARE_JSON(sale["invoice_number"], Json("000117"));
    COMPARE_JSON(sale["emission_at"], Json(stored.toStdString()));
    COMPARE_JSON(sale["status"], Json("DONE"));

    // A sale is emitted once.
    const HttpResult again = m_client->send("POST", "/sales/1/cfe", SimClient::auth(m_token), body);
    QCOMPARE(again.status, 422);
    QCOMPARE(m_server->emissions().size(), 1);
}

void TestBackofficeApi::malformedReportsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    const Json emission = Json::parse(emissionBody().toStdString());
    const Json cancel = Json::parse(cancelBody().toStdString());
    auto with = [](Json body, const char *key, const Json &value) {
        body[key] = value;
        return dumpJson(body);
    };
    auto without = [](Json body, const char *key) {
        body.erase(key);
        return dumpJson(body);
    };
    QTest::newRow("emission_at null text")
            << QByteArray("POST") << with(emission, "emission_at", "null") << 422;
    QTest::newRow("emission_at ISO with T")
            << QByteArray("POST") << with(emission, "emission_at", "2024-03-05T14:07:09.123")
            << 422;
    QTest::newRow("access_key a number")
            << QByteArray("POST") << with(emission, "access_key", 3524) << 422;
    QTest::newRow("invoice_serie missing")
            << QByteArray("POST") << without(emission, "invoice_serie") << 422;
    QTest::newRow("emission not JSON")
            << QByteArray("POST") << QByteArray("authorization_xml=x") << 400;
    QTest::newRow("emission an array") << QByteArray("POST") << QByteArray("[]") << 400;
    QTest::newRow("canceled_at local without millis")
            << QByteArray("DELETE") << with(cancel, "canceled_at", "2024-03-05 14:15:00") << 422;
    QTest::newRow("reason a boolean")
            << QByteArray("DELETE") << with(cancel, "reason", false) << 422;
    QTest::newRow("cancel_xml missing")
            << QByteArray("DELETE") << without(cancel, "cancel_xml") << 422;
    QTest::newRow("cancel without body") << QByteArray("DELETE") << QByteArray() << 400;
}

void TestBackofficeApi::malformedReportsChangeNothing()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    m_server->setSales(fixtureSales());
    const Json before = m_server->sale(1);
    const QByteArray path = method == "POST" ? QByteArray("/sales/1/cfe") : QByteArray("/sales/1");
    const HttpResult result = m_client->send(method, path, SimClient::auth(m_token), body);
    QCOMPARE(result.status, status);
    QVERIFY(result.json()["messages"].is_array());
    COMPARE_JSON(m_server->sale(1), before);
    QVERIFY(m_server->emissions().isEmpty());
    QVERIFY(m_server->cancellations().isEmpty());
    // The request itself is on record, byte for byte.
    QCOMPARE(m_server->requests().last().body, body);
}

void TestBackofficeApi::cancellationReportCancelsTheSale()
{
    m_server->setSales(fixtureSales());
    QCOMPARE(
            m_client->send("POST", "/sales/2/cfe", SimClient::auth(m_token), emissionBody()).status,
            200);
    const QByteArray body = cancelBody("2024-03-05 17:15:00.000Z");
    const HttpResult result = m_client->send("DELETE", "/sales/2", SimClient::auth(m_token), body);
    QCOMPARE(result.status, 200);

    QCOMPARE(m_server->cancellations().size(), 1);
    QCOMPARE(m_server->cancellations().first().saleId, 2);
    QCOMPARE(dumpJson(m_server->cancellations().first().body), body);
    const Json sale = m_client->send("GET", "/sales/2", SimClient::auth(m_token)).json()["sale"];
    COMPARE_JSON(sale["status"], Json("CANCELED"));
    COMPARE_JSON(sale["reason"], Json("Cliente desistiu da compra no caixa"));
    COMPARE_JSON(sale["cancel_xml"], Json("<CFeCanc/>"));
    COMPARE_JSON(sale["canceled_at"], Json("2024-03-05T14:15:00.000-03:00"));
    // The emission stays on the sale.
    COMPARE_JSON(sale["access_key"], Json("35240308238299000129599000040190001175382845"));

    // Neither a second cancellation nor an emission of a cancelled sale goes through.
    QCOMPARE(m_client->send("DELETE", "/sales/2", SimClient::auth(m_token), body).status, 422);
    QCOMPARE(
            m_client->send("POST", "/sales/3/cfe", SimClient::auth(m_token), emissionBody()).status,
            200);
    QCOMPARE(m_client->send("DELETE", "/sales/3", SimClient::auth(m_token), body).status, 200);
    QCOMPARE(m_server->cancellations().size(), 2);
    m_server->putSale(fixtureSale(8, 1, "2024-03-05T10:00:00-03:00", 102, 108));
    QCOMPARE(m_client->send("DELETE", "/sales/8", SimClient::auth(m_token), body).status, 200);
    QCOMPARE(
            m_client->send("POST", "/sales/8/cfe", SimClient::auth(m_token), emissionBody()).status,
            422);
}

void TestBackofficeApi::reportsOfAnotherUnitsSaleAreNotFound()
{
    m_server->setSales(fixtureSales());
    QCOMPARE(m_client->send("POST", "/sales/5/cfe", SimClient::auth(m_token, 1), emissionBody())
                     .status,
             404);
    QCOMPARE(m_client->send("DELETE", "/sales/5", SimClient::auth(m_token, 1), cancelBody()).status,
             404);
    QCOMPARE(m_client->send("GET", "/sales/404", SimClient::auth(m_token, 1)).status, 404);
    QVERIFY(m_server->emissions().isEmpty());
    QVERIFY(m_server->cancellations().isEmpty());
    COMPARE_JSON(m_server->sale(5)["status"], Json("DONE"));
}

void TestBackofficeApi::appcastAdvertisesTheVersion()
{
    m_server->setAppcastVersion(QStringLiteral("1.4.0"), QStringLiteral("140"));
    SimClient feedClient(m_server->appcastUrl());
    const HttpResult result = feedClient.send("GET", "");
    QCOMPARE(result.status, 200);
    QVERIFY(result.contentType.startsWith("application/rss+xml"));

    const QString sparkle = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");
    QXmlStreamReader xml(result.body);
    QStringList systems;
    int items = 0;
    QString link;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("item"))
            ++items;
        if (xml.name() == QLatin1String("link") && items > 0)
            link = xml.readElementText();
        if (xml.name() == QLatin1String("enclosure")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            QCOMPARE(attributes.value(sparkle, QLatin1String("version")), QLatin1String("140"));
            QCOMPARE(attributes.value(sparkle, QLatin1String("shortVersionString")),
                     QLatin1String("1.4.0"));
            QVERIFY(attributes.value(QLatin1String("url"))
                            .startsWith(m_server->baseUrl().adjusted(QUrl::RemovePath).toString()));
            QVERIFY(attributes.value(QLatin1String("length")).toLongLong() > 0);
            QVERIFY(!attributes.value(QLatin1String("type")).isEmpty());
            systems.append(attributes.value(sparkle, QLatin1String("os")).toString());
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(items, 2);
    QCOMPARE(systems, (QStringList {QStringLiteral("windows"), QStringLiteral("linux")}));
    QVERIFY(link.startsWith(QLatin1String("http://127.0.0.1:")));

    // A test may serve any feed at all, for the checker's malformed cases.
    m_server->setAppcast("<rss><channel><item>");
    QCOMPARE(feedClient.send("GET", "").body, QByteArray("<rss><channel><item>"));
}

void TestBackofficeApi::servesHttpsWithItsCertificate()
{
    const QString data = QStringLiteral(BACKOFFICE_SIM_TEST_DATA);
    BackofficeServer server;
    QVERIFY2(server.setTls(data + QStringLiteral("/tls-cert.pem"),
                           data + QStringLiteral("/tls-key.pem")),
             qPrintable(server.errorString()));
    QVERIFY(server.listen());
    QCOMPARE(server.baseUrl().scheme(), QStringLiteral("https"));

    // Verification stays on: the client trusts this one certificate, as a TLS test of the app
    // would.
    SimClient trusting(server.baseUrl());
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(data + QStringLiteral("/tls-cert.pem")));
    trusting.setSslConfiguration(ssl);
    const HttpResult signedIn
            = trusting.signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword));
    QCOMPARE(signedIn.status, 200);
    QCOMPARE(QByteArray::fromStdString(signedIn.json()["auth_token"].get<std::string>()),
             server.tokenFor(QString::fromLatin1(DemoEmail)));

    SimClient wary(server.baseUrl());
    const HttpResult refused
            = wary.signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword));
    QCOMPARE(refused.status, 0);
    QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(server.requests().size(), 1);

    // A missing key file is reported, not served half-configured.
    BackofficeServer broken;
    QVERIFY(!broken.setTls(data + QStringLiteral("/tls-cert.pem"),
                           data + QStringLiteral("/missing.pem")));
    QVERIFY(!broken.errorString().isEmpty());
    QVERIFY(!broken.isTls());
}

QTEST_GUILESS_MAIN(TestBackofficeApi)
#include "test_backoffice_api.moc"
