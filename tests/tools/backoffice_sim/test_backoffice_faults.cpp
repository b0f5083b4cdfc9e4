// Faults on demand: replaced answers, other character sets, delays that do not stall the server,
// dropped connections; and the HTTP behaviour of a connection as raw bytes show it.

#include "backoffice_server.h"
#include "demo_data.h"
#include "sim_client.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

using namespace balcor::sim;
using balcor::sim::test::HttpResult;
using balcor::sim::test::SimClient;

Q_DECLARE_METATYPE(balcor::sim::Fault)

namespace {

struct RawExchange
{
    QByteArray received;
    bool closedByServer = false;
};

// Writes bytes on a fresh connection and collects what comes back until the server closes it
// (or waitMs passes). Waits in the event loop, so the in-process server keeps working.
RawExchange rawExchange(quint16 port, const QByteArray &bytes, int waitMs = 3000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    RawExchange exchange;
    if (!QTest::qWaitFor([&socket] { return socket.state() == QAbstractSocket::ConnectedState; },
                         3000))
        return exchange;
    socket.write(bytes);
    exchange.closedByServer = QTest::qWaitFor(
            [&] {
                exchange.received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            waitMs);
    exchange.received += socket.readAll();
    return exchange;
}

QByteArray rawRequest(const QByteArray &method, const QByteArray &target, const QByteArray &token,
                      const QByteArray &body = {}, const QByteArray &extraHeaders = {})
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token
            + "\r\nX-Company-Id: 1\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

QByteArray emissionBody()
{
    return dumpJson(Json {{"authorization_xml", "<CFe/>"},
                          {"access_key", "35240308238299000129599000040190001175382845"},
                          {"invoice_number", "000117"},
                          {"invoice_serie", "900004019"},
                          {"emission_at", "2024-03-05 14:07:09.123"}});
}

int countOf(const QByteArray &haystack, const QByteArray &needle)
{
    int count = 0;
    for (qsizetype at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1))
        ++count;
    return count;
}

} // namespace

class TestBackofficeFaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void replacedAnswersBypassTheEndpoint_data();
    void replacedAnswersBypassTheEndpoint();
    void latin1Answers_data();
    void latin1Answers();
    void delayedAnswerDoesNotStallTheServer();
    void droppedBeforeAnswer();
    void droppedMidAnswer();
    void onceAnyAndClear();
    void connectionKeepsOrderAndCloses();
    void malformedRequestsAreRefused_data();
    void malformedRequestsAreRefused();

private:
    std::unique_ptr<BackofficeServer> m_server;
    std::unique_ptr<SimClient> m_client;
    QByteArray m_token;
    qint64 m_saleId = 0;
};

void TestBackofficeFaults::init()
{
    m_server = std::make_unique<BackofficeServer>();
    QVERIFY(m_server->listen());
    m_client = std::make_unique<SimClient>(m_server->baseUrl());
    m_token = m_server->tokenFor(QString::fromLatin1(DemoEmail));
    for (const Json &sale : m_server->sales()) {
        if (sale["company_id"] == 1 && sale["status"] == "DONE" && sale["access_key"].is_null()) {
            m_saleId = sale["id"].get<qint64>();
            break;
        }
    }
    QVERIFY(m_saleId != 0);
}

void TestBackofficeFaults::cleanup()
{
    m_client.reset();
    m_server.reset();
}

void TestBackofficeFaults::replacedAnswersBypassTheEndpoint_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    const QByteArray json = "application/json; charset=utf-8";
    QTest::newRow("messages list") << Fault::messages(500, Json::array({"Erro interno"})) << 500
                                   << json << QByteArray(R"({"messages":["Erro interno"]})");
    QTest::newRow("messages text") << Fault::messages(422, "Sessão expirada") << 422 << json
                                   << QByteArray(R"({"messages":"Sessão expirada"})");
    QTest::newRow("messages object")
            << Fault::messages(422, Json {{"base", Json::array({"inválido"})}}) << 422 << json
            << QByteArray(R"({"messages":{"base":["inválido"]}})");
    QTest::newRow("messages number")
            << Fault::messages(422, 42) << 422 << json << QByteArray(R"({"messages":42})");
    QTest::newRow("messages null")
            << Fault::messages(422, nullptr) << 422 << json << QByteArray(R"({"messages":null})");
    QTest::newRow("messages missing") << Fault::json(422, Json {{"error", "x"}}) << 422 << json
                                      << QByteArray(R"({"error":"x"})");
    QTest::newRow("201 with a success body")
            << Fault::json(201, Json {{"result", "success"}}) << 201 << json
            << QByteArray(R"({"result":"success"})");
    QTest::newRow("not JSON with 200") << Fault::raw(200, "OK", "text/plain") << 200
                                       << QByteArray("text/plain") << QByteArray("OK");
    QTest::newRow("empty 200") << Fault::raw(200, "", "application/json") << 200
                               << QByteArray("application/json") << QByteArray();
    const Fault html = Fault::html(502);
    QTest::newRow("HTML page") << html << 502 << QByteArray("text/html; charset=utf-8")
                               << *html.body;
}

