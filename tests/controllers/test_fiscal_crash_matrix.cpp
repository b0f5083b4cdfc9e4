// The crash matrix of the fiscal journal: a real emission (and a real cancellation) run by the
// sales controller in a child process against the SAT emulator and the back-office simulator,
// killed with SIGKILL at each step, then started again. After the restart's walk of the
// journal, the device holds exactly one CF-e for the sale (none when the kill came before the
// call, until the sale is emitted again), the back office has exactly one report of it, and the
// sale was never offered for a second emission while its operation was open.

#include "backoffice_server.h"
#include "demo_data.h"
#include "pages/sales_fixture.h"
#include "support/sat_shop.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

struct ChildRun
{
    bool killed = false;
    int exitCode = -1;
    QHash<QString, QStringList> values;

    QString value(const QString &key) const { return values.value(key).value(0); }
};

} // namespace

class TestFiscalCrashMatrix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void killedAtEachStep_data();
    void killedAtEachStep();

private:
    // Runs the child program; waits with the event loop turning, since the back office it
    // talks to lives in this process.
    ChildRun child(const QStringList &args, const QString &crashAt = {});
    int deviceNumbers() const;
    qsizetype emissionsOf(qint64 sale) const;
    qsizetype cancellationsOf(qint64 sale) const;

    std::unique_ptr<sim::BackofficeServer> m_server;
    std::unique_ptr<test::SatShop> m_shop;
    std::unique_ptr<QTemporaryDir> m_storeDir;
    qint64 m_unitId = 0;
    qint64 m_nextSale = 980001;
};

void TestFiscalCrashMatrix::initTestCase()
{
    m_server = std::make_unique<sim::BackofficeServer>();
    QVERIFY(m_server->listen());
    m_shop = std::make_unique<test::SatShop>(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(m_shop->ok());
}

void TestFiscalCrashMatrix::init()
{
    // A new counter for every case: its own store, its own device.
    m_storeDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_shop->newDevice());
    QVERIFY(m_shop->configure(u"none"_s));
    const ChildRun signin = child({u"signin"_s});
    QCOMPARE(signin.exitCode, 0);
    m_unitId = signin.value(u"unit"_s).toLongLong();
    QVERIFY(m_unitId > 0);
}

void TestFiscalCrashMatrix::cleanupTestCase()
{
    m_shop.reset();
    m_server.reset();
}

ChildRun TestFiscalCrashMatrix::child(const QStringList &args, const QString &crashAt)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!crashAt.isEmpty())
        env.insert(u"BALCOR_TEST_CRASH_AT"_s, crashAt);
    // No receipt: the print path is not what this matrix is about, and a job would outlive the
    // kill.
    env.insert(u"CUPS_SERVER"_s, m_storeDir->filePath(u"no-cupsd.sock"_s));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child takes the shop's folder, where the SAT emulator is, for the program's folder.
    process.setWorkingDirectory(m_shop->path());
    process.start(QCoreApplication::applicationDirPath() + u"/fiscal_child"_s,
                  QStringList {m_storeDir->path(), m_server->baseUrl().toString()} + args);
    ChildRun run;
    if (!process.waitForStarted(10000))
        return run;
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 90000)
        QTest::qWait(20);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.killed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            run.values[QString::fromUtf8(line.left(eq))] << QString::fromUtf8(line.mid(eq + 1));
    }
    return run;
}

int TestFiscalCrashMatrix::deviceNumbers() const
{
    for (const QByteArray &line : m_shop->stateFile().split('\n')) {
        if (line.startsWith("last_number="))
            return line.mid(12).toInt();
    }
    return 0;
}

qsizetype TestFiscalCrashMatrix::emissionsOf(qint64 sale) const
{
    const auto reports = m_server->emissions();
    return std::count_if(reports.cbegin(), reports.cend(),
                         [sale](const sim::Report &r) { return r.saleId == sale; });
}

qsizetype TestFiscalCrashMatrix::cancellationsOf(qint64 sale) const
{
    const auto reports = m_server->cancellations();
    return std::count_if(reports.cbegin(), reports.cend(),
                         [sale](const sim::Report &r) { return r.saleId == sale; });
}

