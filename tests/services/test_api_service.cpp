#include "backoffice_server.h"
#include "models/errors.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "pages/sales_fixture.h"
#include "services/api_service.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/loopback_http_server.h"
#include "support/store_fixture.h"

#include <QElapsedTimer>
#include <QTest>

using namespace balcor;
using sim::BackofficeServer;
using sim::Fault;

Q_DECLARE_METATYPE(balcor::sim::Fault)

namespace {

const QString kUser = QStringLiteral("demo@balcor.local");
const QString kPassword = QStringLiteral("balcor123");

template<class E, class T>
bool failsWith(const test::Outcome<T> &outcome)
{
    try {
        outcome.rethrow();
    } catch (const E &) {
        return true;
    } catch (...) { }
    return false;
}

Json apiErrorValue(const test::Outcome<bool> &outcome)
{
    try {
        outcome.rethrow();
    } catch (const ApiError &e) {
        return e.value();
    } catch (...) { }
    return Json("not an ApiError");
}

QByteArray header(const sim::RecordedRequest &r, const char *name)
{
    return r.header(QByteArrayView(name));
}

} // namespace

class TestApiService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void firstSigninCarriesNullHeadersThenTheNewOnes();
    void signinFillsTheStoreInOrder();
    void failureAnswers_data();
    void failureAnswers();
    void failedSigninLeavesTheStoreAlone();
    void salesQueryForAPickedDay();
    void professionalsMustBeABareArray();
    void reportsCarryTheirFieldsInOrder();
    void cancelRefusalIsFalse();
    void forgetPasswordUsesTheFixedHeaders();
    void responseCharsets_data();
    void responseCharsets();
    void stalledAndDroppedRequestsFail();
    void largeAnswersReadLikeSmallOnes();
    void plainHttpOnlyToThisMachine();
    void redirectsOnlyWithinTheOrigin_data();
    void redirectsOnlyWithinTheOrigin();
    void oversizedAndTricklingAnswersFail_data();
    void oversizedAndTricklingAnswersFail();
    void deeplyNestedAnswersAreUnreadable_data();
    void deeplyNestedAnswersAreUnreadable();
    void cookiesAreNeverSentBack();
    void undeclaredUtf8ReadsAsUtf8();
    void trailingSlashInTheBaseUrl();

private:
    std::unique_ptr<test::ScopedAppStore> m_store;
    std::unique_ptr<BackofficeServer> m_server;
};

void TestApiService::init()
{
    m_store = std::make_unique<test::ScopedAppStore>();
    m_server = std::make_unique<BackofficeServer>();
    QVERIFY(m_server->listen());
    Settings s = Settings::defaults();
    s.apiBaseUrl = m_server->baseUrl();
    Settings::setCurrent(s);
    ApiService::setTransferTimeout(10000);
}

void TestApiService::cleanup()
{
    ApiService::setAnswerLimits(32 * 1024 * 1024, std::chrono::minutes(5));
    m_server.reset();
    m_store.reset();
}

void TestApiService::firstSigninCarriesNullHeadersThenTheNewOnes()
{
    const auto outcome = test::run(ApiService::signin(kUser, kPassword));
    QVERIFY(outcome.ok());
    const auto requests = m_server->requests();
    QCOMPARE(requests.size(), 3);
    const auto &signin = requests[0];
    QCOMPARE(signin.method, QByteArray("POST"));
    QCOMPARE(signin.target, QByteArray("/api/v3/users/signin"));
    QCOMPARE(header(signin, "X-Company-Id"), QByteArray("null"));
    QCOMPARE(header(signin, "Authorization"), QByteArray("null"));
    QCOMPARE(header(signin, "X-Origin"), QByteArray("TABLET"));
    QCOMPARE(header(signin, "Content-Type"), QByteArray("application/json; charset=utf-8"));
    QCOMPARE(signin.body, QByteArray(R"({"email":"demo@balcor.local","password":"balcor123"})"));

    const QByteArray token = m_server->tokenFor(kUser);
    const QByteArray unitId = QByteArray::number(m_store->store().get(StoreKey::unitId).asInt());
    for (const auto &follow : {requests[1], requests[2]}) {
        QCOMPARE(header(follow, "Authorization"), token); // no scheme word in front
        QCOMPARE(header(follow, "X-Company-Id"), unitId);
        QCOMPARE(header(follow, "Content-Type"), QByteArray("application/json"));
        QVERIFY(follow.body.isEmpty());
    }
    QCOMPARE(requests[1].target, QByteArray("/api/v3/products"));
    QCOMPARE(requests[2].target, QByteArray("/api/v3/users"));

    // The next sign-in carries what this one left.
    m_server->clearRequests();
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    QCOMPARE(header(m_server->requests()[0], "Authorization"), token);
    QCOMPARE(header(m_server->requests()[0], "X-Company-Id"), unitId);
}