void TestBackofficeFaults::replacedAnswersBypassTheEndpoint()
{
    QFETCH(Fault, fault);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QVERIFY(m_server->setFault(Endpoint::Cfe, fault));
    const Json before = m_server->sale(m_saleId);

    const HttpResult result
            = m_client->send("POST", "/sales/" + QByteArray::number(m_saleId) + "/cfe",
                             SimClient::auth(m_token), emissionBody());
    QCOMPARE(result.status, status);
    QCOMPARE(result.contentType, contentType);
    QCOMPARE(result.body, body);
    // Recorded, but not handled: the sale and the reports are untouched.
    QCOMPARE(m_server->requests(Endpoint::Cfe).size(), 1);
    QVERIFY(m_server->emissions().isEmpty());
    COMPARE_JSON(m_server->sale(m_saleId), before);
    // Other endpoints are not affected.
    QCOMPARE(m_client->send("GET", "/products", SimClient::auth(m_token)).status, 200);
}

void TestBackofficeFaults::latin1Answers_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::newRow("declared") << Fault::latin1(true) << 200
                              << QByteArray("application/json; charset=ISO-8859-1");
    QTest::newRow("undeclared") << Fault::latin1(false) << 200 << QByteArray("application/json");
    QTest::newRow("failure, undeclared")
            << Fault::messages(401, Json::array({"Sessão inválida"})).inLatin1(false) << 401
            << QByteArray("application/json");
}

void TestBackofficeFaults::latin1Answers()
{
    QFETCH(Fault, fault);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    const HttpResult normal = m_client->send("GET", "/users", SimClient::auth(m_token));
    m_server->setFault(Endpoint::Users, fault);
    const HttpResult result = m_client->send("GET", "/users", SimClient::auth(m_token));
    QCOMPARE(result.status, status);
    QCOMPARE(result.contentType, contentType);
    const QByteArray expected = status == 200 ? normal.body : *fault.body;
    QCOMPARE(result.body, QString::fromUtf8(expected).toLatin1());
    QVERIFY2(result.body.contains('\xe3') || result.body.contains('\xe7'),
             "one byte per accented letter");
    QVERIFY(!result.body.contains("\xc3"));
}

void TestBackofficeFaults::delayedAnswerDoesNotStallTheServer()
{
    m_server->setFault(Endpoint::Products, Fault::delay(1500));
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *slow = m_client->start("GET", "/products", SimClient::auth(m_token));
    QTRY_COMPARE(m_server->requests(Endpoint::Products).size(), 1);

    // Another request is served while the first one's answer waits.
    const HttpResult fast = m_client->send("GET", "/users", SimClient::auth(m_token));
    QCOMPARE(fast.status, 200);
    QVERIFY(!slow->isFinished());

    const HttpResult delayed = SimClient::wait(slow);
    QCOMPARE(delayed.status, 200);
    COMPARE_JSON(delayed.json()["products"], m_server->products());
    QVERIFY(clock.elapsed() >= 1500);
}

void TestBackofficeFaults::droppedBeforeAnswer()
{
    m_server->setFault(Endpoint::Cfe, Fault::dropConnection());
    const QByteArray id = QByteArray::number(m_saleId);
    const RawExchange raw = rawExchange(
            m_server->port(),
            rawRequest("POST", "/api/v3/sales/" + id + "/cfe", m_token, emissionBody()));
    QVERIFY(raw.closedByServer);
    QCOMPARE(raw.received, QByteArray());
    // The back office did the work; only its answer was lost.
    QCOMPARE(m_server->emissions().size(), 1);
    QVERIFY(m_server->sale(m_saleId)["access_key"].is_string());

    // What a client sees: a network error without any HTTP status.
    m_server->setFault(Endpoint::Products, Fault::dropConnection());
    const HttpResult seen = m_client->send("GET", "/products", SimClient::auth(m_token));
    QCOMPARE(seen.status, 0);
    QCOMPARE(seen.error, QNetworkReply::RemoteHostClosedError);
}

void TestBackofficeFaults::droppedMidAnswer()
{
    m_server->setFault(Endpoint::Products, Fault::dropMidAnswer());
    const RawExchange raw
            = rawExchange(m_server->port(), rawRequest("GET", "/api/v3/products", m_token));
    QVERIFY(raw.closedByServer);
    const qsizetype headEnd = raw.received.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    QVERIFY(raw.received.startsWith("HTTP/1.1 200 OK\r\n"));
    const QByteArray head = raw.received.first(headEnd);
    const qsizetype lengthAt = head.indexOf("Content-Length: ") + 16;
    const qsizetype announced
            = head.mid(lengthAt, head.indexOf("\r\n", lengthAt) - lengthAt).toLongLong();
    const qsizetype got = raw.received.size() - headEnd - 4;
    QCOMPARE(announced, dumpJson(Json {{"products", m_server->products()}}).size());
    QVERIFY(got > 0);
    QCOMPARE(got, announced / 2);

    const HttpResult seen = m_client->send("GET", "/products", SimClient::auth(m_token));
    QVERIFY(seen.error != QNetworkReply::NoError);
    QVERIFY(seen.body.size() < announced);
}

