// Interleavings of the fiscal flows with the journal's walks, every part real (the back-office
// simulator, the state's stand-in over mutual TLS, the SAT emulator, the store and its journal).
// Each case holds one step of a flow at a named hold point while a walk (timed or forced, or two)
// runs, then lets both go on, and checks what the world holds: at most one authorised note per
// sale at the state, one report per sale at the back office, no number with two keys, no row
// moved backwards; and the next sale still takes a number of its own.

#include "backoffice_server.h"
#include "controllers/sales_controller.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "sefaz_stand_in.h"
#include "services/journal/fiscal_journal.h"
#include "services/journal/hold_point.h"
#include "services/nfce/certificate_store.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/recording_navigation.h"
#include "support/sat_shop.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include <map>
#include <memory>

using namespace balcor;
using namespace Qt::StringLiterals;
using State = FiscalOperation::State;

namespace {

const QByteArray kPassword = "senha-do-a1";
const QString kAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
const QString kReason = u"Cliente desistiu da compra"_s;
constexpr int kSerie = 7;
constexpr int kWait = 30000;

enum class Walk {
    Timed, // the three-minute timer's walk
    Forced, // "Transmitir agora" and the other actions a person waits on
    Two, // a timed walk held, a forced one queued behind it
};

// How far a row has come; a later write never goes lower.
int rank(State state)
{
    switch (state) {
    case State::Prepared:
        return 0;
    case State::Sent:
    case State::Queued:
        return 1;
    case State::Answered:
        return 2;
    case State::Authorised:
    case State::Unresolved:
        return 3;
    case State::ReportRefused:
        return 4;
    case State::Reported:
    case State::Refused:
    case State::Substituted:
        return 5;
    }
    return -1;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One armed hold point: it opens once.
class Gate : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    bool reached = false;
    bool open = false;
Q_SIGNALS:
    void opened();
};

// Holds a flow at the hold points armed for the case, each once, until the case releases it; a
// point that is not armed goes on at once.
class Holds : public QObject
{
    Q_OBJECT
public:
    void arm(const QString &point) { m_gates.insert(point, new Gate(this)); }
    bool reached(const QString &point) const
    {
        const Gate *gate = m_gates.value(point);
        return gate && gate->reached;
    }
    void release(const QString &point)
    {
        Gate *gate = m_gates.value(point);
        if (!gate || gate->open)
            return;
        // Each gate's signal is emitted once: its waiter resumes from a queued call.
        gate->open = true;
        Q_EMIT gate->opened();
    }
    void clear()
    {
        for (const QString &point : m_gates.keys())
            release(point);
        // The gates stay (children of this): a waiter's queued resume may still point at one.
        m_gates.clear();
    }
    QCoro::Task<> hold(const char *name)
    {
        QPointer<Gate> gate = m_gates.value(QString::fromLatin1(name));
        if (!gate || gate->reached || gate->open)
            co_return;
        gate->reached = true;
        co_await qCoro(gate.data(), &Gate::opened);
    }

private:
    QHash<QString, Gate *> m_gates;
};

// A task started now and left running; done says when it ended.
struct Running
{
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    QCoro::Task<> task;
};

Running launch(QCoro::Task<> inner)
{
    Running running;
    running.task = [](QCoro::Task<> task, std::shared_ptr<bool> done) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception &e) {
            qWarning() << "a launched task raised:" << e.what();
        }
        *done = true;
    }(std::move(inner), running.done);
    return running;
}

} // namespace

Q_DECLARE_METATYPE(Walk)

class TestConcurrencyMatrix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void walkDuringAFlow_data();
    void walkDuringAFlow();
    void twoCountersEmitTheSameSale();
    void saleEmittedElsewhereIsRefused_data();
    void saleEmittedElsewhereIsRefused();

