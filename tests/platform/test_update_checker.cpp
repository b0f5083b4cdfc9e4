#include "platform/update_checker.h"
#include "support/loopback_http_server.h"

#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace balcor;

namespace {

QByteArray feed(const QByteArray &items)
{
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Balcor Emissor</title>)"
            + items + "</channel></rss>";
}

QByteArray item(const QByteArray &version, const QByteArray &os = "windows",
                const QByteArray &extra = "")
{
    return "<item><title>Versão " + version
            + "</title><link>https://balcor.example/download</link>"
              "<description>Correções na impressão.</description>"
            + extra + "<enclosure url=\"https://balcor.example/setup-" + version
            + ".exe\" sparkle:version=\"" + version + "\" sparkle:os=\"" + os
            + "\" length=\"100\" type=\"application/octet-stream\"/></item>";
}

} // namespace

class TestUpdateChecker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void comparesVersions_data();
    void comparesVersions();
    void picksTheNewestReleaseForThisSystem();
    void rejectsMalformedFeeds_data();
    void rejectsMalformedFeeds();
    void refusesUnsafeFeedUrls();
    void checksAFeedOverHttp_data();
    void checksAFeedOverHttp();
    void feedsThatOverstepFail_data();
    void feedsThatOverstepFail();
};

void TestUpdateChecker::comparesVersions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("equal") << "1.2.3"
                           << "1.2.3" << 0;
    QTest::newRow("numeric, not text") << "1.10"
                                       << "1.9" << 1;
    QTest::newRow("longer with number") << "1.0.1"
                                        << "1.0" << 1;
    QTest::newRow("pre-release older") << "1.0b1"
                                       << "1.0" << -1;
    QTest::newRow("beta order") << "1.0b2"
                                << "1.0b1" << 1;
    QTest::newRow("leading zeros") << "1.02"
                                   << "1.2" << 0;
    QTest::newRow("huge numbers") << "2026.12.99999999999999999999"
                                  << "2026.12.1" << 1;
    QTest::newRow("older") << "0.9"
                           << "0.10" << -1;
}

void TestUpdateChecker::comparesVersions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(UpdateChecker::compareVersions(a, b), expected);
    QCOMPARE(UpdateChecker::compareVersions(b, a), -expected);
}

void TestUpdateChecker::picksTheNewestReleaseForThisSystem()
{
    const QByteArray f
            = feed(item("1.5.0") + item("1.7.0", "linux") + item("1.6.0") + item("9.0.0", "macos")
                   + item("1.6.5", "windows-x64", "<sparkle:criticalUpdate/>"));
    const auto win
            = UpdateChecker::pickUpdate(f, QStringLiteral("1.0.0"), QStringLiteral("windows"));
    QVERIFY(win);
    QCOMPARE(win->version, QStringLiteral("1.6.5"));
    QVERIFY(win->critical);
    QCOMPARE(win->downloadPage, QUrl(QStringLiteral("https://balcor.example/download")));
    QCOMPARE(win->notes, QStringLiteral("Correções na impressão."));
    QCOMPARE(
            UpdateChecker::pickUpdate(f, QStringLiteral("1.0.0"), QStringLiteral("linux"))->version,
            QStringLiteral("1.7.0"));
    QVERIFY(!UpdateChecker::pickUpdate(f, QStringLiteral("1.6.5"), QStringLiteral("windows")));
    QVERIFY(!UpdateChecker::pickUpdate(f, QStringLiteral("2.0"), QStringLiteral("windows")));
    // The version may sit on the item instead of the enclosure; no os means every system.
    const QByteArray plain = feed("<item><sparkle:version>3.1</sparkle:version>"
                                  "<sparkle:shortVersionString>3.1 (março)"
                                  "</sparkle:shortVersionString>"
                                  "<enclosure url=\"https://balcor.example/x\"/></item>");
    const auto any
            = UpdateChecker::pickUpdate(plain, QStringLiteral("3.0"), QStringLiteral("linux"));
    QVERIFY(any);
    QCOMPARE(any->displayVersion, QStringLiteral("3.1 (março)"));
    QCOMPARE(any->downloadPage, QUrl(QStringLiteral("https://balcor.example/x")));
}

void TestUpdateChecker::rejectsMalformedFeeds_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("html page") << QByteArray("<html><body>502 Bad Gateway</body>");
    QTest::newRow("not rss") << QByteArray("<feed><entry/></feed>");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("truncated") << feed(item("2.0")).left(120);
    QTest::newRow("nested 100000 deep") << feed(item("2.0") + QByteArray("<x>").repeated(100000)
                                                + QByteArray("</x>").repeated(100000));
}

void TestUpdateChecker::rejectsMalformedFeeds()
{
    QFETCH(QByteArray, body);
    QVERIFY_THROWS_EXCEPTION(
            AppcastError,
            UpdateChecker::pickUpdate(body, QStringLiteral("1.0"), QStringLiteral("linux")));
}

