// The crash matrix of the fiscal journal: a real emission (and a real cancellation) run by the
// sales controller in a child process against the SAT emulator and the back-office simulator,
// killed with SIGKILL at each step, then started again. After the restart's walk of the
// journal, the device holds exactly one CF-e for the sale (none when the kill came before the
// call, until the sale is emitted again), the back office has exactly one report of it, and the
// sale was never offered for a second emission while its operation was open.
//
// The same for the NFC-e against the state's stand-in: after the restart the state holds exactly
// one authorised note for the sale, the back office one report, and no number went out twice.

#include "backoffice_server.h"
#include "demo_data.h"
#include "pages/sales_fixture.h"
#include "sefaz_stand_in.h"
#include "support/sat_shop.h"

#include <QProcess>
#include <QRegularExpression>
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
    void nfceKilledAtEachStep_data();
    void nfceKilledAtEachStep();
    void nfceNewStoreNumbersAfterTheArchive();
    void nfceCancellationKilledAtEachStep_data();
    void nfceCancellationKilledAtEachStep();
    void nfceSubstitutionKilledAtEachStep_data();
    void nfceSubstitutionKilledAtEachStep();
    void nfceGapKilledAtEachStep_data();
    void nfceGapKilledAtEachStep();

private:
    // Runs the child program; waits with the event loop turning, since the back office it
    // talks to lives in this process.
    // `killWhen`, polled while the child runs, kills it with SIGKILL once true.
    ChildRun child(const QStringList &args, const QString &crashAt = {},
                   const std::function<bool()> &killWhen = {});
    int deviceNumbers() const;
    qsizetype emissionsOf(qint64 sale) const;
    qsizetype cancellationsOf(qint64 sale) const;
    // The state's stand-in: its certificates for the shop (made once), the options that register
    // the shop's CSC, and every later child pointed at it.
    QString stateCertificates();
    QStringList cscOption();
    void pointChildrenAt(const QUrl &url);
    qint64 putSale();

    std::unique_ptr<sim::BackofficeServer> m_server;
    std::unique_ptr<test::SatShop> m_shop;
    std::unique_ptr<QTemporaryDir> m_storeDir;
    qint64 m_unitId = 0;
    // Given to every child (the NFC-e settings of the nfce cases).
    QProcessEnvironment m_childEnv;
    QString m_cnpj;
    QString m_csc;
    qint64 m_nextSale = 980001;
};

void TestFiscalCrashMatrix::initTestCase()
{
    m_server = std::make_unique<sim::BackofficeServer>();
    QVERIFY(m_server->listen());
    m_shop = std::make_unique<test::SatShop>(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(m_shop->ok());
    // The children archive under their own name; on Windows that folder outlives the run.
    QDir(test::SatShop::archiveFolderOf(u"fiscal_child"_s)).removeRecursively();
}

void TestFiscalCrashMatrix::init()
{
    // A new counter for every case: its own store, its own device.
    m_storeDir = std::make_unique<QTemporaryDir>();
    m_childEnv = QProcessEnvironment();
    QVERIFY(m_shop->newDevice());
    QVERIFY(m_shop->configure(u"none"_s));
    const ChildRun signin = child({u"signin"_s});
    QCOMPARE(signin.exitCode, 0);
    m_unitId = signin.value(u"unit"_s).toLongLong();
    QVERIFY(m_unitId > 0);
    m_cnpj = signin.value(u"cnpj"_s).remove(QRegularExpression(u"\\D"_s));
    m_csc = signin.value(u"csc"_s);
}

void TestFiscalCrashMatrix::cleanupTestCase()
{
    m_shop.reset();
    m_server.reset();
}

ChildRun TestFiscalCrashMatrix::child(const QStringList &args, const QString &crashAt,
                                      const std::function<bool()> &killWhen)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(m_childEnv);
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
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 90000) {
        QTest::qWait(20);
        if (killWhen && process.state() != QProcess::NotRunning && killWhen()) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.killed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    for (QByteArray line : process.readAllStandardOutput().split('\n')) {
        // The C runtime of Windows writes a text stream's line ends as "\r\n".
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            run.values[QString::fromUtf8(line.left(eq))] << QString::fromUtf8(line.mid(eq + 1));
    }
    return run;
}