private:
    qint64 putSale();
    void useDocument(bool nfce);
    void emitSale(qint64 id);
    void checkWorld(const QList<qint64> &sales);

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::SatShop> m_shop;
    std::unique_ptr<test::RecordingNavigation> m_nav;
    std::unique_ptr<SalesController> m_controller;
    QTemporaryDir m_certificates;
    std::unique_ptr<QTemporaryDir> m_state;
    std::unique_ptr<test::SefazStandIn> m_sefaz;
    QUrl m_sefazUrl;
    Holds m_holds;
    StoreValue m_unit;
    Settings m_settings;
    QStringList m_cscOption;
    // Every state each row was seen in, in order, while a case ran.
    std::map<QString, QList<State>> m_history;
    qint64 m_nextSale = 970001;
};

void TestConcurrencyMatrix::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_unit = m_backoffice->store().get(QString(StoreKey::unit));
    QVERIFY(!m_unit.isNothing());
    m_shop = std::make_unique<test::SatShop>(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(m_shop->ok());
    const Unit unit = *m_unit.asRecord<Unit>();
    const QString cnpj = unit.federalTaxId.value_or(QString()).remove(QRegularExpression(u"\\D"_s));
    QVERIFY(test::SefazStandIn::makeCertificates(QStringLiteral(SEFAZ_SIM_EXE),
                                                 m_certificates.path(), cnpj, kPassword));
    if (test::SefazStandIn::checksCsc(QStringLiteral(SEFAZ_SIM_EXE)))
        m_cscOption = {u"--csc"_s,
                       cnpj + u':' + QString::number(unit.cscId.value_or(0)) + u':'
                               + unit.cscToken.value_or(QString())};
    m_settings = Settings::current();
    m_settings.nfceAddress = kAddress;
    m_settings.nfceSerie = kSerie;
    m_settings.sefazCaFile = m_certificates.path() + u"/ca.pem"_s;
    m_settings.sefazConnectTimeoutMs = 3000;
    m_settings.sefazDeadlineMs = 5000;
    setHoldHook([this](const char *name) { return m_holds.hold(name); });
    connect(&FiscalJournal::instance(), &FiscalJournal::changed, this, [this] {
        for (const FiscalOperation &op : FiscalJournal::all()) {
            QList<State> &seen = m_history[op.id];
            if (seen.isEmpty() || seen.last() != op.state)
                seen << op.state;
        }
    });
}

void TestConcurrencyMatrix::init()
{
    m_controller.reset();
    m_holds.clear();
    m_history.clear();
    m_nav = std::make_unique<test::RecordingNavigation>();
    m_backoffice->server().clearFaults();
    m_backoffice->store().put(QString(StoreKey::unit), m_unit);
    m_backoffice->store().put(QString(StoreKey::unitId),
                              StoreValue::integer(m_backoffice->unitId()));
    nfce::CertificateStore::install(m_backoffice->store(),
                                    readFile(m_certificates.path() + u"/a1.pfx"_s), kPassword);
    QVERIFY(m_shop->newDevice());
    QVERIFY(m_shop->configure(u"none"_s));
    // A state of its own for each case: what it holds is that case's alone.
    m_sefaz.reset();
    m_state = std::make_unique<QTemporaryDir>();
    m_sefaz = std::make_unique<test::SefazStandIn>(QStringLiteral(SEFAZ_SIM_EXE),
                                                   m_certificates.path(), m_state->path());
    m_sefazUrl = m_sefaz->start(m_cscOption);
}

void TestConcurrencyMatrix::cleanup()
{
    m_holds.clear();
    // Nothing of one case may linger into the next one: every walk it started has ended.
    test::run(FiscalJournal::reconcile(true));
    m_controller.reset();
    m_sefaz->stop();
}

void TestConcurrencyMatrix::cleanupTestCase()
{
    setHoldHook({});
    m_controller.reset();
    m_nav.reset();
    m_sefaz.reset();
    m_shop.reset();
    m_backoffice.reset();
}