void TestApiService::signinFillsTheStoreInOrder()
{
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    LocalStore &store = m_store->store();
    QCOMPARE(store.get(StoreKey::authToken).asText().toUtf8(), m_server->tokenFor(kUser));
    QCOMPARE(store.get(StoreKey::userId).kind(), StoreValue::Kind::Int);
    const auto unit = store.get(StoreKey::unit).asRecord<Unit>();
    QCOMPARE(unit->id, store.get(StoreKey::unitId).asInt());
    QVERIFY(unit->satActivationCode.has_value());
    const StoreValue units = store.get(StoreKey::units);
    QCOMPARE(units.asList()->at(0).kind(), StoreValue::Kind::Map); // JSON objects, not records
    QCOMPARE(units.toJson().size(), m_server->units().size());
    QCOMPARE(store.get(StoreKey::products).asRecordList<Product>().size(),
             m_server->products().size());
    QVERIFY(!store.get(StoreKey::professionals).asRecordList<Professional>().empty());
    // Visible at once, and on disk after a restart.
    m_store->reopen();
    QCOMPARE(m_store->store().get(StoreKey::products).asRecordList<Product>().size(),
             m_server->products().size());
}

void TestApiService::failureAnswers_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("expected"); // "api:<json>", "format" or "type"
    QTest::newRow("201 is not success")
            << Fault::messages(201, Json::array({"criado"})) << R"(api:["criado"])";
    QTest::newRow("messages as a list")
            << Fault::messages(401, Json::array({"Login inválido"})) << R"(api:["Login inválido"])";
    QTest::newRow("messages as a text")
            << Fault::messages(422, Json("senha expirada")) << R"(api:"senha expirada")";
    QTest::newRow("messages as an object")
            << Fault::messages(500, Json {{"erro", 1}}) << R"(api:{"erro":1})";
    QTest::newRow("messages as a number") << Fault::messages(400, Json(7)) << "api:7";
    QTest::newRow("messages null") << Fault::messages(400, Json()) << "type";
    QTest::newRow("no messages") << Fault::json(400, Json::object()) << "type";
    QTest::newRow("body not an object") << Fault::json(400, Json::array()) << "type";
    QTest::newRow("html page") << Fault::html(502) << "format";
    QTest::newRow("html page with 200") << Fault::html(200) << "format";
    // A number beyond what a double holds is a parser error of another kind; it is still a body
    // that cannot be read.
    QTest::newRow("number out of range")
            << Fault::raw(500, R"({"messages": [1e999]})", "application/json") << "format";
}

void TestApiService::failureAnswers()
{
    QFETCH(Fault, fault);
    QFETCH(QString, expected);
    m_server->setFault(sim::Endpoint::Signin, fault);
    const auto outcome = test::run(ApiService::signin(kUser, kPassword));
    QVERIFY(!outcome.ok());
    if (expected.startsWith(QLatin1String("api:")))
        QCOMPARE(QString::fromStdString(apiErrorValue(outcome).dump()), expected.mid(4));
    else if (expected == QLatin1String("format"))
        QVERIFY(failsWith<FormatError>(outcome));
    else
        QVERIFY(failsWith<TypeError>(outcome));
}

void TestApiService::failedSigninLeavesTheStoreAlone()
{
    const auto wrong = test::run(ApiService::signin(kUser, QStringLiteral("errada")));
    QVERIFY(failsWith<ApiError>(wrong));
    QVERIFY(m_store->store().get(StoreKey::authToken).isNothing());
    QVERIFY(m_store->store().get(StoreKey::unit).isNothing());

    // A failed follow-up leaves what was written before it.
    m_server->setFault(sim::Endpoint::Products, Fault::messages(500, Json("falha")));
    QVERIFY(failsWith<ApiError>(test::run(ApiService::signin(kUser, kPassword))));
    QVERIFY(!m_store->store().get(StoreKey::authToken).isNothing());
    QVERIFY(!m_store->store().get(StoreKey::units).isNothing());
    QVERIFY(m_store->store().get(StoreKey::products).isNothing());
    QVERIFY(m_store->store().get(StoreKey::professionals).isNothing());
}