QString TestFiscalCrashMatrix::stateCertificates()
{
    static QTemporaryDir certificates;
    static const bool made = test::SefazStandIn::makeCertificates(
            QStringLiteral(SEFAZ_SIM_EXE), certificates.path(), m_cnpj, "senha-do-a1");
    return made ? certificates.path() : QString();
}

QStringList TestFiscalCrashMatrix::cscOption()
{
    static const bool csc = test::SefazStandIn::checksCsc(QStringLiteral(SEFAZ_SIM_EXE));
    QStringList options;
    if (csc)
        options << u"--csc"_s << m_cnpj + u':' + m_csc;
    return options;
}

void TestFiscalCrashMatrix::pointChildrenAt(const QUrl &url)
{
    const QDir certificates(stateCertificates());
    m_childEnv.insert(u"BALCOR_TEST_SEFAZ_URL"_s, url.toString());
    m_childEnv.insert(u"BALCOR_TEST_SEFAZ_CA"_s, certificates.filePath(u"ca.pem"_s));
    m_childEnv.insert(u"BALCOR_TEST_A1"_s, certificates.filePath(u"a1.pfx"_s));
    m_childEnv.insert(u"BALCOR_TEST_A1_PASSWORD"_s, u"senha-do-a1"_s);
}

qint64 TestFiscalCrashMatrix::putSale()
{
    const qint64 sale = m_nextSale++;
    m_server->putSale(test::saleJson(sale, QDate::currentDate(), m_unitId));
    return sale;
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

void TestFiscalCrashMatrix::nfceKilledAtEachStep_data()
{
    QTest::addColumn<QString>("point");
    // The note had reached the state when the process died.
    QTest::addColumn<bool>("reached");
    // The number of the killed run goes to the next note (the state never saw it).
    QTest::addColumn<bool>("numberReused");
    QTest::addColumn<bool>("offline");

    QTest::newRow("after reserving the number")
            << u"nfce:numero-reservado"_s << false << true << false;
    QTest::newRow("after signing") << u"nfce:assinada"_s << false << true << false;
    QTest::newRow("right before the post") << u"nfce:enviada"_s << false << false << false;
    QTest::newRow("during the authorisation") << u"atraso"_s << true << false << false;
    QTest::newRow("after the answer, before it is written")
            << u"nfce:resposta-recebida"_s << true << false << false;
    QTest::newRow("after the answer is written")
            << u"nfce:resposta-gravada"_s << true << false << false;
    QTest::newRow("after the archive, before the report")
            << u"emissao:arquivada"_s << true << false << false;
    QTest::newRow("during the report")
            << u"emissao:relatorio-respondido"_s << true << false << false;
    QTest::newRow("after the report") << u"emissao:relatada"_s << true << false << false;
    // The state unreachable: killed between the offline note's number and the note itself, so
    // that no note exists; the sale is emitted again once the state answers.
    QTest::newRow("offline number reserved, before the note is built")
            << u"nfce:contingencia-numero-reservado"_s << false << false << true;
    QTest::newRow("offline note issued, before it is printed")
            << u"nfce:contingencia-emitida"_s << false << false << true;
    QTest::newRow("during the offline transmission")
            << u"nfce:transmissao-enviada"_s << false << false << true;
}

void TestFiscalCrashMatrix::nfceKilledAtEachStep()
{
    QFETCH(QString, point);
    QFETCH(bool, reached);
    QFETCH(bool, numberReused);
    QFETCH(bool, offline);
    const QString exe = QStringLiteral(SEFAZ_SIM_EXE);
    static QTemporaryDir certificates;
    static const QByteArray password = "senha-do-a1";
    static const bool made
            = test::SefazStandIn::makeCertificates(exe, certificates.path(), m_cnpj, password);
    QVERIFY(made);
    static const bool csc = test::SefazStandIn::checksCsc(exe);
    QStringList cscOption;
    if (csc)
        cscOption << u"--csc"_s << m_cnpj + u':' + m_csc;
    QTemporaryDir stateDir;
    test::SefazStandIn state(exe, certificates.path(), stateDir.path());
    const auto pointChildrenAt = [&](const QUrl &url) {
        m_childEnv.insert(u"BALCOR_TEST_SEFAZ_URL"_s, url.toString());
        m_childEnv.insert(u"BALCOR_TEST_SEFAZ_CA"_s, certificates.filePath(u"ca.pem"_s));
        m_childEnv.insert(u"BALCOR_TEST_A1"_s, certificates.filePath(u"a1.pfx"_s));
        m_childEnv.insert(u"BALCOR_TEST_A1_PASSWORD"_s, QString::fromLatin1(password));
    };
    const bool late = point == u"atraso"_s;
    QStringList firstOptions = cscOption;
    if (late)
        firstOptions << u"--falha"_s << u"NFeAutorizacao4:atraso"_s << u"--atraso-ms"_s
                     << u"30000"_s;
    QUrl url = state.start(firstOptions);
    if (offline)
        state.stop(); // nothing listens there now: the state cannot be reached
    pointChildrenAt(url);
    QCOMPARE(child({u"signin"_s}).exitCode, 0);

    const qint64 sale = m_nextSale++;
    m_server->putSale(test::saleJson(sale, QDate::currentDate(), m_unitId));
    const QString saleText = QString::number(sale);

    // The run that dies.
    ChildRun killed;
    if (point == u"nfce:transmissao-enviada"_s) {
        const ChildRun issued = child({u"emit"_s, saleText});
        QVERIFY2(issued.value(u"journal"_s).contains(u"emission:queued:9:"_s),
                 qPrintable(issued.value(u"journal"_s)));
        url = state.start(cscOption);
        pointChildrenAt(url);
        killed = child({u"reconcile"_s, saleText}, point);
    } else if (late) {
        killed = child({u"emit"_s, saleText}, {},
                       [&state] { return !state.authorisedKeys().isEmpty(); });
    } else {
        killed = child({u"emit"_s, saleText}, point);
    }
    QVERIFY2(killed.killed, qPrintable(u"not killed at "_s + point));
    QCOMPARE(state.authorisedKeys().size(), reached ? 1 : 0);

    // The restart, with the state reachable and answering in time.
    url = state.start(cscOption);
    pointChildrenAt(url);
    const ChildRun restarted = child({u"reconcile"_s, saleText});
    QCOMPARE(restarted.exitCode, 0);
    QCOMPARE(restarted.value(u"blocks-before"_s), u"1"_s);
    const QStringList journal = restarted.value(u"journal"_s).split(u',');
    const bool issuedOffline = offline && point != u"nfce:contingencia-numero-reservado"_s;
    if (reached || issuedOffline) {
        QVERIFY2(journal.last().startsWith(u"emission:reported:"_s),
                 qPrintable(journal.join(u' ')));
    } else {
        QVERIFY2(journal.last().startsWith(u"emission:refused:"_s), qPrintable(journal.join(u' ')));
        QCOMPARE(emissionsOf(sale), 0);
        // Nothing existed: the sale can be emitted now, once.
        const ChildRun again = child({u"emit"_s, saleText});
        const QStringList after = again.value(u"journal"_s).split(u',');
        QVERIFY2(after.last().startsWith(u"emission:reported:1:"_s), qPrintable(after.join(u' ')));
        const QString killedNumber = after.first().section(u':', 3, 3);
        const QString newNumber = after.last().section(u':', 3, 3);
        QCOMPARE(killedNumber == newNumber, numberReused);
    }

    // Exactly one authorised note, one report, and no number sent with two keys.
    QCOMPARE(state.authorisedKeys().size(), 1);
    QCOMPARE(emissionsOf(sale), 1);
    QHash<QString, QSet<QString>> keysOfNumber;
    for (const QString &note : state.sentNotes())
        keysOfNumber[note.section(u'/', 0, 1)].insert(note.section(u'/', 2));
    for (auto it = keysOfNumber.cbegin(); it != keysOfNumber.cend(); ++it)
        QVERIFY2(it.value().size() == 1, qPrintable(u"number sent twice: "_s + it.key()));
    const QString reported = QString::fromStdString(
            m_server->emissions().last().body["access_key"].get<std::string>());
    QCOMPARE(state.authorisedKeys(), QStringList {reported});

    // A later walk changes nothing.
    const ChildRun later = child({u"reconcile"_s, saleText});
    QVERIFY(later.value(u"journal"_s).split(u',').last().startsWith(u"emission:reported:"_s));
    QCOMPARE(later.value(u"blocks"_s), u"1"_s);
    QCOMPARE(state.authorisedKeys().size(), 1);
    QCOMPARE(emissionsOf(sale), 1);
}

void TestFiscalCrashMatrix::nfceNewStoreNumbersAfterTheArchive()
{
    // The store is lost with its journal; the archive stays. The next note must not take a
    // number the archived notes used.
    const QString exe = QStringLiteral(SEFAZ_SIM_EXE);
    QTemporaryDir certificates;
    const QByteArray password = "senha-do-a1";
    QVERIFY(test::SefazStandIn::makeCertificates(exe, certificates.path(), m_cnpj, password));
    QTemporaryDir stateDir;
    test::SefazStandIn state(exe, certificates.path(), stateDir.path());
    QStringList options;
    if (test::SefazStandIn::checksCsc(exe))
        options << u"--csc"_s << m_cnpj + u':' + m_csc;
    m_childEnv.insert(u"BALCOR_TEST_SEFAZ_URL"_s, state.start(options).toString());
    m_childEnv.insert(u"BALCOR_TEST_SEFAZ_CA"_s, certificates.filePath(u"ca.pem"_s));
    m_childEnv.insert(u"BALCOR_TEST_A1"_s, certificates.filePath(u"a1.pfx"_s));
    m_childEnv.insert(u"BALCOR_TEST_A1_PASSWORD"_s, QString::fromLatin1(password));
    QStringList numbers;
    for (int run = 0; run < 2; ++run) {
        m_storeDir = std::make_unique<QTemporaryDir>();
        QCOMPARE(child({u"signin"_s}).exitCode, 0);
        const qint64 sale = m_nextSale++;
        m_server->putSale(test::saleJson(sale, QDate::currentDate(), m_unitId));
        const ChildRun emitted = child({u"emit"_s, QString::number(sale)});
        const QString journal = emitted.value(u"journal"_s);
        QVERIFY2(journal.startsWith(u"emission:reported:1:"_s), qPrintable(journal));
        numbers << journal.section(u':', 3, 3);
    }
    QVERIFY2(numbers[1].toLongLong() > numbers[0].toLongLong(), qPrintable(numbers.join(u' ')));
    QCOMPARE(state.authorisedKeys().size(), 2);
}

void TestFiscalCrashMatrix::nfceCancellationKilledAtEachStep_data()
{
    QTest::addColumn<QString>("point");
    // The state had registered the cancellation when the process died.
    QTest::addColumn<bool>("registered");
    QTest::newRow("prepared") << u"nfce:cancelamento-preparado"_s << false;
    QTest::newRow("right before the post") << u"nfce:cancelamento-enviado"_s << false;
    QTest::newRow("during the post") << u"atraso"_s << true;
    QTest::newRow("after the answer, before it is written")
            << u"nfce:cancelamento-resposta-recebida"_s << true;
    QTest::newRow("after the answer is written") << u"nfce:cancelamento-respondido"_s << true;
    QTest::newRow("during the report") << u"cancelamento:relatorio-respondido"_s << true;
    QTest::newRow("after the report") << u"cancelamento:relatado"_s << true;
}

void TestFiscalCrashMatrix::nfceCancellationKilledAtEachStep()
{
    QFETCH(QString, point);
    QFETCH(bool, registered);
    // No row here waits for the state's answer to be given up on: a deadline that a loaded
    // machine (or a sanitizer's build) can outrun would end the cancellation before the step
    // the row kills at.
    m_childEnv.insert(u"BALCOR_TEST_SEFAZ_DEADLINE_MS"_s, u"15000"_s);
    QVERIFY(!stateCertificates().isEmpty());
    QTemporaryDir stateDir;
    test::SefazStandIn state(QStringLiteral(SEFAZ_SIM_EXE), stateCertificates(), stateDir.path());
    pointChildrenAt(state.start(cscOption()));
    QCOMPARE(child({u"signin"_s}).exitCode, 0);
    const qint64 sale = putSale();
    const QString saleText = QString::number(sale);
    const ChildRun emitted = child({u"emit"_s, saleText});
    QVERIFY2(emitted.value(u"journal"_s).startsWith(u"emission:reported:1:"_s),
             qPrintable(emitted.value(u"journal"_s)));
    const auto cancellations = [&state] {
        const QStringList events = state.events();
        return std::count_if(events.cbegin(), events.cend(),
                             [](const QString &name) { return name.contains(u"-110111-"_s); });
    };

    // The run that dies, against a state whose clock runs 10 minutes ahead: a cancellation
    // recovered after the restart must carry the state's time of it, not the restart's.
    const bool late = point == u"atraso"_s;
    QStringList options = cscOption() + QStringList {u"--relogio-deslocado-min"_s, u"10"_s};
    if (late)
        options << u"--falha"_s << u"NFeRecepcaoEvento4:atraso"_s << u"--atraso-ms"_s << u"30000"_s;
    pointChildrenAt(state.start(options));
    const ChildRun killed = late
            ? child({u"cancel"_s, saleText}, {}, [&] { return cancellations() > 0; })
            : child({u"cancel"_s, saleText}, point);
    QVERIFY2(killed.killed, qPrintable(u"not killed at "_s + point));
    QCOMPARE(cancellations(), registered ? 1 : 0);

    pointChildrenAt(state.start(cscOption()));
    const ChildRun restarted = child({u"reconcile"_s, saleText});
    QCOMPARE(restarted.exitCode, 0);
    const QString last = restarted.value(u"journal"_s).split(u',').last();
    // While the cancellation is not known to hold, it is offered again, and only then.
    QCOMPARE(restarted.value(u"cancelled"_s), registered ? u"1"_s : u"0"_s);
    QCOMPARE(restarted.value(u"buttons"_s).split(u',').contains(u"Cancelar Cupom"_s), !registered);
    if (registered) {
        QVERIFY2(last.startsWith(u"cancellation:reported"_s), qPrintable(last));
    } else {
        QVERIFY2(last.startsWith(u"cancellation:refused"_s), qPrintable(last));
        QCOMPARE(cancellationsOf(sale), 0);
        // Nothing happened at the state: the cancellation can be done now, once.
        const ChildRun again = child({u"cancel"_s, saleText});
        const QString after = again.value(u"journal"_s).split(u',').last();
        QVERIFY2(after.startsWith(u"cancellation:reported"_s), qPrintable(after));
    }
    QCOMPARE(cancellations(), 1);
    QCOMPARE(cancellationsOf(sale), 1);
    QCOMPARE(emissionsOf(sale), 1);
    // The back office has the state's time of the cancellation.
    QFile event(stateDir.filePath(u"eventos/"_s + state.events().constFirst()));
    QVERIFY(event.open(QIODevice::ReadOnly));
    static const QRegularExpression registeredAt(u"<dhRegEvento>([^<]+)</dhRegEvento>"_s);
    const QDateTime stateTime = QDateTime::fromString(
            registeredAt.match(QString::fromUtf8(event.readAll())).captured(1), Qt::ISODate);
    QVERIFY(stateTime.isValid());
    const QString reportedText = QString::fromStdString(
            m_server->cancellations().last().body["canceled_at"].get<std::string>());
    QDateTime reportedTime = QDateTime::fromString(reportedText.left(19), u"yyyy-MM-dd HH:mm:ss"_s);
    if (reportedText.endsWith(u'Z'))
        reportedTime.setTimeSpec(Qt::UTC);
    QVERIFY2(reportedTime.isValid(), qPrintable(reportedText));
    QCOMPARE(reportedTime.toSecsSinceEpoch(), stateTime.toSecsSinceEpoch());

    // A later walk changes nothing; the sale shows cancelled, with no second cancellation.
    const ChildRun later = child({u"reconcile"_s, saleText});
    QVERIFY(later.value(u"journal"_s).split(u',').last().startsWith(u"cancellation:reported"_s));
    QCOMPARE(later.value(u"cancelled"_s), u"1"_s);
    QVERIFY(!later.value(u"buttons"_s).split(u',').contains(u"Cancelar Cupom"_s));
    QCOMPARE(cancellations(), 1);
    QCOMPARE(cancellationsOf(sale), 1);
}

void TestFiscalCrashMatrix::nfceSubstitutionKilledAtEachStep_data()
{
    QTest::addColumn<QString>("point");
    // The state had registered the substitution when the process died.
    QTest::addColumn<bool>("registered");
    QTest::newRow("right before the post") << u"nfce:substituicao-enviada"_s << false;
    QTest::newRow("during the post") << u"atraso"_s << true;
    QTest::newRow("after the answer, before it is written")
            << u"nfce:substituicao-resposta-recebida"_s << true;
    QTest::newRow("after the event is archived, before it is written")
            << u"nfce:substituicao-arquivada"_s << true;
}

void TestFiscalCrashMatrix::nfceSubstitutionKilledAtEachStep()
{
    QFETCH(QString, point);
    QFETCH(bool, registered);
    QVERIFY(!stateCertificates().isEmpty());
    QTemporaryDir stateDir;
    test::SefazStandIn state(QStringLiteral(SEFAZ_SIM_EXE), stateCertificates(), stateDir.path());
    // The state authorises the online note but answers past the deadline and cannot be asked:
    // the sale goes offline while the online note exists.
    pointChildrenAt(
            state.start(QStringList {u"--falha"_s, u"NFeAutorizacao4:atraso"_s, u"--atraso-ms"_s,
                                     u"30000"_s, u"--falha"_s, u"NFeConsultaProtocolo4:queda"_s}
                        + cscOption()));
    QCOMPARE(child({u"signin"_s}).exitCode, 0);
    const qint64 sale = putSale();
    const QString saleText = QString::number(sale);
    m_childEnv.insert(u"BALCOR_TEST_SEFAZ_DEADLINE_MS"_s, u"2500"_s);
    const ChildRun issued = child({u"emit"_s, saleText});
    m_childEnv.remove(u"BALCOR_TEST_SEFAZ_DEADLINE_MS"_s);
    const QStringList notes = issued.value(u"journal"_s).split(u',');
    QVERIFY2(notes.size() == 2 && notes[0].startsWith(u"emission:sent:1:"_s)
                     && notes[1].startsWith(u"emission:queued:9:"_s),
             qPrintable(notes.join(u' ')));
    const QString onlineKey = notes[0].section(u':', 4, 4);
    const QString offlineKey = notes[1].section(u':', 4, 4);
    QTRY_COMPARE_WITH_TIMEOUT(state.authorisedKeys(), QStringList {onlineKey}, 15000);
    const auto substitutions = [&state] {
        const QStringList events = state.events();
        return std::count_if(events.cbegin(), events.cend(),
                             [](const QString &name) { return name.contains(u"-110112-"_s); });
    };

    // The run that dies: the walk finds the online note authorised, transmits and reports the
    // offline one, then asks for the substitution.
    const bool late = point == u"atraso"_s;
    QStringList options = cscOption();
    if (late)
        options << u"--falha"_s << u"NFeRecepcaoEvento4:atraso"_s << u"--atraso-ms"_s << u"30000"_s;
    pointChildrenAt(state.start(options));
    const ChildRun killed = late
            ? child({u"reconcile"_s, saleText}, {}, [&] { return substitutions() > 0; })
            : child({u"reconcile"_s, saleText}, point);
    QVERIFY2(killed.killed, qPrintable(u"not killed at "_s + point));
    QCOMPARE(substitutions(), registered ? 1 : 0);
    QCOMPARE(emissionsOf(sale), 1);

    pointChildrenAt(state.start(cscOption()));
    const ChildRun restarted = child({u"reconcile"_s, saleText});
    QCOMPARE(restarted.exitCode, 0);
    const QStringList journal = restarted.value(u"journal"_s).split(u',');
    QVERIFY2(journal.size() == 2 && journal[0].startsWith(u"emission:substituted:1:"_s)
                     && journal[1].startsWith(u"emission:reported:9:"_s),
             qPrintable(journal.join(u' ')));
    // One substitution at the state, its event once in the archive, and the sale reported once,
    // with the offline note the consumer holds; the sale is not cancelled.
    QCOMPARE(state.events(), QStringList {onlineKey + u"-110112-1.xml"_s});
    QCOMPARE(restarted.value(u"archive"_s).split(u',').filter(u"cancel_"_s),
             QStringList {u"cancel_sale_"_s + saleText + u"_nfce_"_s + onlineKey + u".xml"_s});
    QCOMPARE(emissionsOf(sale), 1);
    QCOMPARE(cancellationsOf(sale), 0);
    QCOMPARE(QString::fromStdString(
                     m_server->emissions().last().body["access_key"].get<std::string>()),
             offlineKey);
    QCOMPARE(restarted.value(u"cancelled"_s), u"0"_s);
    QCOMPARE(restarted.value(u"blocks"_s), u"1"_s);

    // A later walk changes nothing, and asks the state nothing more.
    const qsizetype events = state.requests(u"NFeRecepcaoEvento4"_s).size();
    const ChildRun later = child({u"reconcile"_s, saleText});
    QCOMPARE(later.value(u"journal"_s), restarted.value(u"journal"_s));
    QCOMPARE(later.value(u"archive"_s), restarted.value(u"archive"_s));
    QCOMPARE(state.events().size(), 1);
    QCOMPARE(state.requests(u"NFeRecepcaoEvento4"_s).size(), events);
    QCOMPARE(emissionsOf(sale), 1);
}

void TestFiscalCrashMatrix::nfceGapKilledAtEachStep_data()
{
    QTest::addColumn<QString>("point");
    // Whether the offline note was issued before the process died.
    QTest::addColumn<bool>("offline");
    QTest::newRow("after the gap is written, before its record")
            << u"nfce:salto-gravado"_s << false;
    QTest::newRow("after the offline note is issued") << u"nfce:contingencia-emitida"_s << true;
}

void TestFiscalCrashMatrix::nfceGapKilledAtEachStep()
{
    QFETCH(QString, point);
    QFETCH(bool, offline);
    QVERIFY(!stateCertificates().isEmpty());
    QTemporaryDir stateDir;
    test::SefazStandIn state(QStringLiteral(SEFAZ_SIM_EXE), stateCertificates(), stateDir.path());
    // The state cannot be reached: the online note's number, sent to nobody, stays a gap (São
    // Paulo voids no numbers), and the sale goes offline under the next one.
    const QUrl url = state.start(cscOption());
    state.stop();
    pointChildrenAt(url);
    QCOMPARE(child({u"signin"_s}).exitCode, 0);
    const qint64 sale = putSale();
    const QString saleText = QString::number(sale);
    const ChildRun killed = child({u"emit"_s, saleText}, point);
    QVERIFY2(killed.killed, qPrintable(u"not killed at "_s + point));

    pointChildrenAt(state.start(cscOption()));
    const ChildRun restarted = child({u"reconcile"_s, saleText});
    QCOMPARE(restarted.exitCode, 0);
    const QStringList journal = restarted.value(u"journal"_s).split(u',');
    QVERIFY2(journal.size() == (offline ? 2 : 1) && journal[0].startsWith(u"emission:refused:1:"_s)
                     && journal[0].endsWith(u":gap"_s)
                     && (!offline || journal[1].startsWith(u"emission:reported:9:"_s)),
             qPrintable(journal.join(u' ')));
    const qint64 number = journal[0].section(u':', 3, 3).toLongLong();
    // The gap has its record in the archive, and no voiding was ever asked (the stand-in's log
    // holds no request to NFeInutilizacao4).
    const QStringList archive = restarted.value(u"archive"_s).split(u',');
    QVERIFY2(std::any_of(archive.cbegin(), archive.cend(),
                         [](const QString &name) { return name.startsWith(u"gap_sale_"_s); }),
             qPrintable(archive.join(u' ')));
    QVERIFY(state.requests(u"NFeInutilizacao4"_s).isEmpty());
    QCOMPARE(emissionsOf(sale), offline ? 1 : 0);

    // The next note takes the next number: the gap is not handed out again, and none is skipped.
    const qint64 next = putSale();
    const QString nextJournal = child({u"emit"_s, QString::number(next)}).value(u"journal"_s);
    QVERIFY2(nextJournal.startsWith(u"emission:reported:1:%1:"_s.arg(number + (offline ? 2 : 1))),
             qPrintable(nextJournal));
    QCOMPARE(state.authorisedKeys().size(), offline ? 2 : 1);

    // A later walk changes nothing, and asks the state nothing more.
    const ChildRun later = child({u"reconcile"_s, saleText});
    QCOMPARE(later.value(u"journal"_s), restarted.value(u"journal"_s));
    QVERIFY(state.requests(u"NFeInutilizacao4"_s).isEmpty());
    QCOMPARE(emissionsOf(sale), offline ? 1 : 0);
}

QTEST_MAIN(TestFiscalCrashMatrix)
#include "test_fiscal_crash_matrix.moc"