void TestConcurrencyMatrix::useDocument(bool nfce)
{
    Settings settings = m_settings;
    settings.apiBaseUrl = Settings::current().apiBaseUrl;
    settings.sefazUrl = m_sefazUrl.toString();
    settings.fiscalDocument = nfce ? Settings::FiscalDocument::Nfce : Settings::FiscalDocument::Sat;
    Settings::setCurrent(settings);
}

qint64 TestConcurrencyMatrix::putSale()
{
    const qint64 id = m_nextSale++;
    m_backoffice->server().putSale(
            test::saleJson(id, QDate::currentDate(), m_backoffice->unitId()));
    return id;
}

void TestConcurrencyMatrix::emitSale(qint64 id)
{
    m_controller = std::make_unique<SalesController>(*m_nav);
    const auto fetched = test::run(ApiService::getSale(id));
    QVERIFY(fetched.ok() && *fetched.value);
    m_controller->selectedSale = *fetched.value;
    QVERIFY(test::run(m_controller->emitNfe(m_controller->detailsRefresh())).ok());
}

void TestConcurrencyMatrix::checkWorld(const QList<qint64> &sales)
{
    const auto &server = m_backoffice->server();
    const QStringList authorised = m_sefaz->authorisedKeys();
    // No number with two keys, at the state or in the journal.
    QHash<QString, QString> keyOfNumber;
    for (const QString &key : authorised) {
        const QString number = key.mid(22, 12);
        QVERIFY2(!keyOfNumber.contains(number), qPrintable(u"two notes hold "_s + number));
        keyOfNumber.insert(number, key);
    }
    QHash<QString, QString> journalKeyOf;
    for (const FiscalOperation &op : FiscalJournal::all()) {
        if (!op.isNfce() || op.kind != FiscalOperation::Kind::Emission || op.accessKey.isEmpty()
            || op.numberFate == FiscalOperation::NumberFate::Free)
            continue;
        const QString number = op.invoiceSerie + u'/' + op.invoiceNumber;
        QVERIFY2(journalKeyOf.value(number, op.accessKey) == op.accessKey,
                 qPrintable(u"the journal holds two keys for "_s + number));
        journalKeyOf.insert(number, op.accessKey);
    }
    for (const qint64 sale : sales) {
        int held = 0;
        int authorisedOps = 0;
        for (const FiscalOperation &op : FiscalJournal::ofSale(sale)) {
            if (op.kind != FiscalOperation::Kind::Emission || op.state == State::Substituted)
                continue;
            held += authorised.contains(op.accessKey) ? 1 : 0;
            authorisedOps += op.state == State::Reported || op.state == State::Authorised;
        }
        QVERIFY2(held <= 1,
                 qPrintable(u"the state holds %1 notes of sale %2"_s.arg(held).arg(sale)));
        QVERIFY2(authorisedOps <= 1, qPrintable(u"sale %1 was emitted twice"_s.arg(sale)));
        const auto reports = [sale](const QList<sim::Report> &list) {
            return std::count_if(list.cbegin(), list.cend(),
                                 [sale](const sim::Report &r) { return r.saleId == sale; });
        };
        QVERIFY2(reports(server.emissions()) <= 1,
                 qPrintable(u"sale %1 reported twice"_s.arg(sale)));
        QVERIFY(reports(server.cancellations()) <= 1);
    }
    for (const auto &[id, states] : m_history) {
        for (qsizetype i = 1; i < states.size(); ++i) {
            QVERIFY2(rank(states[i]) >= rank(states[i - 1]),
                     qPrintable(u"row "_s + id + u" went from "_s
                                + FiscalOperation::stateName(states[i - 1]) + u" back to "_s
                                + FiscalOperation::stateName(states[i])));
        }
    }
}