void TestApiService::salesQueryForAPickedDay()
{
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    m_server->clearRequests();
    const auto outcome = test::run(
            ApiService::getSales(DateTime::local(QDate(2024, 3, 5), 0, 0, 0), std::nullopt, 12));
    QVERIFY(outcome.ok());
    QCOMPARE(m_server->requests()[0].target,
             QByteArray("/api/v3/sales?date=2024-03-05%2000:00:00.000&salesman_id=&charged_id=12"));
    QCOMPARE(ApiService::salesPath(DateTime::utc(QDate(2024, 3, 5), 14, 7, 9, 123456), 4, 5),
             QByteArray("/sales?date=2024-03-05%2014:07:09.123456Z&salesman_id=4&charged_id=5"));
    // Today's sales of the demo shop come back as records.
    const auto today = test::run(ApiService::getSales(DateTime::nowLocal(), {}, {}));
    QVERIFY(today.ok());
    QVERIFY(!today.value->empty());
}

void TestApiService::professionalsMustBeABareArray()
{
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    m_server->setFault(sim::Endpoint::Users,
                       Fault::json(200, Json {{"users", Json::array({Json {{"id", 1}}})}}));
    QVERIFY(failsWith<TypeError>(test::run(ApiService::getProfessionals())));
}

void TestApiService::reportsCarryTheirFieldsInOrder()
{
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    const auto sales = test::run(ApiService::getSales(DateTime::nowLocal(), {}, {}));
    QVERIFY(sales.ok() && !sales.value->empty());
    SalePtr sale;
    // A sale not emitted yet: the back office takes one report per sale.
    for (const auto &s : *sales.value)
        if (s->status == QLatin1String("DONE") && !s->accessKey)
            sale = s;
    QVERIFY(sale);
    sale->authorizationXml = QStringLiteral("<CFe>ação</CFe>");
    sale->accessKey.reset();
    sale->invoiceNumber = QStringLiteral("000123");
    sale->invoiceSerie.reset();
    sale->emissionAt = DateTime::local(QDate(2026, 12, 15), 9, 30, 0);
    const auto posted = test::run(ApiService::postIssueCfe(sale));
    QVERIFY(posted.ok());
    QCOMPARE(QString::fromStdString((*posted.value)["result"].get<std::string>()),
             QStringLiteral("success"));
    QCOMPARE(m_server->emissions().size(), 1);
    QCOMPARE(QString::fromStdString(m_server->emissions()[0].body.dump()),
             QString::fromUtf8(R"({"authorization_xml":"<CFe>ação</CFe>","access_key":null,)"
                               R"("invoice_number":"000123","invoice_serie":null,)"
                               R"("emission_at":"2026-12-15 09:30:00.000"})"));

    sale->reason = QStringLiteral("Cliente desistiu da compra");
    sale->canceledAt.reset();
    sale->cancelXml.reset();
    // An absent date still goes out as a text; this back office refuses it, which is false.
    const auto refused = test::run(ApiService::cancelSale(sale));
    QVERIFY(apiErrorValue(refused) == Json(false));
    const auto cancel = m_server->requests(sim::Endpoint::Cancel).last();
    QCOMPARE(cancel.method, QByteArray("DELETE"));
    QCOMPARE(cancel.target, "/api/v3/sales/" + QByteArray::number(*sale->id));
    QCOMPARE(cancel.body,
             QByteArray(R"({"reason":"Cliente desistiu da compra",)"
                        R"("canceled_at":"null","cancel_xml":null})"));
    sale->canceledAt = DateTime::utc(QDate(2026, 12, 15), 12, 40, 1, 5);
    sale->cancelXml = QStringLiteral("<CFeCanc/>");
    QVERIFY(test::run(ApiService::cancelSale(sale)).ok());
    QCOMPARE(m_server->cancellations().last().body["canceled_at"].get<std::string>(),
             std::string("2026-12-15 12:40:01.000005Z"));
}