void TestBackofficeFaults::onceAnyAndClear()
{
    QVERIFY(!m_server->setFault("unknown", Fault::html(500)));
    QVERIFY(m_server->setFault(Endpoint::Any, Fault::messages(503, Json::array({"Manutenção"}))));
    QVERIFY(m_server->setFault(Endpoint::Users, Fault::json(200, Json::object()).once()));

    QCOMPARE(m_client->send("GET", "/users", SimClient::auth(m_token)).body, QByteArray("{}"));
    // The one-off fault is gone; the catch-all one applies now, to every endpoint.
    QCOMPARE(m_client->send("GET", "/users", SimClient::auth(m_token)).status, 503);
    QCOMPARE(m_client->signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword))
                     .status,
             503);
    SimClient feed(m_server->appcastUrl());
    QCOMPARE(feed.send("GET", "").status, 503);
    // Unknown routes are no endpoint and keep their plain 404.
    QCOMPARE(m_client->send("GET", "/nothing", SimClient::auth(m_token)).status, 404);

    m_server->clearFault(Endpoint::Any);
    QCOMPARE(m_client->send("GET", "/users", SimClient::auth(m_token)).status, 200);
    m_server->setFault(Endpoint::Products, Fault::html(500));
    m_server->setFault(Endpoint::Users, Fault::html(500));
    m_server->clearFaults();
    QCOMPARE(m_client->send("GET", "/products", SimClient::auth(m_token)).status, 200);
    QCOMPARE(m_client->send("GET", "/users", SimClient::auth(m_token)).status, 200);
}

void TestBackofficeFaults::connectionKeepsOrderAndCloses()
{
    // Three requests in one write: answered in order on the same connection, closed after the
    // last one because it asks for it.
    const QByteArray bytes = rawRequest("GET", "/api/v3/users", m_token)
            + rawRequest("GET", "/api/v3/sales/" + QByteArray::number(m_saleId), m_token)
            + rawRequest("GET", "/api/v3/products", m_token, {}, "Connection: close\r\n");
    m_server->setFault(Endpoint::Users, Fault::delay(200)); // the first answer is the slowest
    const RawExchange raw = rawExchange(m_server->port(), bytes);
    QVERIFY(raw.closedByServer);
    QCOMPARE(countOf(raw.received, "HTTP/1.1 200 OK"), 3);
    const qsizetype people = raw.received.indexOf("\"profile\"");
    const qsizetype sale = raw.received.indexOf("\"sale\"");
    const qsizetype products = raw.received.indexOf("\"products\"");
    QVERIFY(people > 0 && people < sale && sale < products);
    QCOMPARE(countOf(raw.received, "Connection: keep-alive"), 2);
    QCOMPARE(countOf(raw.received, "Connection: close"), 1);

    const QList<RecordedRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0].connection, requests[2].connection);
    QCOMPARE(requests[1].endpoint, QByteArray(Endpoint::Sale));
}

void TestBackofficeFaults::malformedRequestsAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("garbage") << QByteArray("hello there\r\n\r\n") << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("blank in the target") << QByteArray(
            "GET /api/v3/sales?date=2024-03-05 00:00:00.000 HTTP/1.1\r\nHost: x\r\n\r\n")
                                         << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("no Host") << QByteArray("GET /api/v3/products HTTP/1.1\r\n\r\n")
                             << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("chunked body") << QByteArray("POST /api/v3/users/signin HTTP/1.1\r\nHost: "
                                                "x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                  << QByteArray("HTTP/1.1 501 ");
    QTest::newRow("body too large") << QByteArray(
            "POST /api/v3/users/signin HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n")
                                    << QByteArray("HTTP/1.1 413 ");
    QTest::newRow("HTTP/2 preface")
            << QByteArray("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("HTTP/2.0 request line")
            << QByteArray("GET / HTTP/2.0\r\nHost: x\r\n\r\n") << QByteArray("HTTP/1.1 505 ");
}

void TestBackofficeFaults::malformedRequestsAreRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, statusLine);
    const RawExchange raw = rawExchange(m_server->port(), bytes);
    QVERIFY2(raw.received.startsWith(statusLine), raw.received.constData());
    QVERIFY(raw.received.contains("Connection: close"));
    QVERIFY(raw.closedByServer);
    QVERIFY(m_server->requests().isEmpty());
    // The server is still there for the next client.
    QCOMPARE(m_client->send("GET", "/products", SimClient::auth(m_token)).status, 200);
}

QTEST_GUILESS_MAIN(TestBackofficeFaults)
#include "test_backoffice_faults.moc"