void TestConcurrencyMatrix::walkDuringAFlow_data()
{
    QTest::addColumn<bool>("nfce");
    QTest::addColumn<bool>("cancellation");
    QTest::addColumn<QString>("point");
    QTest::addColumn<Walk>("walk");
    // Whether the walk is held at its first row (after it read the journal) until the flow ends,
    // or runs through while the flow is held.
    QTest::addColumn<bool>("walkHeld");

    const QString prepared = u"nfce:numero-reservado"_s;
    const QString sent = u"nfce:enviada"_s;
    const QString report = u"emissao:arquivada"_s;
    QTest::newRow("nfce: timed walk while the emission is prepared")
            << true << false << prepared << Walk::Timed << true;
    QTest::newRow("nfce: timed walk while the emission is sent")
            << true << false << sent << Walk::Timed << true;
    QTest::newRow("nfce: timed walk while the emission waits for its report")
            << true << false << report << Walk::Timed << true;
    QTest::newRow("nfce: walk through while the emission is sent")
            << true << false << sent << Walk::Timed << false;
    QTest::newRow("nfce: walk through while the emission waits for its report")
            << true << false << report << Walk::Timed << false;
    QTest::newRow("nfce: timed walk while a cancellation is prepared")
            << true << true << u"nfce:cancelamento-preparado"_s << Walk::Timed << true;
    QTest::newRow("nfce: timed walk while the cancellation waits for its report")
            << true << true << u"cancelamento:arquivado"_s << Walk::Timed << true;
    QTest::newRow("nfce: Transmitir agora while the emission is prepared")
            << true << false << prepared << Walk::Forced << true;
    QTest::newRow("nfce: Transmitir agora while the emission is sent")
            << true << false << sent << Walk::Forced << false;
    QTest::newRow("nfce: two walks while the emission is sent")
            << true << false << sent << Walk::Two << true;
    QTest::newRow("cfe: timed walk while the device's answer is written")
            << false << false << u"emissao:resposta-gravada"_s << Walk::Timed << true;
    QTest::newRow("cfe: walk through while the device's answer is written")
            << false << false << u"emissao:resposta-gravada"_s << Walk::Timed << false;
    QTest::newRow("cfe: timed walk while the emission waits for its report")
            << false << false << report << Walk::Timed << true;
    QTest::newRow("cfe: two walks while the cancellation's answer is written")
            << false << true << u"cancelamento:resposta-gravada"_s << Walk::Two << true;
    QTest::newRow("cfe: walk through while the cancellation waits for its report")
            << false << true << u"cancelamento:arquivado"_s << Walk::Forced << false;
}