void TestApiService::cancelRefusalIsFalse()
{
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    auto sale = std::make_shared<Sale>();
    sale->id = 1;
    m_server->setFault(sim::Endpoint::Cancel,
                       Fault::messages(422, Json {{"erro", "já cancelada"}}));
    const auto outcome = test::run(ApiService::cancelSale(sale));
    QVERIFY(apiErrorValue(outcome) == Json(false));
}

void TestApiService::forgetPasswordUsesTheFixedHeaders()
{
    m_store->store().put(StoreKey::authToken, StoreValue::text(QStringLiteral("old-token")));
    QVERIFY(test::run(ApiService::forgetPassword(kUser)).ok());
    const auto r = m_server->requests().last();
    QCOMPARE(r.target, QByteArray("/api/v3/users/forget_password"));
    QCOMPARE(header(r, "X-Company-Id"), QByteArray("1"));
    QVERIFY(!r.hasHeader("Authorization"));
    QCOMPARE(r.body, QByteArray(R"({"user":{"email":"demo@balcor.local"}})"));
    QVERIFY(failsWith<ApiError>(
            test::run(ApiService::forgetPassword(QStringLiteral("ninguem@balcor.local")))));
}

void TestApiService::responseCharsets_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("utf-8 declared") << Fault();
    QTest::newRow("latin-1 declared") << Fault::latin1(true);
    QTest::newRow("latin-1 undeclared") << Fault::latin1(false);
}

void TestApiService::responseCharsets()
{
    QFETCH(Fault, fault);
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    const auto today = test::run(ApiService::getSales(DateTime::nowLocal(), {}, {}));
    QVERIFY(today.ok() && !today.value->empty());
    Json sale = m_server->sale(*today.value->front()->id);
    sale["customer_name"] = "Conceição Ságio";
    m_server->putSale(sale);
    if (fault.charset != Fault::Charset::Utf8)
        m_server->setFault(sim::Endpoint::Sale, fault);
    const auto outcome = test::run(ApiService::getSale(sale["id"].get<qint64>()));
    QVERIFY(outcome.ok());
    QCOMPARE(*(*outcome.value)->customerName, QStringLiteral("Conceição Ságio"));
    QCOMPARE(ApiService::decodeBody("\xC3\xA7", "application/json; charset=\"UTF-8\""),
             QStringLiteral("ç"));
    QCOMPARE(ApiService::decodeBody("\xE7", "application/json; charset=klingon"),
             QStringLiteral("ç"));
}

void TestApiService::stalledAndDroppedRequestsFail()
{
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    ApiService::setTransferTimeout(300);
    m_server->setFault(sim::Endpoint::Products, Fault::delay(3000));
    QVERIFY(failsWith<NetworkError>(test::run(ApiService::getProducts())));
    ApiService::setTransferTimeout(10000);
    m_server->setFault(sim::Endpoint::Products, Fault::dropConnection());
    QVERIFY(failsWith<NetworkError>(test::run(ApiService::getProducts())));
    m_server->setFault(sim::Endpoint::Products, Fault::dropMidAnswer());
    QVERIFY(!test::run(ApiService::getProducts()).ok());
    m_server->clearFaults();
    QVERIFY(test::run(ApiService::getProducts()).ok());
}

// Large answers are parsed and turned into records on a worker thread: the records and the errors
// must come out exactly as for small ones.
void TestApiService::largeAnswersReadLikeSmallOnes()
{
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    sim::Json products = sim::Json::array();
    for (int i = 0; i < 3000; ++i)
        products.push_back(test::productJson(
                700000 + i, "Produto de teste com um nome comprido " + std::to_string(i)));
    m_server->setProducts(products);
    const auto listed = test::run(ApiService::getProducts());
    QVERIFY(listed.ok());
    QCOMPARE(listed.value->size(), size_t(3000));
    QCOMPARE(listed.value->front()->id, 700000);
    QCOMPARE(listed.value->back()->ncm, QStringLiteral("33049910"));

    // A record that breaks the reading rules, deep in a large list.
    products[2500]["origin_id"] = "0";
    m_server->setProducts(products);
    QVERIFY(failsWith<TypeError>(test::run(ApiService::getProducts())));

    // A large body that is not JSON.
    m_server->setFault(sim::Endpoint::Products,
                       Fault::raw(200, QByteArray(400 * 1024, '{'), "application/json"));
    QVERIFY(failsWith<FormatError>(test::run(ApiService::getProducts())));

    // A number no double holds, in a small answer and in a large one.
    m_server->setFault(sim::Endpoint::Products,
                       Fault::raw(200, R"({"products": [{"id": 1e999}]})", "application/json"));
    QVERIFY(failsWith<FormatError>(test::run(ApiService::getProducts())));
    m_server->setFault(sim::Endpoint::Products,
                       Fault::raw(200,
                                  R"({"products": [)" + QByteArray(300 * 1024, ' ') + R"(-1e999]})",
                                  "application/json"));
    QVERIFY(failsWith<FormatError>(test::run(ApiService::getProducts())));
}