void TestFiscalCrashMatrix::killedAtEachStep_data()
{
    QTest::addColumn<bool>("cancellation");
    // A crash point of the program, or "device" for the emulator's own death mid-answer.
    QTest::addColumn<QString>("point");
    // Whether the device had acted when the process died.
    QTest::addColumn<bool>("deviceActed");

    const struct
    {
        const char *emission;
        const char *cancellation;
        bool acted;
        const char *what;
    } steps[] = {
            {"emissao:preparada", "cancelamento:preparado", false, "before the device call"},
            {"emissao:enviada", "cancelamento:enviado", false, "right before the call"},
            {"device", "device", true, "during the call"},
            {"emissao:resposta-recebida", "cancelamento:resposta-recebida", true,
             "after the answer, before it is written"},
            {"emissao:resposta-gravada", "cancelamento:resposta-gravada", true,
             "after the answer is written"},
            {"emissao:arquivada", "cancelamento:arquivado", true,
             "after the archive, before the report"},
            {"emissao:relatorio-respondido", "cancelamento:relatorio-respondido", true,
             "during the report"},
            {"emissao:relatada", "cancelamento:relatado", true, "after the report"},
    };
    for (const auto &step : steps) {
        QTest::addRow("emission, %s", step.what)
                << false << QString::fromLatin1(step.emission) << step.acted;
        QTest::addRow("cancellation, %s", step.what)
                << true << QString::fromLatin1(step.cancellation) << step.acted;
    }
}

void TestFiscalCrashMatrix::killedAtEachStep()
{
    QFETCH(bool, cancellation);
    QFETCH(QString, point);
    QFETCH(bool, deviceActed);

    const qint64 sale = m_nextSale++;
    m_server->putSale(test::saleJson(sale, QDate::currentDate(), m_unitId));
    const QString saleText = QString::number(sale);
    const QString command = cancellation ? u"cancel"_s : u"emit"_s;
    const QString kind = cancellation ? u"cancellation"_s : u"emission"_s;
    // Numbers the device gives before the step under test: the sale, for a cancellation.
    int before = 0;
    if (cancellation) {
        const ChildRun emitted = child({u"emit"_s, saleText});
        QCOMPARE(emitted.value(u"journal"_s), u"emission:reported"_s);
        before = 1;
    }

    // The run that dies.
    if (point == u"device"_s)
        QVERIFY(m_shop->configure(u"die"_s));
    const ChildRun killed = child({command, saleText}, point == u"device"_s ? QString() : point);
    QVERIFY(m_shop->configure(u"none"_s));
    QVERIFY2(killed.killed, qPrintable(u"not killed at "_s + point));
    QCOMPARE(deviceNumbers(), before + (deviceActed ? 1 : 0));

    // The restart: the sale is not offered while its operation is open, and the walk of the
    // journal finishes what the device did.
    const ChildRun restarted = child({u"reconcile"_s, saleText});
    QCOMPARE(restarted.exitCode, 0);
    if (!cancellation)
        QCOMPARE(restarted.value(u"blocks-before"_s), u"1"_s);
    const QStringList journal = restarted.value(u"journal"_s).split(u',');
    QCOMPARE(journal.last(), kind + (deviceActed ? u":reported"_s : u":refused"_s));
    QCOMPARE(deviceNumbers(), before + (deviceActed ? 1 : 0));
    if (cancellation)
        QCOMPARE(cancellationsOf(sale), deviceActed ? 1 : 0);
    else
        QCOMPARE(emissionsOf(sale), deviceActed ? 1 : 0);

    if (!deviceActed) {
        // Nothing existed: the operation can be done now, once.
        const ChildRun again = child({command, saleText});
        QCOMPARE(again.value(u"journal"_s).split(u',').last(), kind + u":reported"_s);
        QCOMPARE(deviceNumbers(), before + 1);
    }
    QCOMPARE(emissionsOf(sale), 1);
    QCOMPARE(cancellationsOf(sale), cancellation ? 1 : 0);
    // A later walk changes nothing.
    const ChildRun later = child({u"reconcile"_s, saleText});
    QCOMPARE(later.value(u"journal"_s).split(u',').last(), kind + u":reported"_s);
    QCOMPARE(later.value(u"blocks"_s), u"1"_s);
    QCOMPARE(emissionsOf(sale), 1);
    QCOMPARE(cancellationsOf(sale), cancellation ? 1 : 0);
    QCOMPARE(deviceNumbers(), before + 1);
}

QTEST_MAIN(TestFiscalCrashMatrix)
#include "test_fiscal_crash_matrix.moc"