void TestConcurrencyMatrix::walkDuringAFlow()
{
    QFETCH(bool, nfce);
    QFETCH(bool, cancellation);
    QFETCH(QString, point);
    QFETCH(Walk, walk);
    QFETCH(bool, walkHeld);
    useDocument(nfce);
    const qint64 sale = putSale();
    SalePtr shown;
    if (cancellation) {
        emitSale(sale);
        QCOMPARE(m_nav->notices().value(0), u"Cupom Fiscal Emitido com sucesso"_s);
        shown = m_controller->selectedSale;
        // The walks the emission started have ended before the case begins.
        QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
        m_history.clear();
    } else {
        m_controller = std::make_unique<SalesController>(*m_nav);
        const auto fetched = test::run(ApiService::getSale(sale));
        QVERIFY(fetched.ok() && *fetched.value);
        m_controller->selectedSale = *fetched.value;
    }

    m_holds.arm(point);
    Running flow = launch(cancellation
                                  ? [](SalesController *c, SalePtr s) -> QCoro::Task<> {
                                        co_await c->confirmCancellation(std::move(s), kReason);
                                    }(m_controller.get(), shown)
                                  : m_controller->emitNfe(m_controller->detailsRefresh()));
    QTRY_VERIFY_WITH_TIMEOUT(m_holds.reached(point) || *flow.done, kWait);
    QVERIFY2(m_holds.reached(point), "the flow ended before its hold point");

    if (walkHeld)
        m_holds.arm(u"diario:linha"_s);
    Running first = launch(FiscalJournal::reconcile(walk == Walk::Forced));
    Running second;
    if (walk == Walk::Two)
        second = launch(FiscalJournal::reconcile(true));
    if (walkHeld)
        QTRY_VERIFY_WITH_TIMEOUT(m_holds.reached(u"diario:linha"_s), kWait);
    else
        QTRY_VERIFY_WITH_TIMEOUT(*first.done, kWait);

    m_holds.release(point);
    QTRY_VERIFY_WITH_TIMEOUT(*flow.done, kWait);
    m_holds.release(u"diario:linha"_s);
    QTRY_VERIFY_WITH_TIMEOUT(*first.done, kWait);
    if (walk == Walk::Two)
        QTRY_VERIFY_WITH_TIMEOUT(*second.done, kWait);
    // Whatever the flow started in the background ends before the world is looked at.
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());

    // The flow ended as it would have alone (a cancellation's report goes on in the background).
    const auto allReported = [sale] {
        const std::vector<FiscalOperation> ops = FiscalJournal::ofSale(sale);
        return std::all_of(ops.cbegin(), ops.cend(),
                           [](const FiscalOperation &op) { return op.state == State::Reported; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allReported(), kWait);
    const QStringList notices = m_nav->notices();
    if (cancellation) {
        QVERIFY2(notices.contains(u"Cupom cancelado."_s), qPrintable(notices.join(u'|')));
        QVERIFY(m_backoffice->server().sale(sale).contains("canceled_at")
                && !m_backoffice->server().sale(sale)["canceled_at"].is_null());
    } else {
        QVERIFY2(notices.contains(u"Cupom Fiscal Sincronizado com sucesso"_s),
                 qPrintable(notices.join(u'|')));
    }
    for (const FiscalOperation &op : FiscalJournal::ofSale(sale))
        QVERIFY2(op.state == State::Reported,
                 qPrintable(FiscalOperation::kindName(op.kind) + u" is "_s
                            + FiscalOperation::stateName(op.state) + u": "_s + op.lastError));

    // The next sale takes a number (and a session) of its own.
    const qint64 next = putSale();
    m_nav = std::make_unique<test::RecordingNavigation>();
    emitSale(next);
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    const std::vector<FiscalOperation> nextOps = FiscalJournal::ofSale(next);
    QCOMPARE(nextOps.size(), size_t(1));
    QVERIFY2(nextOps.front().state == State::Reported, qPrintable(nextOps.front().lastError));
    checkWorld({sale, next});
}

// Two counters (two stores: this process and a child of its own), one back office, one state.
// This counter shows the sale from a list read earlier and is held just before its emission
// asks the back office for the sale; the other counter emits the same sale meanwhile.
void TestConcurrencyMatrix::twoCountersEmitTheSameSale()
{
    useDocument(true);
    const qint64 sale = putSale();
    m_controller = std::make_unique<SalesController>(*m_nav);
    const auto fetched = test::run(ApiService::getSale(sale));
    QVERIFY(fetched.ok() && *fetched.value);
    m_controller->selectedSale = *fetched.value;

    const QString point = u"emissao:venda-pedida"_s;
    m_holds.arm(point);
    Running here = launch(m_controller->emitNfe(m_controller->detailsRefresh()));
    QTRY_VERIFY_WITH_TIMEOUT(m_holds.reached(point), kWait);

    QTemporaryDir otherStore;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"BALCOR_TEST_SEFAZ_URL"_s, m_sefazUrl.toString());
    env.insert(u"BALCOR_TEST_SEFAZ_CA"_s, m_certificates.filePath(u"ca.pem"_s));
    env.insert(u"BALCOR_TEST_A1"_s, m_certificates.filePath(u"a1.pfx"_s));
    env.insert(u"BALCOR_TEST_A1_PASSWORD"_s, QString::fromLatin1(kPassword));
    env.insert(u"CUPS_SERVER"_s, otherStore.filePath(u"no-cupsd.sock"_s));
    const auto other = [&](const QStringList &args) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setWorkingDirectory(m_shop->path());
        process.start(QCoreApplication::applicationDirPath() + u"/fiscal_child"_s,
                      QStringList {otherStore.path(), m_backoffice->server().baseUrl().toString()}
                              + args);
        // The child talks to this process's back office: the event loop runs meanwhile.
        QElapsedTimer timer;
        timer.start();
        while (process.state() != QProcess::NotRunning && timer.elapsed() < 90000)
            QTest::qWait(20);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    other({u"signin"_s});
    const QString emitted = other({u"emit"_s, QString::number(sale)});
    QVERIFY2(emitted.contains(u"journal=emission:reported:1:"_s), qPrintable(emitted));
    QCOMPARE(m_sefaz->authorisedKeys().size(), 1);

    m_holds.release(point);
    QTRY_VERIFY_WITH_TIMEOUT(*here.done, kWait);
    const QStringList notices = m_nav->notices();
    QVERIFY2(notices.size() == 1 && notices.front().contains(u"com cupom fiscal já emitido"_s),
             qPrintable(notices.join(u'|')));
    QVERIFY(FiscalJournal::ofSale(sale).empty());
    QCOMPARE(m_sefaz->authorisedKeys().size(), 1);
    checkWorld({sale});
}