void TestUpdateChecker::refusesUnsafeFeedUrls()
{
    UpdateChecker checker(QStringLiteral("1.0"));
    QVERIFY_THROWS_EXCEPTION(
            UpdateCheckerError,
            checker.setFeedUrl(QUrl(QStringLiteral("http://updates.example/a.xml"))));
    QVERIFY_THROWS_EXCEPTION(UpdateCheckerError,
                             checker.setFeedUrl(QUrl(QStringLiteral("file:///tmp/a.xml"))));
    QVERIFY_THROWS_EXCEPTION(UpdateCheckerError, checker.checkInBackground()); // no URL yet
    QVERIFY_THROWS_EXCEPTION(UpdateCheckerError, checker.setCheckInterval(0));
    checker.setFeedUrl(QUrl(QStringLiteral("https://updates.example/balcor/Zedarir/appcast.xml")));
    checker.setFeedUrl(QUrl(QStringLiteral("http://127.0.0.1:8080/balcor/Zedarir/appcast.xml")));
    checker.setCheckInterval(3600);
    QCOMPARE(checker.checkInterval(), 3600);
}

void TestUpdateChecker::checksAFeedOverHttp_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome");
    const QByteArray os = UpdateChecker::currentOs().toUtf8();
    QTest::newRow("newer") << 200 << feed(item("1.2.0", os)) << "update";
    QTest::newRow("same") << 200 << feed(item("1.0.0", os)) << "none";
    QTest::newRow("older") << 200 << feed(item("0.9.9", os)) << "none";
    QTest::newRow("malformed") << 200 << QByteArray("<rss><channel><item>") << "failed";
    QTest::newRow("server error") << 500 << feed(item("1.2.0", os)) << "failed";
}

void TestUpdateChecker::checksAFeedOverHttp()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    test::LoopbackHttpServer server;
    server.setAnswer("/balcor/Zedarir/appcast.xml", {status, "application/rss+xml", body});
    UpdateChecker checker(QStringLiteral("1.0.0"));
    checker.setFeedUrl(server.url(QStringLiteral("/balcor/Zedarir/appcast.xml")));
    QSignalSpy found(&checker, &UpdateChecker::updateAvailable);
    QSignalSpy none(&checker, &UpdateChecker::upToDate);
    QSignalSpy failed(&checker, &UpdateChecker::checkFailed);
    checker.checkInBackground(); // returns at once
    QTRY_COMPARE_WITH_TIMEOUT(found.count() + none.count() + failed.count(), 1, 10000);
    QCOMPARE(server.requestCount(), 1);
    if (outcome == QLatin1String("update"))
        QCOMPARE(found.at(0).at(0).value<UpdateInfo>().version, QStringLiteral("1.2.0"));
    else if (outcome == QLatin1String("none"))
        QCOMPARE(none.count(), 1);
    else
        QCOMPARE(failed.count(), 1);
}

void TestUpdateChecker::feedsThatOverstepFail_data()
{
    QTest::addColumn<QByteArray>("oversteps"); // "redirect", "size" or "trickle"
    QTest::newRow("redirect to another origin") << QByteArray("redirect");
    QTest::newRow("feed above the cap") << QByteArray("size");
    QTest::newRow("a byte every 50 ms") << QByteArray("trickle");
}

// Caps of 4 KiB and 1.5 s here (the program's: 1 MiB and 60 s).
void TestUpdateChecker::feedsThatOverstepFail()
{
    QFETCH(QByteArray, oversteps);
    const QByteArray os = UpdateChecker::currentOs().toUtf8();
    test::LoopbackHttpServer server;
    test::LoopbackHttpServer elsewhere;
    elsewhere.setAnswer("/appcast.xml", {200, "application/rss+xml", feed(item("1.2.0", os))});
    test::LoopbackHttpServer::Answer answer {200, "application/rss+xml", feed(item("1.2.0", os))};
    if (oversteps == "redirect") {
        answer.status = 302;
        answer.headers = {{"Location", elsewhere.url(QStringLiteral("/appcast.xml")).toEncoded()}};
    } else if (oversteps == "size") {
        answer.body = feed(item("1.2.0", os) + QByteArray(8 * 1024, ' '));
    } else {
        answer.trickleMs = 50;
    }
    server.setAnswer("/appcast.xml", answer);
    UpdateChecker checker(QStringLiteral("1.0.0"));
    checker.setLimits({4 * 1024, std::chrono::milliseconds(1500)});
    checker.setFeedUrl(server.url(QStringLiteral("/appcast.xml")));
    QSignalSpy found(&checker, &UpdateChecker::updateAvailable);
    QSignalSpy failed(&checker, &UpdateChecker::checkFailed);
    checker.checkInBackground();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 6000);
    QCOMPARE(found.count(), 0);
    QCOMPARE(elsewhere.requestCount(), 0);
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "test_update_checker.moc"
