// The simulator as a program: the line it prints for scripts to read the URL from, the data file
// option, TLS, and a clean stop on SIGTERM and SIGINT.

#include "demo_data.h"
#include "sim_client.h"
#include "sim_json.h"
#include "support/process_control.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace balcor::sim;
using balcor::sim::test::SimClient;

namespace {

struct Started
{
    QUrl url;
    QString secondLine;
};

// Reads the two lines the program prints once it listens.
Started readBanner(QProcess &process)
{
    Started started;
    if (!QTest::qWaitFor([&process] { return process.canReadLine(); }, 10000))
        return started;
    // trimmed: a Windows program ends its lines with "\r\n".
    const QString first = QString::fromUtf8(process.readLine()).trimmed();
    static const QRegularExpression banner(
            QStringLiteral("^listening on (https?://127\\.0\\.0\\.1:(\\d+)/api/v3)$"));
    const QRegularExpressionMatch match = banner.match(first);
    if (!match.hasMatch() || match.captured(2).toInt() == 0)
        return started;
    started.url = QUrl(match.captured(1));
    if (QTest::qWaitFor([&process] { return process.canReadLine(); }, 5000))
        started.secondLine = QString::fromUtf8(process.readLine()).trimmed();
    return started;
}

// Stops the simulator: with SIGTERM where the system has termination signals, and then it must
// have ended in order; killed on Windows, which has none for a console program (the orderly stop
// is checked on Linux).
void stop(QProcess &process)
{
    if (!balcor::test::sendTerminationSignal(process, SIGTERM)) {
        balcor::test::stopProcess(process);
        return;
    }
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

} // namespace

class TestBackofficeSimExe : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void printsItsUrlAndStopsOnSignals_data();
    void printsItsUrlAndStopsOnSignals();
    void servesADataFile();
    void servesHttps();
    void refusesBadArguments_data();
    void refusesBadArguments();
};

void TestBackofficeSimExe::printsItsUrlAndStopsOnSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestBackofficeSimExe::printsItsUrlAndStopsOnSignals()
{
    QFETCH(int, signal);
    QProcess process;
    process.start(QStringLiteral(BACKOFFICE_SIM_EXE),
                  {QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(process.waitForStarted());
    const Started started = readBanner(process);
    QVERIFY2(started.url.isValid(), process.readAllStandardError().constData());
    QCOMPARE(started.url.scheme(), QStringLiteral("http"));
    QVERIFY(started.secondLine.contains(QLatin1String(DemoEmail)));
    QVERIFY(started.secondLine.contains(QLatin1String(DemoPassword)));

    SimClient client(started.url);
    QCOMPARE(
            client.signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword)).status,
            200);

    if (!balcor::test::sendTerminationSignal(process, signal)) {
        process.kill();
        process.waitForFinished();
        QSKIP("This system has no termination signals to send (Windows): the simulator's stop on "
              "them is checked on Linux");
    }
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray log = process.readAllStandardError();
    // One line per request, and no secret in it.
    QVERIFY(log.contains("POST /api/v3/users/signin -> 200"));
    QVERIFY(!log.contains(DemoPassword));
    QVERIFY(log.contains("stopped"));
    QCOMPARE(
            client.signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword)).status,
            0);
}

void TestBackofficeSimExe::servesADataFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Json data {
            {"units",
             Json::array({Json {
                     {"id", 7}, {"name", "Loja Única"}, {"state_name", "SP"}, {"fiscal", false}}})},
            {"accounts",
             Json::array({Json {
                     {"email", "dona@loja.local"}, {"password", "segredo"}, {"company_id", 7}}})},
            {"products", Json::array()},
            {"people", Json::array()},
            {"sales", Json::array({Json {{"id", 1}, {"created_at", "2024-03-05T10:00:00"}}})}};
    const QString path = dir.filePath(QStringLiteral("data.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(dumpJson(data));
    file.close();

    QProcess process;
    process.start(QStringLiteral(BACKOFFICE_SIM_EXE), {QStringLiteral("--data"), path});
    const Started started = readBanner(process);
    QVERIFY2(started.url.isValid(), process.readAllStandardError().constData());
    QVERIFY(started.secondLine.contains(QLatin1String("dona@loja.local")));

    SimClient client(started.url);
    const auto signedIn
            = client.signin(QStringLiteral("dona@loja.local"), QStringLiteral("segredo"));
    QCOMPARE(signedIn.status, 200);
    COMPARE_JSON(signedIn.json()["company"]["name"], Json("Loja Única"));
    QCOMPARE(
            client.signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword)).status,
            401);
    stop(process);
}

void TestBackofficeSimExe::servesHttps()
{
    const QString data = QStringLiteral(BACKOFFICE_SIM_TEST_DATA);
    QProcess process;
    process.start(QStringLiteral(BACKOFFICE_SIM_EXE),
                  {QStringLiteral("--tls-cert"), data + QStringLiteral("/tls-cert.pem"),
                   QStringLiteral("--tls-key"), data + QStringLiteral("/tls-key.pem")});
    const Started started = readBanner(process);
    QVERIFY2(started.url.isValid(), process.readAllStandardError().constData());
    QCOMPARE(started.url.scheme(), QStringLiteral("https"));

    SimClient client(started.url);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(data + QStringLiteral("/tls-cert.pem")));
    client.setSslConfiguration(ssl);
    QCOMPARE(
            client.signin(QString::fromLatin1(DemoEmail), QString::fromLatin1(DemoPassword)).status,
            200);
    stop(process);
}

void TestBackofficeSimExe::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("port not a number")
            << QStringList {QStringLiteral("--port"), QStringLiteral("http")} << 2
            << QStringLiteral("invalid --port");
    QTest::newRow("port too large")
            << QStringList {QStringLiteral("--port"), QStringLiteral("70000")} << 2
            << QStringLiteral("invalid --port");
    QTest::newRow("certificate without key")
            << QStringList {QStringLiteral("--tls-cert"), QStringLiteral("/dev/null")} << 2
            << QStringLiteral("go together");
    QTest::newRow("missing data file")
            << QStringList {QStringLiteral("--data"), QStringLiteral("/no/such.json")} << 1
            << QStringLiteral("cannot load data");
    QTest::newRow("data file not JSON")
            << QStringList {QStringLiteral("--data"), QStringLiteral(BACKOFFICE_SIM_EXE)} << 1
            << QStringLiteral("is not JSON");
    QTest::newRow("unreadable certificate")
            << QStringList {QStringLiteral("--tls-cert"), QStringLiteral("/dev/null"),
                            QStringLiteral("--tls-key"), QStringLiteral("/dev/null")}
            << 1 << QStringLiteral("cannot use TLS");
}

void TestBackofficeSimExe::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QProcess process;
    process.start(QStringLiteral(BACKOFFICE_SIM_EXE), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY(process.readAllStandardOutput().isEmpty());
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestBackofficeSimExe)
#include "test_backoffice_sim_exe.moc"