void TestConcurrencyMatrix::saleEmittedElsewhereIsRefused_data()
{
    QTest::addColumn<bool>("nfce");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("notice");
    const QString emitted = u"com cupom fiscal já emitido"_s;
    const QString notDone = u"como não concluída"_s;
    QTest::newRow("nfce: emitted by another counter") << true << u"emitted"_s << emitted;
    QTest::newRow("nfce: cancelled meanwhile") << true << u"CANCELED"_s << notDone;
    QTest::newRow("nfce: no status") << true << u"none"_s << notDone;
    QTest::newRow("cfe: emitted by another counter") << false << u"emitted"_s << emitted;
    QTest::newRow("cfe: cancelled meanwhile") << false << u"CANCELED"_s << notDone;
}

// The list this counter shows was read before another counter emitted the sale (or the sale was
// cancelled): the fresh copy of the back office refuses the emission before anything is taken.
void TestConcurrencyMatrix::saleEmittedElsewhereIsRefused()
{
    QFETCH(bool, nfce);
    QFETCH(QString, change);
    QFETCH(QString, notice);
    useDocument(nfce);
    const qint64 sale = putSale();
    m_controller = std::make_unique<SalesController>(*m_nav);
    const auto fetched = test::run(ApiService::getSale(sale));
    QVERIFY(fetched.ok() && *fetched.value);
    m_controller->selectedSale = *fetched.value;

    sim::Json now = test::saleJson(sale, QDate::currentDate(), m_backoffice->unitId());
    if (change == u"emitted"_s)
        now["access_key"] = "35270161099008000141650070000009991000000017";
    else if (change == u"none"_s)
        now.erase("status");
    else
        now["status"] = change.toStdString();
    m_backoffice->server().putSale(now);
    const qint64 nextBefore = FiscalJournal::nextNumber(kSerie);
    const qsizetype reportsBefore = m_backoffice->server().emissions().size();

    QVERIFY(test::run(m_controller->emitNfe(m_controller->detailsRefresh())).ok());
    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().startsWith(u"Erro. O servidor mostra esta venda "_s)
                     && notices.front().contains(notice),
             qPrintable(notices.front()));
    QVERIFY(!m_controller->emitting);
    // Nothing was reserved, sent or reported.
    QVERIFY(FiscalJournal::ofSale(sale).empty());
    QCOMPARE(FiscalJournal::nextNumber(kSerie), nextBefore);
    QVERIFY(m_sefaz->requests(u"NFeAutorizacao4"_s).isEmpty());
    QCOMPARE(m_backoffice->server().emissions().size(), reportsBefore);
}

QTEST_MAIN(TestConcurrencyMatrix)
#include "test_concurrency_matrix.moc"