void TestApiService::plainHttpOnlyToThisMachine()
{
    Settings s = Settings::current();
    s.apiBaseUrl = QUrl(QStringLiteral("http://backoffice.example/api/v3"));
    Settings::setCurrent(s);
    QVERIFY(failsWith<NetworkError>(test::run(ApiService::signin(kUser, kPassword))));
    QVERIFY(m_server->requests().isEmpty());
}

namespace {

/// Points the program at a loopback server that answers as a test says.
void useBackOffice(const test::LoopbackHttpServer &server)
{
    Settings s = Settings::current();
    s.apiBaseUrl = server.url(QStringLiteral("/api/v3"));
    Settings::setCurrent(s);
}

const QByteArray kNoProducts = R"({"products": []})";

} // namespace

void TestApiService::redirectsOnlyWithinTheOrigin_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target"); // "other-port", "other-host", "same" or "same-host-name"
    QTest::addColumn<bool>("followed");
    QTest::newRow("302 to another port") << 302 << "other-port" << false;
    QTest::newRow("307 to another port") << 307 << "other-port" << false;
    QTest::newRow("308 to another host name") << 308 << "other-host" << false;
    QTest::newRow("302 within the origin") << 302 << "same" << true;
    QTest::newRow("307 within the origin") << 307 << "same" << true;
}

// Qt sends the Authorization header (and on 307/308 the body, the password at sign-in) again to
// wherever a redirect points. Only the back office's own origin may be followed; anything else
// fails before a byte goes there.
void TestApiService::redirectsOnlyWithinTheOrigin()
{
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(bool, followed);
    test::LoopbackHttpServer backOffice;
    test::LoopbackHttpServer elsewhere;
    useBackOffice(backOffice);
    m_store->store().put(StoreKey::authToken, StoreValue::text(QStringLiteral("segredo")));
    QUrl to;
    if (target == QLatin1String("other-port"))
        to = elsewhere.url(QStringLiteral("/api/v3/users/signin"));
    else if (target == QLatin1String("other-host")) {
        to = elsewhere.url(QStringLiteral("/api/v3/users/signin"));
        to.setHost(QStringLiteral("localhost"));
        to.setPort(backOffice.url(QString()).port());
    } else
        to = backOffice.url(QStringLiteral("/api/v3/moved/signin"));
    const test::LoopbackHttpServer::Answer redirect {
            status, "text/html", "moved", {{"Location", to.toEncoded()}}};
    const test::LoopbackHttpServer::Answer refused {401, "application/json",
                                                    R"({"messages": ["Login inválido"]})"};
    backOffice.setAnswer("/api/v3/users/signin", redirect);
    backOffice.setAnswer("/api/v3/moved/signin", refused);
    elsewhere.setAnswer("/api/v3/users/signin", refused);

    const auto outcome = test::run(ApiService::signin(kUser, kPassword));
    QVERIFY(!outcome.ok());
    if (followed) {
        QVERIFY(failsWith<ApiError>(outcome)); // the refusal at the redirect's target
        QCOMPARE(backOffice.requestCount(), 2);
        QVERIFY(backOffice.requests()[1].contains("Authorization: segredo"));
    } else {
        QVERIFY(failsWith<NetworkError>(outcome));
        QCOMPARE(backOffice.requestCount(), 1);
    }
    QCOMPARE(elsewhere.requestCount(), 0);
}

void TestApiService::oversizedAndTricklingAnswersFail_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("declareLength");
    QTest::addColumn<int>("trickleMs");
    const QByteArray big = R"({"products": [)" + QByteArray(200 * 1024, ' ') + "]}";
    QTest::newRow("declared above the cap") << big << true << 0;
    QTest::newRow("undeclared above the cap") << big << false << 0;
    QTest::newRow("a byte every 200 ms") << kNoProducts << true << 200;
}

