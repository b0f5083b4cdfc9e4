// What the shop sees when the back office, the print scheduler or the archive folder fail, with
// the real parts: every back-office endpoint answering 500, an HTML page, malformed JSON, too
// slowly, or dropping the connection. Each case checks the screen's outcome, that the program
// carries on once the fault is gone, and that an authorised CF-e or cancellation is never lost:
// it reaches the back office, or waits in the store until it does.

#include "backoffice_server.h"
#include "controllers/forget_password_controller.h"
#include "controllers/login_controller.h"
#include "controllers/sales_controller.h"
#include "demo_data.h"
#include "models/store_value.h"
#include "pages/sales_fixture.h"
#include "services/journal/fiscal_journal.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/process_control.h"
#include "support/recording_navigation.h"
#include "support/sat_shop.h"

#include <QTemporaryDir>
#include <QTest>

using namespace balcor;
using namespace Qt::StringLiterals;
using sim::Fault;

Q_DECLARE_METATYPE(balcor::sim::Fault)

namespace {

// The back office's timeout while a fault is on: short, so that "slower than the timeout" is quick
// to provoke, yet far above what an answered request takes on a loaded machine. Without a fault
// the usual generous timeout applies, so that the steps after a fault never fail by chance.
constexpr int kTimeoutMs = 1000;
constexpr int kNoFaultTimeoutMs = 10000;

const QString kNotSynced = u"Cupom emitido, mas não sincronizado; nova tentativa automática."_s;

std::string text(const sim::Json &value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace

class TestFaultMatrix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void backOfficeFaults_data();
    void backOfficeFaults();
    void archiveFolderNotWritable_data();
    void archiveFolderNotWritable();
    void printSchedulerStopped();

private:
    qint64 putSale();
    bool setFault(const QByteArray &endpoint, const Fault &fault)
    {
        ApiService::setTransferTimeout(kTimeoutMs);
        return m_backoffice->server().setFault(endpoint, fault);
    }
    void clearFaults()
    {
        m_backoffice->server().clearFaults();
        ApiService::setTransferTimeout(kNoFaultTimeoutMs);
    }
    // Emits the sale on a fresh controller; returns its access key (empty when none).
    QString emitSale(qint64 id);
    // The state of the sale's latest operation of that kind in the fiscal journal.
    static std::optional<FiscalOperation::State> state(qint64 saleId, FiscalOperation::Kind kind)
    {
        std::optional<FiscalOperation::State> last;
        for (const FiscalOperation &op : FiscalJournal::ofSale(saleId)) {
            if (op.kind == kind)
                last = op.state;
        }
        return last;
    }

    void signInFaults(const QByteArray &endpoint, const Fault &fault);
    void passwordRecoveryFaults(const Fault &fault);
    void salesListFaults(const Fault &fault);
    void saleFetchFaults(const Fault &fault);
    void emissionReportFaults(const Fault &fault);
    void cancellationReportFaults(const Fault &fault);

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::SatShop> m_shop;
    std::unique_ptr<test::RecordingNavigation> m_nav;
    std::unique_ptr<SalesController> m_controller;
    qint64 m_nextSale = 950001;
};

void TestFaultMatrix::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_shop = std::make_unique<test::SatShop>(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(m_shop->ok());
}

void TestFaultMatrix::init()
{
    m_controller.reset();
    m_nav = std::make_unique<test::RecordingNavigation>();
    clearFaults();
    QVERIFY(m_shop->newDevice());
    QVERIFY(m_shop->configure(u"none"_s));
}

void TestFaultMatrix::cleanupTestCase()
{
    m_controller.reset();
    m_nav.reset();
    m_shop.reset();
    m_backoffice.reset();
}

qint64 TestFaultMatrix::putSale()
{
    const qint64 id = m_nextSale++;
    m_backoffice->server().putSale(
            test::saleJson(id, QDate::currentDate(), m_backoffice->unitId()));
    return id;
}

QString TestFaultMatrix::emitSale(qint64 id)
{
    m_controller = std::make_unique<SalesController>(*m_nav);
    auto sale = std::make_shared<Sale>();
    sale->id = id;
    m_controller->selectedSale = sale;
    const auto outcome = test::run(m_controller->emitNfe(m_controller->detailsRefresh()));
    if (!outcome.ok() || !m_controller->selectedSale)
        return {};
    return m_controller->selectedSale->accessKey.value_or(QString());
}

void TestFaultMatrix::backOfficeFaults_data()
{
    QTest::addColumn<QByteArray>("endpoint");
    QTest::addColumn<Fault>("fault");
    const QList<QPair<const char *, Fault>> faults {
            {"500", Fault::messages(500, sim::Json::array({"Erro interno"}))},
            {"HTML page", Fault::html(200)},
            {"malformed JSON", Fault::raw(200, R"({"result": "succ)", "application/json")},
            {"slower than the timeout", Fault::delay(kTimeoutMs * 3)},
            {"dropped connection", Fault::dropConnection()},
    };
    for (const char *endpoint :
         {sim::Endpoint::Signin, sim::Endpoint::Products, sim::Endpoint::Users,
          sim::Endpoint::ForgetPassword, sim::Endpoint::Sales, sim::Endpoint::Sale,
          sim::Endpoint::Cfe, sim::Endpoint::Cancel}) {
        for (const auto &[name, fault] : faults)
            QTest::addRow("%s, %s", endpoint, name) << QByteArray(endpoint) << fault;
    }
}

void TestFaultMatrix::backOfficeFaults()
{
    QFETCH(QByteArray, endpoint);
    QFETCH(Fault, fault);
    if (endpoint == sim::Endpoint::Signin || endpoint == sim::Endpoint::Products
        || endpoint == sim::Endpoint::Users)
        signInFaults(endpoint, fault);
    else if (endpoint == sim::Endpoint::ForgetPassword)
        passwordRecoveryFaults(fault);
    else if (endpoint == sim::Endpoint::Sales)
        salesListFaults(fault);
    else if (endpoint == sim::Endpoint::Sale)
        saleFetchFaults(fault);
    else if (endpoint == sim::Endpoint::Cfe)
        emissionReportFaults(fault);
    else
        cancellationReportFaults(fault);
}

namespace {

// A fault that leaves the program with no answer at all says so, rather than blaming the e-mail
// or the password.
bool noAnswer(const Fault &fault)
{
    return fault.delayMs > 0 || fault.drop != Fault::Drop::None;
}

const QString kNoConnection
        = u"message Sem conexão|Não foi possível conectar ao servidor. Verifique "
          u"a internet e tente novamente.|Fechar"_s;

} // namespace

// Any failure of the sign-in or of the lists it fetches: the sign-in message (or, without an
// answer, the connection message), signed out, and the next attempt after the fault goes through.
void TestFaultMatrix::signInFaults(const QByteArray &endpoint, const Fault &fault)
{
    // The signed-in state stays as it was (lists that arrived before the failure may be newer).
    const StoreValue tokenBefore = m_backoffice->store().get(StoreKey::authToken);
    QVERIFY(setFault(endpoint, fault));
    LoginController login(*m_nav);
    login.emailController.setText(QString::fromLatin1(sim::DemoEmail));
    login.passwordController.setText(QString::fromLatin1(sim::DemoPassword));
    QVERIFY(test::run(login.submit()).ok());
    QCOMPARE(m_nav->calls,
             QStringList {noAnswer(fault)
                                  ? kNoConnection
                                  : u"message Login inválido|Email e/ou senha inválido|Fechar"_s});
    QVERIFY(!login.loading);
    QVERIFY(m_backoffice->store().get(StoreKey::authToken) == tokenBefore);

    clearFaults();
    m_nav->calls.clear();
    QVERIFY(test::run(login.submit()).ok());
    QCOMPARE(m_nav->calls, QStringList {u"replaceAll Sales"_s});
}

void TestFaultMatrix::passwordRecoveryFaults(const Fault &fault)
{
    QVERIFY(setFault(sim::Endpoint::ForgetPassword, fault));
    ForgetPasswordController recovery(*m_nav);
    recovery.emailController.setText(QString::fromLatin1(sim::DemoEmail));
    QVERIFY(test::run(recovery.submit()).ok());
    QCOMPARE(m_nav->calls,
             QStringList {noAnswer(fault) ? kNoConnection
                                          : u"message Email inválido|Email não encontrado na "
                                            u"nossa base de dados|Fechar"_s});
    QVERIFY(!recovery.loading);
}

// A list that cannot be fetched shows as an empty day; the next filter change fetches again.
void TestFaultMatrix::salesListFaults(const Fault &fault)
{
    const qint64 id = putSale();
    QVERIFY(setFault(sim::Endpoint::Sales, fault));
    SalesController sales(*m_nav);
    QTRY_VERIFY(!sales.loading);
    QVERIFY(sales.sales.empty());
    QVERIFY(m_nav->notices().isEmpty());

    clearFaults();
    QVERIFY(test::run(sales.selectProfessional(std::nullopt)).ok());
    QVERIFY(!sales.loading);
    QVERIFY(std::any_of(sales.sales.cbegin(), sales.sales.cend(),
                        [id](const SalePtr &s) { return s && s->id == id; }));
}

// A sale that cannot be fetched opens no dialog; a second click after the fault opens it.
void TestFaultMatrix::saleFetchFaults(const Fault &fault)
{
    const qint64 id = putSale();
    QVERIFY(setFault(sim::Endpoint::Sale, fault));
    SalesController sales(*m_nav);
    QVERIFY(test::run(sales.saleDetails(id)).ok());
    QVERIFY(!m_nav->saleDetailsOpen());
    QVERIFY(m_nav->notices().isEmpty());

    clearFaults();
    sales.saleDetails(id);
    QTRY_VERIFY(m_nav->saleDetailsOpen());
    QCOMPARE(sales.selectedSale->id, id);
    m_nav->closeSaleDetails();
}

// The device authorised the CF-e but the back office did not confirm the report: the sale shows
// as emitted, its document is archived, the report waits in the store and goes once the back
// office answers again. When the back office had in fact taken it (a slow or dropped answer),
// the second copy is refused as a duplicate, which also ends the wait.
void TestFaultMatrix::emissionReportFaults(const Fault &fault)
{
    const qint64 id = putSale();
    QVERIFY(setFault(sim::Endpoint::Cfe, fault));
    const QString key = emitSale(id);
    QCOMPARE(key.size(), 44);
    QCOMPARE(m_nav->notices(), QStringList({u"Cupom Fiscal Emitido com sucesso"_s, kNotSynced}));
    QVERIFY(!m_controller->emitting);
    QCOMPARE(state(id, FiscalOperation::Kind::Emission), FiscalOperation::State::Authorised);
    QCOMPARE(test::SatShop::archived(u"sale_"_s + QString::number(id) + u"_cfe_"_s + key
                                     + u".xml"_s),
             m_shop->deviceDocument(u"CFe"_s + key));

    clearFaults();
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    QCOMPARE(state(id, FiscalOperation::Kind::Emission), FiscalOperation::State::Reported);
    const sim::Json stored = m_backoffice->server().sale(id);
    QCOMPARE(text(stored["access_key"]), key.toStdString());
    QVERIFY(!text(stored["authorization_xml"]).empty());
}

void TestFaultMatrix::cancellationReportFaults(const Fault &fault)
{
    const qint64 id = putSale();
    const QString key = emitSale(id);
    QCOMPARE(key.size(), 44);
    QTRY_COMPARE(text(m_backoffice->server().sale(id)["access_key"]), key.toStdString());

    QVERIFY(setFault(sim::Endpoint::Cancel, fault));
    SalesController &c = *m_controller;
    const SalePtr sale = c.selectedSale;
    m_nav->calls.clear();
    c.cancelNfeDialog(sale);
    const auto confirmed = test::run(c.confirmCancellation(sale, u"Cliente desistiu da compra"_s));
    QVERIFY(confirmed.ok());
    // The device cancelled it: that is what the shop is told, and the report waits.
    QCOMPARE(*confirmed.value, true);
    QCOMPARE(m_nav->notices(), QStringList {u"Cupom cancelado."_s});
    QVERIFY(sale->cancelXml && !sale->cancelXml->isEmpty());
    QVERIFY(test::SatShop::isArchived(u"cancel_sale_"_s + QString::number(id) + u"_cfe_"_s + key
                                      + u".xml"_s));
    // The cancellation report is taken on any 200 answer, whatever its body: the back office
    // confirms nothing more, so a page that is not its own answer cannot be told apart.
    if (fault.statusCode == 200) {
        QTRY_COMPARE(state(id, FiscalOperation::Kind::Cancellation),
                     FiscalOperation::State::Reported);
        return;
    }
    QTRY_VERIFY(m_backoffice->server().requests(sim::Endpoint::Cancel).size() > 0);
    QTRY_COMPARE(state(id, FiscalOperation::Kind::Cancellation),
                 FiscalOperation::State::Authorised);

    clearFaults();
    // The first report may still be on its way (a slow back office, a loaded machine): a walk
    // leaves a row alone while that runs, so walks are asked again until one ends it.
    QTRY_VERIFY_WITH_TIMEOUT(test::run(FiscalJournal::reconcile(true)).ok()
                                     && state(id, FiscalOperation::Kind::Cancellation)
                                             == FiscalOperation::State::Reported,
                             20000);
    QVERIFY(!m_backoffice->server().sale(id)["canceled_at"].is_null());
}

void TestFaultMatrix::archiveFolderNotWritable_data()
{
    QTest::addColumn<bool>("reportTaken");
    QTest::newRow("the back office takes the report") << true;
    QTest::newRow("the back office is down too") << false;
}

// A folder cannot be made where a plain file is, whoever runs the program (root included), on
// any system.
void TestFaultMatrix::archiveFolderNotWritable()
{
    QFETCH(bool, reportTaken);
    const QString folder = test::SatShop::archiveFolder();
    const QString aside = folder + u".aside"_s;
    QVERIFY(!QFileInfo::exists(folder) || QDir().rename(folder, aside));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const auto unblock = [&] {
        return QFile::remove(folder) && (!QFileInfo::exists(aside) || QDir().rename(aside, folder));
    };
    auto restore = qScopeGuard([&] { unblock(); });

    if (!reportTaken)
        QVERIFY(setFault(sim::Endpoint::Cfe, Fault::dropConnection()));
    m_backoffice->server().clearRequests();
    const qint64 id = putSale();
    const QString key = emitSale(id);
    QCOMPARE(key.size(), 44);
    QVERIFY(!QFileInfo(folder).isDir());
    const QString authorised = *m_controller->selectedSale->authorizationXml;
    QVERIFY(authorised.contains(key));

    // The archive is the journal's second copy: nothing is reported before the document is
    // in it, and the clerk is told, with the key.
    QCOMPARE(m_nav->notices().value(0), u"Cupom Fiscal Emitido com sucesso"_s);
    QVERIFY2(m_nav->notices().value(1).contains(key), qPrintable(m_nav->notices().value(1)));
    QVERIFY(m_nav->notices().value(1).contains(u"pasta de arquivos"_s));
    QCOMPARE(state(id, FiscalOperation::Kind::Emission), FiscalOperation::State::Authorised);
    QVERIFY(m_backoffice->server().requests(sim::Endpoint::Cfe).isEmpty());

    // Once the folder can be written, the next walk archives and reports it.
    restore.dismiss();
    QVERIFY(unblock());
    if (!reportTaken)
        clearFaults();
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    QCOMPARE(state(id, FiscalOperation::Kind::Emission), FiscalOperation::State::Reported);
    QVERIFY(test::SatShop::isArchived(u"sale_"_s + QString::number(id) + u"_cfe_"_s + key
                                      + u".xml"_s));
    const sim::Json stored = m_backoffice->server().sale(id);
    QCOMPARE(text(stored["access_key"]), key.toStdString());
    QCOMPARE(QString::fromStdString(text(stored["authorization_xml"])), authorised);
}

// Run with CUPS_SERVER naming a scheduler socket that nobody serves (a stopped cupsd): the
// receipt fails with a notice that says so; the CF-e is authorised, archived and reported all
// the same, and the dialog still offers to print it once the printer is back.
void TestFaultMatrix::printSchedulerStopped()
{
    if (!qEnvironmentVariable("CUPS_SERVER").endsWith(u"stopped-cupsd.sock"_s))
        QSKIP("runs as test_fault_matrix_no_cupsd, with the scheduler stopped");
    if (test::runningUnderWine()) {
        // Seen: alone this run fails as it should; beside other printing tests of the prefix,
        // the receipt is reported printed.
        QSKIP("Wine's spooler cannot be stopped for one process: CUPS_SERVER only changes this "
              "process's printer list, which the prefix's other processes fill again from the "
              "running scheduler, and EndDocPrinter then calls printed a job CUPS never took");
    }
    const qint64 id = putSale();
    const QString key = emitSale(id);
    QCOMPARE(key.size(), 44);
    QTRY_VERIFY_WITH_TIMEOUT(!m_nav->notices(true).isEmpty(), 30000);
    const QStringList printNotices = m_nav->notices(true);
    QCOMPARE(printNotices.size(), 1);
    // The notice names the print system's own code: CUPS's "service unavailable" (0x0502) or
    // "not found" (0x0406); on Windows the spooler's "RPC server unavailable" (1722, the service
    // stopped) or "invalid printer name" (1801, a spooler that lists no such queue).
#ifdef Q_OS_WIN
    const QStringList codes {u"1722"_s, u"1801"_s};
#else
    const QStringList codes {u"1282"_s, u"1030"_s};
#endif
    QVERIFY2(printNotices[0].startsWith(u"Erro ao imprimir Cupom Fiscal: "_s)
                     && std::any_of(
                             codes.cbegin(), codes.cend(),
                             [&](const QString &code) { return printNotices[0].contains(code); }),
             qPrintable(printNotices[0]));
    QCOMPARE(m_nav->notices(),
             QStringList({u"Cupom Fiscal Emitido com sucesso"_s,
                          u"Cupom Fiscal Sincronizado com sucesso"_s}));
    QVERIFY(test::SatShop::isArchived(u"sale_"_s + QString::number(id) + u"_cfe_"_s + key
                                      + u".xml"_s));
    QCOMPARE(text(m_backoffice->server().sale(id)["access_key"]), key.toStdString());
    SalesController &c = *m_controller;
    const auto buttons = c.saleDetailsButtons(c.detailsRefresh());
    QVERIFY(std::any_of(buttons.cbegin(), buttons.cend(), [](const SaleDetailsControl &b) {
        return b.label == u"Imprimir Cupom Fiscal"_s;
    }));
}

QTEST_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