// Caps of 64 KiB and 1.5 s here; the program's own are in the README.
void TestApiService::oversizedAndTricklingAnswersFail()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, declareLength);
    QFETCH(int, trickleMs);
    test::LoopbackHttpServer backOffice;
    useBackOffice(backOffice);
    backOffice.setAnswer("/api/v3/products",
                         {200, "application/json", body, {}, declareLength, trickleMs});
    ApiService::setAnswerLimits(64 * 1024, std::chrono::milliseconds(1500));
    QElapsedTimer clock;
    clock.start();
    const auto outcome = test::run(ApiService::getProducts());
    QVERIFY(failsWith<NetworkError>(outcome));
    // Well before the 10 s inactivity timeout: the trickle keeps that one from ever firing.
    QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));

    // The same answer within the caps is read.
    ApiService::setAnswerLimits(32 * 1024 * 1024, std::chrono::minutes(5));
    if (trickleMs == 0)
        QVERIFY(test::run(ApiService::getProducts()).ok());
}

void TestApiService::deeplyNestedAnswersAreUnreadable_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    const QByteArray brackets(100 * 1024, '[');
    QTest::newRow("100 KB of [") << 200 << brackets;
    QTest::newRow("100 KB of [ in a failure") << 500 << brackets;
    QTest::newRow("messages nested 65 deep")
            << 422 << R"({"messages": )" + QByteArray(64, '[') + QByteArray(64, ']') + "}";
    QTest::newRow("closed, 10000 deep")
            << 200 << R"({"products": )" + QByteArray(10000, '[') + QByteArray(10000, ']') + "}";
}

// Copying, dumping or storing a value nested this deep recurses once per level: it must be
// refused when parsed, as any unreadable answer.
void TestApiService::deeplyNestedAnswersAreUnreadable()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    test::LoopbackHttpServer backOffice;
    useBackOffice(backOffice);
    backOffice.setAnswer("/api/v3/products", {status, "application/json", body});
    QVERIFY(failsWith<FormatError>(test::run(ApiService::getProducts())));

    // 64 levels are still an answer.
    const QByteArray deepest
            = R"({"products": [], "x": )" + QByteArray(63, '[') + QByteArray(63, ']') + "}";
    backOffice.setAnswer("/api/v3/products", {200, "application/json", deepest});
    QVERIFY(test::run(ApiService::getProducts()).ok());
}

void TestApiService::cookiesAreNeverSentBack()
{
    test::LoopbackHttpServer backOffice;
    useBackOffice(backOffice);
    backOffice.setAnswer("/api/v3/products",
                         {200,
                          "application/json",
                          kNoProducts,
                          {{"Set-Cookie", "_session=outro-funcionario; Path=/"}}});
    QVERIFY(test::run(ApiService::getProducts()).ok());
    QVERIFY(test::run(ApiService::getProducts()).ok());
    QCOMPARE(backOffice.requestCount(), 2);
    QVERIFY(!backOffice.requests()[1].toLower().contains("\r\ncookie:"));
}

void TestApiService::undeclaredUtf8ReadsAsUtf8()
{
    test::LoopbackHttpServer backOffice;
    useBackOffice(backOffice);
    backOffice.setAnswer("/api/v3/users",
                         {200, "application/json",
                          QString::fromUtf8(R"([{"id": 1, "name": "Conceição"}])").toUtf8()});
    const auto people = test::run(ApiService::getProfessionals());
    QVERIFY(people.ok());
    QCOMPARE(*people.value->front()->name, QString::fromUtf8("Conceição"));
    // Bytes that are not UTF-8 still read as ISO-8859-1.
    QCOMPARE(ApiService::decodeBody("Concei\xE7\xE3o", "application/json"),
             QString::fromUtf8("Conceição"));
}

void TestApiService::trailingSlashInTheBaseUrl()
{
    Settings s = Settings::current();
    s.apiBaseUrl = QUrl(m_server->baseUrl().toString() + QStringLiteral("/"));
    Settings::setCurrent(s);
    QVERIFY(test::run(ApiService::signin(kUser, kPassword)).ok());
    QCOMPARE(m_server->requests()[0].target, QByteArray("/api/v3/users/signin"));
}

QTEST_GUILESS_MAIN(TestApiService)
#include "test_api_service.moc"
