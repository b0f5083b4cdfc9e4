// The emission and cancellation flows of the sales controller with every real part: the
// back-office simulator over HTTP, the SAT emulator loaded through the library path rule, the
// store and the archive folder. The screens are a recording Navigation.

#include "backoffice_server.h"
#include "controllers/login_controller.h"
#include "controllers/printer_controller.h"
#include "controllers/sales_controller.h"
#include "demo_data.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "services/io_service.h"
#include "services/journal/fiscal_journal.h"
#include "services/nfce/danfe_nfce.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/disk_full_at.h"
#include "support/output_capture.h"
#include "support/print_capture.h"
#include "support/recording_navigation.h"
#include "support/sat_shop.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <pugixml.hpp>

using namespace balcor;
using namespace Qt::StringLiterals;
using sim::Fault;

Q_DECLARE_METATYPE(balcor::sim::Fault)

namespace {

// Accented on purpose: they must reach the device, the authorised document and the back office
// as the letters they are.
const char kItemName[] = "Esmalte Cintilância Pêssego";
const QString kIssuerName = u"Comércio de Cosméticos São João Ltda"_s;

QString describe(const std::vector<SaleDetailsControl> &controls)
{
    QStringList parts;
    for (const auto &c : controls) {
        switch (c.kind) {
        case SaleDetailsControl::Kind::Button:
            parts << c.label;
            break;
        case SaleDetailsControl::Kind::Spinner:
            parts << u"spinner"_s;
            break;
        case SaleDetailsControl::Kind::Gap:
            parts << u"gap "_s + QString::number(c.size);
            break;
        case SaleDetailsControl::Kind::Note:
            parts << u"note: "_s + c.label;
            break;
        }
    }
    return parts.join(u'|');
}

bool isAccessKey(const QString &key)
{
    return key.size() == 44
            && std::all_of(key.begin(), key.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

class TestFiscalFlow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void emitsReportsAndCancels();
    void deviceAnswers_data();
    void deviceAnswers();
    void unusableAnswers_data();
    void unusableAnswers();
    void noAnswer();
    void journalWriteFailureSendsNothing();
    void journalWriteFailureAfterTheAnswerIsNotNothingSent();
    void journalWriteFailureAfterTheCancellationIsNotNothingSent();
    void reportRefusedStaysInTheJournal();
    void otherUnitHasNoFiscalActions();
    void legacyReportsAreFolded();
    void finishedOperationsLoseTheirDocumentsAfterAWeek();
    void finishedOperationsLeaveTheJournalAfterMonths();
    // Last: it replaces the store.
    void newStoreFindsArchivedDocuments();
    void answerWithoutAccessKey();
    void unitNotEnabled_data();
    void unitNotEnabled();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void missingLibrary();
    void unsyncedEmissionIsNotOfferedAgain_data();
    void unsyncedEmissionIsNotOfferedAgain();
    void keptReportsGoAfterSignIn();
    void cancelReasonLength_data();
    void cancelReasonLength();
    void failedCancellationKeepsTheDialog();
    void slowDeviceKeepsTheLoopRunning();
    void hungDeviceIsToldAndRecorded();
    void authorisedCfeOutlivesItsScreen();
    void paymentsFitTheDocument_data();
    void paymentsFitTheDocument();

private:
    // A new sale of the signed-in unit on the simulator, one product line and a cash payment.
    qint64 putSale(const std::function<void(sim::Json &)> &change = {});
    // Runs emitNfe for the sale on a fresh controller; the controller stays for inspection.
    void emitSale(qint64 id);
    void storeUnit(const std::function<void(Unit &)> &change);
    // The sale as the details dialog holds it: fetched, or only its id when the back office
    // does not have it.
    SalePtr shownSale(qint64 id);
    // The journal's operations of one sale, oldest first, as "kind:state" texts.
    static QStringList journal(qint64 saleId)
    {
        QStringList states;
        for (const FiscalOperation &op : FiscalJournal::ofSale(saleId))
            states << FiscalOperation::kindName(op.kind) + u':'
                            + FiscalOperation::stateName(op.state);
        return states;
    }
    static QString archivedName(qint64 id, const QString &key, bool cancel = false)
    {
        return (cancel ? u"cancel_sale_"_s : u"sale_"_s) + QString::number(id) + u"_cfe_"_s + key
                + u".xml"_s;
    }
    // Emission reports the simulator accepted during this test.
    qsizetype newEmissions() const
    {
        return m_backoffice->server().emissions().size() - m_emissionsBefore;
    }

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::SatShop> m_shop;
    std::unique_ptr<test::RecordingNavigation> m_nav;
    std::unique_ptr<SalesController> m_controller;
    StoreValue m_unit;
    qint64 m_nextSale = 900001;
    qsizetype m_emissionsBefore = 0;
    qsizetype m_cancellationsBefore = 0;
};

void TestFiscalFlow::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_unit = m_backoffice->store().get(QString(StoreKey::unit));
    QVERIFY(!m_unit.isNothing());
    m_shop = std::make_unique<test::SatShop>(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(m_shop->ok());
}

void TestFiscalFlow::init()
{
    m_controller.reset();
    m_nav = std::make_unique<test::RecordingNavigation>();
    QVERIFY(m_shop->newDevice());
    QVERIFY(m_shop->configure(u"none"_s));
    m_backoffice->server().clearFaults();
    m_backoffice->server().clearRequests();
    m_emissionsBefore = m_backoffice->server().emissions().size();
    m_cancellationsBefore = m_backoffice->server().cancellations().size();
    m_backoffice->store().put(QString(StoreKey::unit), m_unit);
    m_backoffice->store().put(QString(StoreKey::unitId),
                              StoreValue::integer(m_backoffice->unitId()));
}

void TestFiscalFlow::cleanupTestCase()
{
    m_controller.reset();
    m_nav.reset();
    m_shop.reset();
    m_backoffice.reset();
}

qint64 TestFiscalFlow::putSale(const std::function<void(sim::Json &)> &change)
{
    const qint64 id = m_nextSale++;
    sim::Json sale = test::saleJson(id, QDate::currentDate(), m_backoffice->unitId());
    sale["sale_items"][0]["item_name"] = kItemName;
    if (change)
        change(sale);
    m_backoffice->server().putSale(sale);
    return id;
}

void TestFiscalFlow::emitSale(qint64 id)
{
    m_controller = std::make_unique<SalesController>(*m_nav);
    m_controller->selectedSale = shownSale(id);
    m_backoffice->server().clearRequests();
    const auto outcome = test::run(m_controller->emitNfe(m_controller->detailsRefresh()));
    QVERIFY(outcome.ok());
}

SalePtr TestFiscalFlow::shownSale(qint64 id)
{
    const auto fetched = test::run(ApiService::getSale(id));
    if (fetched.ok() && *fetched.value)
        return *fetched.value;
    auto sale = std::make_shared<Sale>();
    sale->id = id;
    return sale;
}

void TestFiscalFlow::storeUnit(const std::function<void(Unit &)> &change)
{
    auto unit = std::make_shared<Unit>(*m_unit.asRecord<Unit>());
    change(*unit);
    m_backoffice->store().put(QString(StoreKey::unit), StoreValue::record(unit));
}

void TestFiscalFlow::emitsReportsAndCancels()
{
    test::OutputCapture diagnostics;
    test::MessageCapture messages;
    const qint64 id = putSale();
    const QSet<QString> jobsBefore
            = test::PrintCapture::available() ? test::PrintCapture::jobs() : QSet<QString>();
    emitSale(id);

    QCOMPARE(m_nav->notices(),
             QStringList({u"Cupom Fiscal Emitido com sucesso"_s,
                          u"Cupom Fiscal Sincronizado com sucesso"_s}));
    SalesController &c = *m_controller;
    QVERIFY(!c.emitting);
    QVERIFY(c.selectedSale);
    const Sale &sale = *c.selectedSale;
    QVERIFY2(isAccessKey(sale.accessKey.value_or(QString())), qPrintable(*sale.accessKey));
    QCOMPARE(sale.invoiceNumber, u"000001"_s);
    QCOMPARE(sale.invoiceSerie, u"001"_s);
    QVERIFY(sale.emissionAt);
    QVERIFY(sale.authorizationXml->contains(kIssuerName));
    QVERIFY(sale.authorizationXml->contains(QString::fromUtf8(kItemName)));

    // The receipt of the emitted CF-e went to the printer, its QR holding the new access key.
    if (test::PrintCapture::available()) {
        QTRY_COMPARE_WITH_TIMEOUT(m_nav->notices(true),
                                  QStringList {u"Cupom Fiscal impresso com sucesso."_s}, 30000);
        QVERIFY2(test::PrintCapture::waitForJobContaining(
                         jobsBefore, sale.accessKey->right(44).toLatin1() + '|'),
                 "no receipt with the access key in its QR reached the printer");
    }

    // The back office learnt of it with the authorised document, number, series and time.
    QCOMPARE(newEmissions(), 1);
    const auto report = m_backoffice->server().emissions().last();
    QCOMPARE(report.saleId, id);
    const sim::Json &body = report.body;
    QCOMPARE(QString::fromStdString(body["authorization_xml"].get<std::string>()),
             *sale.authorizationXml);
    QCOMPARE(QString::fromStdString(body["access_key"].get<std::string>()), *sale.accessKey);
    QCOMPARE(body["invoice_number"].get<std::string>(), std::string("000001"));
    QCOMPARE(body["invoice_serie"].get<std::string>(), std::string("001"));
    QVERIFY(!body["emission_at"].get<std::string>().empty());

    // The archive: the document sent, and the authorised one byte for byte as the device has it.
    const QString sent = QString::fromUtf8(
            test::SatShop::archived(u"sale_"_s + QString::number(id) + u"_cfe.xml"_s));
    QVERIFY(sent.startsWith(u"<CFe><infCFe versaoDadosEnt=\"0.07\"><ide>"_s));
    QVERIFY(sent.contains(QString::fromUtf8(kItemName)));
    const QByteArray authorised = m_shop->deviceDocument(u"CFe"_s + *sale.accessKey);
    QVERIFY(!authorised.isEmpty());
    QCOMPARE(test::SatShop::archived(archivedName(id, *sale.accessKey)), authorised);
    QCOMPARE(journal(id), QStringList {u"emission:reported"_s});

    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())),
             u"Cancelar Cupom|gap 5|Imprimir Cupom Fiscal"_s);

    // Cancellation: 14 UTF-16 code units are refused, 15 accepted (the accent counts one).
    m_nav->calls.clear();
    const SalePtr shown = c.selectedSale;
    c.cancelNfeDialog(shown);
    QVERIFY(m_nav->cancelDialogOpen());
    auto refused = test::run(c.confirmCancellation(shown, u"Troca de cartã"_s));
    QVERIFY(refused.ok());
    QCOMPARE(*refused.value, false);
    QVERIFY(c.cancelReasonError);
    QVERIFY(m_nav->cancelDialogOpen());
    QVERIFY(!shown->canceledAt);

    auto accepted = test::run(c.confirmCancellation(shown, u"Troca de cartão"_s));
    QVERIFY(accepted.ok());
    QCOMPARE(*accepted.value, true);
    QVERIFY(!c.cancelReasonError);
    QVERIFY(!m_nav->cancelDialogOpen());
    QCOMPARE(m_nav->notices(), QStringList({u"Cupom cancelado."_s}));
    QCOMPARE(shown->reason, u"Troca de cartão"_s);
    QVERIFY(shown->canceledAt);
    QVERIFY(shown->cancelXml && shown->cancelXml->startsWith(u"<?xml"_s));
    QVERIFY(shown->cancelXml->contains(kIssuerName));

    const QString cancelName = archivedName(id, *sale.accessKey, true);
    QTRY_VERIFY(test::SatShop::isArchived(cancelName));
    const QByteArray cancelled = test::SatShop::archived(cancelName);
    QVERIFY(cancelled.contains("<CFeCanc>"));
    QVERIFY(cancelled.contains(kIssuerName.toUtf8()));
    QVERIFY(cancelled.contains(QByteArray(QByteArray("CFe") + sale.accessKey->toLatin1())));

    // The report goes on its own; the simulator records it.
    QTRY_COMPARE(m_backoffice->server().cancellations().size(), m_cancellationsBefore + 1);
    const sim::Json cancelBody = m_backoffice->server().cancellations().last().body;
    QCOMPARE(QString::fromStdString(cancelBody["reason"].get<std::string>()), u"Troca de cartão"_s);
    QCOMPARE(QString::fromStdString(cancelBody["cancel_xml"].get<std::string>()),
             *shown->cancelXml);
    QTRY_COMPARE(journal(id), QStringList({u"emission:reported"_s, u"cancellation:reported"_s}));

    // A cancelled sale offers only the printing of its receipt, marked as cancelled.
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())), u"Imprimir Cupom Cancelado"_s);

    // Opening the dialog again starts without the error shown.
    c.cancelReasonError = true;
    c.cancelNfeDialog(shown);
    QVERIFY(!c.cancelReasonError);
    m_nav->closeCancelDialog();

    const QByteArray output = diagnostics.finish() + messages.finish();
    QVERIFY(output.contains("XML Sat"));
    QVERIFY2(!output.contains("12345678"), "the activation code reached the diagnostics");
    const QByteArray token = m_backoffice->server().tokenFor(QString::fromLatin1(sim::DemoEmail));
    QVERIFY(!token.isEmpty());
    QVERIFY2(!output.contains(token), "the token reached the diagnostics");
}

void TestFiscalFlow::deviceAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("disconnected") << u"disconnected"_s
                                  << QStringList {u"SAT não está conectado."_s};
    // Only the exact text is the disconnected device; this is a refusal like any other.
    QTest::newRow("disconnected with a trailing blank")
            << u"error:06098:SAT Desconectado :SAT em processamento. Tente novamente."_s
            << QStringList {u"SAT: 06098 - SAT em processamento. Tente novamente."_s};
    QTest::newRow("busy") << u"busy"_s
                          << QStringList {u"SAT: 06098 - SAT em processamento. Tente novamente."_s};
    QTest::newRow("refusal in six fields")
            << u"error:06010:1999:Erro de validação do conteúdo"_s
            << QStringList {u"SAT: 06010 (1999) - Erro de validação do conteúdo"_s};
    QTest::newRow("refusal in five fields")
            << u"error5:06001"_s << QStringList {u"SAT: 06001 - Código de ativação inválido"_s};
}

// The device refused: nothing exists, the sale is offered again, and a device that is back
// emits it.
void TestFiscalFlow::deviceAnswers()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, notices);
    QVERIFY(m_shop->configure(fault));
    const qint64 id = putSale();
    emitSale(id);

    QCOMPARE(m_nav->notices(), notices);
    SalesController &c = *m_controller;
    QVERIFY(!c.emitting);
    QVERIFY(!c.selectedSale->accessKey);
    QVERIFY(newEmissions() == 0);
    QCOMPARE(journal(id), QStringList {u"emission:refused"_s});
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())), u"Emitir Cupom"_s);
    QVERIFY(m_shop->configure(u"none"_s));
    m_nav->calls.clear();
    QVERIFY(test::run(c.emitNfe(c.detailsRefresh())).ok());
    QCOMPARE(m_nav->notices().value(0), u"Cupom Fiscal Emitido com sucesso"_s);
    QVERIFY(c.selectedSale->accessKey);
    QCOMPARE(journal(id), QStringList({u"emission:refused"_s, u"emission:reported"_s}));
}

void TestFiscalFlow::unusableAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("recovered");
    // The device authorised the CF-e, but the answer that reached the program cannot be used as
    // it is: the device is asked for the session's answer again at once.
    QTest::newRow("thirteen fields") << u"thirteen"_s << true;
    QTest::newRow("document of 100 characters") << u"shortbase64:100"_s << true;
    QTest::newRow("document of 101 characters") << u"shortbase64:101"_s << true;
    QTest::newRow("unreadable Base64") << u"badbase64"_s << true;
    // ... and when even that answer is garbage, the CF-e waits for a person.
    QTest::newRow("garbage") << u"garbage"_s << false;
}

// Whatever the answer looks like, a CF-e the device authorised is never offered for emission
// again: it ends reported, or unresolved and shown as such.
void TestFiscalFlow::unusableAnswers()
{
    QFETCH(QString, fault);
    QFETCH(bool, recovered);
    QVERIFY(m_shop->configure(fault));
    const qint64 id = putSale();
    emitSale(id);
    SalesController &c = *m_controller;
    QVERIFY(!c.emitting);
    if (recovered) {
        QCOMPARE(m_nav->notices(),
                 QStringList({u"Cupom Fiscal Emitido com sucesso"_s,
                              u"Cupom Fiscal Sincronizado com sucesso"_s}));
        QCOMPARE(journal(id), QStringList {u"emission:reported"_s});
        QCOMPARE(newEmissions(), 1);
        const QString key = c.selectedSale->accessKey.value_or(QString());
        QVERIFY(isAccessKey(key));
        QCOMPARE(test::SatShop::archived(archivedName(id, key)),
                 m_shop->deviceDocument(u"CFe"_s + key));
        QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())),
                 u"Cancelar Cupom|gap 5|Imprimir Cupom Fiscal"_s);
        return;
    }
    QCOMPARE(journal(id), QStringList {u"emission:unresolved"_s});
    QCOMPARE(newEmissions(), 0);
    QCOMPARE(m_nav->notices().size(), 1);
    QVERIFY2(m_nav->notices().first().contains(u"Chame o suporte"_s),
             qPrintable(m_nav->notices().first()));
    const QString buttons = describe(c.saleDetailsButtons(c.detailsRefresh()));
    QVERIFY2(buttons.startsWith(u"note: A resposta do SAT para o cupom desta venda"_s),
             qPrintable(buttons));
    // Asked again, the device still cannot help, and nothing is sent twice.
    m_nav->calls.clear();
    QVERIFY(test::run(c.emitNfe(c.detailsRefresh())).ok());
    QCOMPARE(journal(id), QStringList {u"emission:unresolved"_s});
    // A device that answers properly again resolves it on the next walk asked for by a person.
    QVERIFY(m_shop->configure(u"none"_s));
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    QCOMPARE(journal(id), QStringList {u"emission:reported"_s});
    QCOMPARE(newEmissions(), 1);
}

// No answer at all: the operation stays sent, the sale is not offered again, and the journal's
// walk asks the device, which never saw it, so the sale can go again.
void TestFiscalFlow::noAnswer()
{
    QVERIFY(m_shop->configure(u"null"_s));
    const qint64 id = putSale();
    emitSale(id);
    SalesController &c = *m_controller;
    QCOMPARE(m_nav->notices(),
             QStringList {u"Erro no SAT: o SAT não devolveu resposta. A operação está registrada "
                          u"e será recuperada automaticamente."_s});
    QCOMPARE(journal(id), QStringList {u"emission:sent"_s});
    QVERIFY(describe(c.saleDetailsButtons(c.detailsRefresh())).startsWith(u"note: "_s));

    QVERIFY(m_shop->configure(u"none"_s));
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    QCOMPARE(journal(id), QStringList {u"emission:refused"_s});
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())), u"Emitir Cupom"_s);
}

// An authorising answer cut before chaveConsulta: the document names its own key, so the CF-e
// is reported and can be printed and cancelled like any other.
void TestFiscalFlow::answerWithoutAccessKey()
{
    QVERIFY(m_shop->configure(u"nokey"_s));
    const qint64 id = putSale();
    emitSale(id);
    QCOMPARE(m_nav->notices(),
             QStringList({u"Cupom Fiscal Emitido com sucesso"_s,
                          u"Cupom Fiscal Sincronizado com sucesso"_s}));
    SalesController &c = *m_controller;
    const QString key = c.selectedSale->accessKey.value_or(QString());
    QVERIFY2(isAccessKey(key), qPrintable(key));
    QVERIFY(!m_shop->deviceDocument(u"CFe"_s + key).isEmpty());
    QCOMPARE(newEmissions(), 1);
    QCOMPARE(QString::fromStdString(m_backoffice->server()
                                            .emissions()
                                            .last()
                                            .body["access_key"]
                                            .get<std::string>()),
             key);
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())),
             u"Cancelar Cupom|gap 5|Imprimir Cupom Fiscal"_s);
}

void TestFiscalFlow::unitNotEnabled_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("fiscal"); // -1 absent, 0 false, 1 true
    QTest::addColumn<QString>("notice");
    const QString notEnabled = u"Erro. Esta unidade não está habilitada para uso de sat."_s;
    QTest::newRow("MG") << u"MG"_s << 1 << notEnabled;
    QTest::newRow("sp in lower case") << u"sp"_s << 1 << notEnabled;
    QTest::newRow("no state") << QString() << 1 << notEnabled;
    QTest::newRow("SP not fiscal") << u"SP"_s << 0 << notEnabled;
    QTest::newRow("SP without the fiscal flag")
            << u"SP"_s << -1
            << u"Erro. O cadastro desta unidade não informa se ela emite cupom fiscal."_s;
}

void TestFiscalFlow::unitNotEnabled()
{
    QFETCH(QString, state);
    QFETCH(int, fiscal);
    QFETCH(QString, notice);
    storeUnit([&](Unit &unit) {
        unit.stateName = state.isNull() ? std::nullopt : std::optional<QString>(state);
        unit.fiscal = fiscal < 0 ? std::nullopt : std::optional<bool>(fiscal == 1);
    });
    emitSale(putSale());
    QCOMPARE(m_nav->notices(), QStringList {notice});
    QVERIFY(!m_controller->emitting);
    QVERIFY(m_backoffice->server().requests(sim::Endpoint::Sale).isEmpty());
}

void TestFiscalFlow::refusedBeforeSending_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("notice");
    QTest::newRow("no payment")
            << 0 << u"Erro. A venda não tem pagamento; o cupom fiscal não pode ser emitido."_s;
    QTest::newRow("product not in the catalogue")
            << 1
            << u"Erro. O produto \"Esmalte Cintilância Pêssego\" (item 999999) da linha 1 não está no catálogo de produtos."_s;
    QTest::newRow("services only")
            << 2 << u"Erro. A venda não tem produtos; não há cupom fiscal a emitir."_s;
    QTest::newRow("sale gone from the back office")
            << 3 << u"Erro. Não foi possível buscar a venda no servidor; tente novamente."_s;
}

void TestFiscalFlow::refusedBeforeSending()
{
    QFETCH(int, kind);
    QFETCH(QString, notice);
    qint64 id = putSale([kind](sim::Json &sale) {
        if (kind == 0)
            sale["sale_payments"] = sim::Json::array();
        else if (kind == 1)
            sale["sale_items"][0]["item_id"] = 999999;
        else if (kind == 2)
            sale["sale_items"][0]["item_type"] = "Service";
    });
    if (kind == 3)
        id = 123456789;
    emitSale(id);
    QCOMPARE(m_nav->notices(), QStringList {notice});
    QVERIFY(!m_controller->emitting);
    QVERIFY(!test::SatShop::isArchived(u"sale_"_s + QString::number(id) + u"_cfe.xml"_s));
    QVERIFY(newEmissions() == 0);
}

void TestFiscalFlow::missingLibrary()
{
    QTemporaryDir elsewhere;
    AppFolders::setProgram(elsewhere.path());
    emitSale(putSale());
    AppFolders::setProgram(m_shop->path());
    QCOMPARE(m_nav->notices(),
             QStringList {u"Erro no SAT: O arquivo "_s
                          + QDir::toNativeSeparators(elsewhere.path() + u"/dlls/"_s
                                                     + test::satLibraryFile())
                          + u" não foi encontrado."_s});
    QVERIFY(!m_controller->emitting);
}

void TestFiscalFlow::unsyncedEmissionIsNotOfferedAgain_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("refused") << Fault::messages(500, sim::Json::array({"Erro interno"}));
    QTest::newRow("no result") << Fault::json(200, sim::Json::object());
    QTest::newRow("dropped") << Fault::dropConnection();
}

void TestFiscalFlow::unsyncedEmissionIsNotOfferedAgain()
{
    QFETCH(Fault, fault);
    QVERIFY(m_backoffice->server().setFault(sim::Endpoint::Cfe, fault));
    const qint64 id = putSale();
    emitSale(id);
    QCOMPARE(m_nav->notices(),
             QStringList({u"Cupom Fiscal Emitido com sucesso"_s,
                          u"Cupom emitido, mas não sincronizado; nova tentativa automática."_s}));
    SalesController &c = *m_controller;
    QVERIFY(!c.emitting);
    const QString key = c.selectedSale->accessKey.value_or(QString());
    QVERIFY(isAccessKey(key));
    QVERIFY(test::SatShop::isArchived(archivedName(id, key)));
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())),
             u"Cancelar Cupom|gap 5|Imprimir Cupom Fiscal"_s);
    QCOMPARE(journal(id), QStringList {u"emission:authorised"_s});

    // Opened again, the sale (which the back office still has without its CF-e) shows as
    // emitted, and an emission started anyway is refused.
    m_backoffice->server().clearFaults();
    c.saleDetails(id);
    QTRY_VERIFY(m_nav->saleDetailsOpen());
    QCOMPARE(c.selectedSale->accessKey, key);
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())),
             u"Cancelar Cupom|gap 5|Imprimir Cupom Fiscal"_s);
    m_nav->calls.clear();
    QVERIFY(test::run(c.emitNfe(c.detailsRefresh())).ok());
    QCOMPARE(m_nav->notices(),
             QStringList {u"Erro. O cupom desta venda já foi emitido e aguarda sincronização com "
                          u"o servidor."_s});
    m_nav->closeSaleDetails();

    // The next report the back office takes brings the kept one along. When the dropped answer
    // hid a report the back office did take, it refuses the second copy, and that ends it too.
    QVERIFY(m_shop->newDevice() && m_shop->configure(u"none"_s));
    const qint64 next = putSale();
    emitSale(next);
    QTRY_COMPARE(journal(id), QStringList {u"emission:reported"_s});
    QCOMPARE(newEmissions(), 2);
    const auto reports = m_backoffice->server().emissions();
    const auto first = std::find_if(reports.cbegin(), reports.cend(),
                                    [id](const sim::Report &r) { return r.saleId == id; });
    QVERIFY(first != reports.cend());
    QCOMPARE(QString::fromStdString(first->body["access_key"].get<std::string>()), key);
    QCOMPARE(m_backoffice->server().sale(id)["access_key"].get<std::string>(), key.toStdString());
}

void TestFiscalFlow::keptReportsGoAfterSignIn()
{
    // A cancellation the back office refuses is kept too, and goes with the next sign-in.
    const qint64 id = putSale();
    emitSale(id);
    SalesController &c = *m_controller;
    const SalePtr sale = c.selectedSale;
    QVERIFY(m_backoffice->server().setFault(sim::Endpoint::Cancel,
                                            Fault::messages(503, sim::Json("manutenção"))));
    c.cancelNfeDialog(sale);
    QVERIFY(test::run(c.confirmCancellation(sale, u"Cliente desistiu da compra"_s)).ok());
    QVERIFY(!m_nav->cancelDialogOpen());
    QTRY_COMPARE(journal(id), QStringList({u"emission:reported"_s, u"cancellation:authorised"_s}));
    QCOMPARE(m_backoffice->server().cancellations().size(), m_cancellationsBefore);

    m_backoffice->server().clearFaults();
    LoginController login(*m_nav);
    login.emailController.setText(QString::fromLatin1(sim::DemoEmail));
    login.passwordController.setText(QString::fromLatin1(sim::DemoPassword));
    QVERIFY(test::run(login.submit()).ok());
    QTRY_COMPARE(journal(id), QStringList({u"emission:reported"_s, u"cancellation:reported"_s}));
    QCOMPARE(m_backoffice->server().cancellations().size(), m_cancellationsBefore + 1);
    const sim::Json body = m_backoffice->server().cancellations().last().body;
    QCOMPARE(QString::fromStdString(body["reason"].get<std::string>()),
             u"Cliente desistiu da compra"_s);
    QCOMPARE(QString::fromStdString(body["cancel_xml"].get<std::string>()), *sale->cancelXml);
}

void TestFiscalFlow::cancelReasonLength_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("14 letters") << u"Troca de carta"_s << false;
    QTest::newRow("15 letters") << u"Troca de cartao"_s << true;
    QTest::newRow("14 blanks") << QString(14, u' ') << false;
    QTest::newRow("15 blanks, nothing trimmed") << QString(15, u' ') << true;
    QTest::newRow("three lines") << u"Troca\nde\ncartão"_s << true;
    // Seven letters outside the basic plane are fourteen UTF-16 code units.
    QTest::newRow("14 code units") << QString(u"😀😀😀😀😀😀😀"_s) << false;
    QTest::newRow("15 code units") << QString(u"😀😀😀😀😀😀😀a"_s) << true;
}

void TestFiscalFlow::cancelReasonLength()
{
    QFETCH(QString, reason);
    QFETCH(bool, accepted);
    // A sale without a CF-e: an accepted reason goes on and fails at the missing key.
    test::RecordingNavigation &nav = *m_nav;
    SalesController c(nav);
    auto sale = std::make_shared<Sale>();
    sale->id = 77;
    c.cancelNfeDialog(sale);
    const auto outcome = test::run(c.confirmCancellation(sale, reason));
    QVERIFY(outcome.ok());
    QCOMPARE(*outcome.value, false);
    QCOMPARE(c.cancelReasonError, !accepted);
    QVERIFY(nav.cancelDialogOpen());
    QCOMPARE(nav.notices(),
             accepted ? QStringList {u"Erro. A venda não tem chave de acesso do cupom."_s}
                      : QStringList {});
    // A cancellation that failed leaves the sale as it was.
    QVERIFY(!sale->reason);
    QVERIFY(!sale->canceledAt);
    nav.closeCancelDialog();
    QVERIFY(!c.cancelReasonError);
}

void TestFiscalFlow::failedCancellationKeepsTheDialog()
{
    const qint64 id = putSale();
    emitSale(id);
    SalesController &c = *m_controller;
    const SalePtr sale = c.selectedSale;
    QVERIFY(sale->accessKey);
    m_nav->calls.clear();

    QVERIFY(m_shop->configure(u"error:07007:1218"_s));
    c.cancelNfeDialog(sale);
    auto refused = test::run(c.confirmCancellation(sale, u"Cliente desistiu da compra"_s));
    QVERIFY(refused.ok());
    QCOMPARE(*refused.value, false);
    QCOMPARE(m_nav->notices(),
             QStringList {u"SAT: 07007 (1218) - Erro de validação do conteúdo"_s});
    QVERIFY(m_nav->cancelDialogOpen());
    QVERIFY(!c.cancelling);
    QVERIFY(!sale->canceledAt && !sale->reason);
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())),
             u"Cancelar Cupom|gap 5|Imprimir Cupom Fiscal"_s);
    QVERIFY(!test::SatShop::isArchived(archivedName(id, *sale->accessKey, true)));

    // The same dialog tries again once the device accepts.
    QVERIFY(m_shop->configure(u"none"_s));
    auto accepted = test::run(c.confirmCancellation(sale, u"Cliente desistiu da compra"_s));
    QVERIFY(accepted.ok());
    QCOMPARE(*accepted.value, true);
    QVERIFY(!m_nav->cancelDialogOpen());
    QVERIFY(test::SatShop::isArchived(archivedName(id, *sale->accessKey, true)));
}

void TestFiscalFlow::slowDeviceKeepsTheLoopRunning()
{
    QVERIFY(m_shop->configure(u"slow:1500"_s));
    const qint64 id = putSale();
    m_controller = std::make_unique<SalesController>(*m_nav);
    SalesController &c = *m_controller;
    c.selectedSale = shownSale(id);

    // While the device thinks, the event loop turns (the window would paint and the spinner
    // turn), and a second emission is refused rather than queued behind the first.
    int ticks = 0;
    bool spinnerSeen = false;
    QTimer timer;
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [&] {
        if (++ticks == 10) {
            spinnerSeen = describe(c.saleDetailsButtons(c.detailsRefresh())) == u"spinner"_s;
            c.emitNfe(c.detailsRefresh());
        }
    });
    timer.start();
    QVERIFY(test::run(c.emitNfe(c.detailsRefresh())).ok());
    timer.stop();
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    QVERIFY(spinnerSeen);
    QCOMPARE(m_nav->notices(),
             QStringList({u"Aguarde: já há um cupom sendo emitido."_s,
                          u"Cupom Fiscal Emitido com sucesso"_s,
                          u"Cupom Fiscal Sincronizado com sucesso"_s}));
    QCOMPARE(newEmissions(), 1);
}

// A device that does not answer: the clerk is told that the operation is registered, the sale
// is not offered again meanwhile, and the call that finally returns ends like any other.
void TestFiscalFlow::hungDeviceIsToldAndRecorded()
{
    QVERIFY(m_shop->configure(u"hang:2500"_s));
    SalesController::setSlowDeviceNotice(300);
    const auto restore = qScopeGuard([] { SalesController::setSlowDeviceNotice(30000); });
    const qint64 id = putSale();
    m_controller = std::make_unique<SalesController>(*m_nav);
    SalesController &c = *m_controller;
    c.selectedSale = shownSale(id);
    auto task = c.emitNfe(c.detailsRefresh());
    QTRY_VERIFY(!m_nav->notices().isEmpty());
    QVERIFY2(m_nav->notices().first().startsWith(u"O SAT está demorando para responder."_s),
             qPrintable(m_nav->notices().first()));
    QCOMPARE(journal(id), QStringList {u"emission:sent"_s});
    QVERIFY(FiscalJournal::blocksEmission(id));
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())), u"spinner"_s);
    QVERIFY(test::run(std::move(task)).ok());
    QCOMPARE(journal(id), QStringList {u"emission:reported"_s});
    QCOMPARE(newEmissions(), 1);
}

void TestFiscalFlow::authorisedCfeOutlivesItsScreen()
{
    // The screen goes (sign-out) while the device works: the CF-e it authorises is still
    // archived and reported.
    QVERIFY(m_shop->configure(u"slow:800"_s));
    const qint64 id = putSale();
    m_controller = std::make_unique<SalesController>(*m_nav);
    m_controller->selectedSale = shownSale(id);
    m_backoffice->server().clearRequests();
    auto task = m_controller->emitNfe(m_controller->detailsRefresh());
    QTRY_VERIFY(m_controller->emitting);
    // Once the sale has been fetched, the document is built and handed to the device within a
    // few milliseconds; the device then takes 800 ms.
    QTRY_VERIFY(!m_backoffice->server().requests(sim::Endpoint::Sale).isEmpty());
    QTest::qWait(300);
    m_controller.reset();
    QTRY_COMPARE_WITH_TIMEOUT(newEmissions(), 1, 15000);
    QCOMPARE(m_backoffice->server().emissions().last().saleId, id);
    QTRY_COMPARE(journal(id), QStringList {u"emission:reported"_s});
    const QString key = QString::fromStdString(
            m_backoffice->server().emissions().last().body["access_key"].get<std::string>());
    QVERIFY(test::SatShop::isArchived(archivedName(id, key)));
    QVERIFY(test::run(std::move(task)).ok());
}

// The device authorised the CF-e and its answer is written; the write after it fails (a full
// disk): the clerk is not told that nothing went to the device, and the walk ends the job.
void TestFiscalFlow::journalWriteFailureAfterTheAnswerIsNotNothingSent()
{
    const qint64 id = putSale();
    {
        const test::DiskFullAt full(m_backoffice->store(), "emissao:resposta-gravada");
        emitSale(id);
    }
    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(!notices.front().contains(u"nada foi enviado"_s)
                     && notices.front().contains(u"foi enviado ao SAT"_s),
             qPrintable(notices.front()));
    QCOMPARE(journal(id), QStringList {u"emission:answered"_s});
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    QCOMPARE(journal(id), QStringList {u"emission:reported"_s});
    QCOMPARE(newEmissions(), 1);
}

// The same for a cancellation: the device cancelled, the write after its answer failed.
void TestFiscalFlow::journalWriteFailureAfterTheCancellationIsNotNothingSent()
{
    const qint64 id = putSale();
    emitSale(id);
    SalesController &c = *m_controller;
    const SalePtr sale = c.selectedSale;
    QVERIFY(sale && sale->accessKey);
    m_nav->calls.clear();
    c.cancelNfeDialog(sale);
    {
        const test::DiskFullAt full(m_backoffice->store(), "cancelamento:resposta-gravada");
        QVERIFY(test::run(c.confirmCancellation(sale, u"Cliente desistiu da compra"_s)).ok());
    }
    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(!notices.front().contains(u"nada foi enviado"_s)
                     && notices.front().contains(u"foi enviado ao SAT"_s),
             qPrintable(notices.front()));
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    QCOMPARE(journal(id), QStringList({u"emission:reported"_s, u"cancellation:reported"_s}));
    QCOMPARE(m_backoffice->server().cancellations().size(), m_cancellationsBefore + 1);
}

void TestFiscalFlow::journalWriteFailureSendsNothing()
{
    const qint64 id = putSale();
    const QByteArray before = m_shop->stateFile();
    m_backoffice->store().failJournalWritesForTest(true);
    emitSale(id);
    m_backoffice->store().failJournalWritesForTest(false);
    QCOMPARE(m_nav->notices(),
             QStringList {u"Erro. Não foi possível registrar a operação fiscal no disco; nada foi "
                          u"enviado ao SAT. Verifique o espaço em disco e tente novamente."_s});
    QCOMPARE(m_shop->stateFile(), before);
    QVERIFY(journal(id).isEmpty());
    QCOMPARE(describe(m_controller->saleDetailsButtons(m_controller->detailsRefresh())),
             u"Emitir Cupom"_s);
}

// A refusal on the merits is kept, shown in red for a person, and never sent again by itself.
void TestFiscalFlow::reportRefusedStaysInTheJournal()
{
    QVERIFY(m_backoffice->server().setFault(
            sim::Endpoint::Cfe, Fault::messages(422, sim::Json::array({"Venda já emitida"}))));
    const qint64 id = putSale();
    emitSale(id);
    QCOMPARE(journal(id), QStringList {u"emission:report-refused"_s});
    const auto op = FiscalJournal::ofSale(id).front();
    QVERIFY(op.needsPerson());
    QVERIFY2(op.lastError.contains(op.accessKey), qPrintable(op.lastError));
    QVERIFY(test::SatShop::isArchived(archivedName(id, op.accessKey)));
    QCOMPARE(m_nav->notices().value(1), op.lastError);
    m_backoffice->server().clearFaults();
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    QCOMPARE(journal(id), QStringList {u"emission:report-refused"_s});
    QCOMPARE(newEmissions(), 0);
}

void TestFiscalFlow::otherUnitHasNoFiscalActions()
{
    const qint64 id = putSale();
    m_controller = std::make_unique<SalesController>(*m_nav);
    SalesController &c = *m_controller;
    c.selectedSale = shownSale(id);
    // The clerk picked another unit in the filter after the sale was on screen.
    c.setUnitId(424242);
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())),
             u"note: Venda de outra unidade: o cupom só pode ser emitido na unidade conectada."_s);
    QVERIFY(test::run(c.emitNfe(c.detailsRefresh())).ok());
    QCOMPARE(m_nav->notices(),
             QStringList {u"Erro. Esta venda é de outra unidade; o cupom só pode ser emitido na "
                          u"unidade conectada."_s});
    QVERIFY(journal(id).isEmpty());
    // An emitted sale seen from another unit can be printed, not cancelled.
    c.selectedSale->accessKey = u"35240308238299000129599000040190000010000016"_s;
    c.selectedSale->emissionAt = DateTime::nowLocal();
    QCOMPARE(describe(c.saleDetailsButtons(c.detailsRefresh())), u"Imprimir Cupom Fiscal"_s);
}

// Reports kept by an earlier version wait in the store: they become journal entries and go.
void TestFiscalFlow::legacyReportsAreFolded()
{
    const qint64 id = putSale();
    emitSale(id);
    const QString key = m_controller->selectedSale->accessKey.value_or(QString());
    QVERIFY(isAccessKey(key));
    const QString document = *m_controller->selectedSale->authorizationXml;
    // The same CF-e as an older version kept it after its report failed; the back office does
    // not know it yet.
    const qint64 legacy = putSale();
    sim::Json kept {{"kind", "cfe"},
                    {"id", legacy},
                    {"authorization_xml", document.toStdString()},
                    {"access_key", key.toStdString()},
                    {"invoice_number", "000001"},
                    {"invoice_serie", "001"},
                    {"emission_at", "2026-12-16T10:00:00.000"},
                    {"unit_id", m_backoffice->unitId()}};
    auto items = std::make_shared<StoreList>();
    items->push_back(StoreValue::text(QString::fromStdString(kept.dump())));
    m_backoffice->store().put(QString(FiscalJournal::legacyReportsKey),
                              StoreValue::list(std::move(items)));
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    QCOMPARE(journal(legacy), QStringList {u"emission:reported"_s});
    QCOMPARE(QString::fromStdString(
                     m_backoffice->server().sale(legacy)["access_key"].get<std::string>()),
             key);
    QVERIFY(m_backoffice->store().get(QString(FiscalJournal::legacyReportsKey)).asList()->empty());
}

// A finished operation keeps its record for good and its documents for a week; an open one
// keeps everything, however old.
void TestFiscalFlow::finishedOperationsLoseTheirDocumentsAfterAWeek()
{
    const QDateTime old
            = QDateTime::currentDateTimeUtc().addDays(-FiscalJournal::compactAfterDays - 1);
    QStringList ids;
    for (const auto state :
         {FiscalOperation::State::Reported, FiscalOperation::State::Unresolved}) {
        FiscalOperation op = FiscalJournal::start(FiscalOperation::Kind::Emission,
                                                  1000 + int(state), m_backoffice->unitId());
        op.state = state;
        op.document = u"<CFe/>"_s;
        op.rawAnswer = "1|06000|0000|...";
        op.authorisedDocument = "<CFe>autorizado</CFe>";
        op.accessKey = u"35240308238299000129599000040190000010000016"_s;
        op.updatedAt = old;
        m_backoffice->store().writeJournal(op.id, op.toBytes());
        ids << op.id;
    }
    QVERIFY(test::run(FiscalJournal::compact()).ok());
    const FiscalOperation reported = *FiscalJournal::find(ids[0]);
    QVERIFY(reported.document.isEmpty() && reported.rawAnswer.isEmpty()
            && reported.authorisedDocument.isEmpty());
    QCOMPARE(reported.accessKey, u"35240308238299000129599000040190000010000016"_s);
    QCOMPARE(reported.state, FiscalOperation::State::Reported);
    const FiscalOperation open = *FiscalJournal::find(ids[1]);
    QCOMPARE(open.authorisedDocument, QByteArray("<CFe>autorizado</CFe>"));
    QCOMPARE(open.rawAnswer, QByteArray("1|06000|0000|..."));
}

// Finished operations leave the journal months later; whatever is still under way, or still
// needed by the NFC-e numbering, stays, and the next number never goes down.
void TestFiscalFlow::finishedOperationsLeaveTheJournalAfterMonths()
{
    using State = FiscalOperation::State;
    using Fate = FiscalOperation::NumberFate;
    using Kind = FiscalOperation::Kind;
    // Series of their own: nothing else in this store numbers notes in them.
    constexpr int serie = 77;
    constexpr int otherSerie = 78;
    const int old = FiscalJournal::pruneAfterDays + 1;
    struct Row
    {
        const char *name;
        Kind kind;
        bool nfce;
        State state;
        Fate fate;
        int ageDays;
        qint64 sale;
        int serie;
        qint64 number;
        bool kept;
    };
    const Row rows[] = {
            {"CF-e reported, old", Kind::Emission, false, State::Reported, Fate::InUse, old, 1, 0,
             0, false},
            {"CF-e refused, old", Kind::Emission, false, State::Refused, Fate::InUse, old, 2, 0, 0,
             false},
            {"CF-e reported, recent", Kind::Emission, false, State::Reported, Fate::InUse,
             FiscalJournal::pruneAfterDays - 1, 3, 0, 0, true},
            {"CF-e unresolved, a year old", Kind::Emission, false, State::Unresolved, Fate::InUse,
             400, 4, 0, 0, true},
            {"CF-e report refused, a year old", Kind::Emission, false, State::ReportRefused,
             Fate::InUse, 400, 5, 0, 0, true},
            {"NFC-e reported, old, the highest number", Kind::Emission, true, State::Reported,
             Fate::InUse, old, 6, serie, 500, false},
            {"NFC-e substituted, old", Kind::Emission, true, State::Substituted, Fate::InUse, old,
             7, serie, 498, false},
            {"NFC-e refused, number to void, old", Kind::Emission, true, State::Refused,
             Fate::ToVoid, old, 8, serie, 499, true},
            {"NFC-e refused, a gap, old", Kind::Emission, true, State::Refused, Fate::Gap, old, 15,
             serie, 493, false},
            {"NFC-e refused, number voided, old", Kind::Emission, true, State::Refused,
             Fate::Voided, old, 9, serie, 497, false},
            {"NFC-e refused, free number nobody took, old", Kind::Emission, true, State::Refused,
             Fate::Free, old, 10, otherSerie, 40, true},
            {"NFC-e refused, free number taken since, old", Kind::Emission, true, State::Refused,
             Fate::Free, old, 11, serie, 496, false},
            {"NFC-e reported under the freed number, old", Kind::Emission, true, State::Reported,
             Fate::InUse, old, 12, serie, 496, false},
            {"NFC-e offline, queued, old", Kind::Emission, true, State::Queued, Fate::InUse, old,
             13, serie, 494, true},
            {"NFC-e reported, old, its cancellation under way", Kind::Emission, true,
             State::Reported, Fate::InUse, old, 14, serie, 495, true},
            {"NFC-e cancellation under way", Kind::Cancellation, true, State::Sent, Fate::InUse,
             old, 14, 0, 0, true},
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList ids;
    for (const Row &row : rows) {
        FiscalOperation op
                = FiscalJournal::start(row.kind, 880000 + row.sale, m_backoffice->unitId());
        op.type = row.nfce ? FiscalOperation::Document::Nfce : FiscalOperation::Document::Sat;
        op.state = row.state;
        op.numberFate = row.fate;
        op.tpEmis = row.state == State::Queued ? 9 : 1;
        op.accessKey = u"35240308238299000129599000040190000010000016"_s;
        if (row.serie > 0) {
            op.invoiceSerie = QString::number(row.serie);
            op.invoiceNumber = QString::number(row.number);
        }
        op.createdAt = op.updatedAt = now.addDays(-row.ageDays);
        m_backoffice->store().writeJournal(op.id, op.toBytes());
        ids << op.id;
    }
    // An archived document of a pruned operation stays where it is.
    const QString archived = u"sale_880001_cfe_35240308238299000129599000040190000010000016.xml"_s;
    QVERIFY(IoService::write(archived, QByteArray("<CFe/>")));
    const qint64 next = FiscalJournal::nextNumber(serie);
    QCOMPARE(next, qint64(501));
    QCOMPARE(FiscalJournal::nextNumber(otherSerie), qint64(40));

    QVERIFY(test::run(FiscalJournal::compact()).ok());
    for (qsizetype i = 0; i < ids.size(); ++i)
        QVERIFY2(FiscalJournal::find(ids[i]).has_value() == rows[i].kept, rows[i].name);
    QCOMPARE(FiscalJournal::nextNumber(serie), next);
    QCOMPARE(FiscalJournal::nextNumber(otherSerie), qint64(40));
    QVERIFY(QFile::exists(IoService::_localPath() + u'/' + archived));

    // On disk, as a restart finds it.
    m_backoffice->reopenStore();
    for (qsizetype i = 0; i < ids.size(); ++i)
        QVERIFY2(FiscalJournal::find(ids[i]).has_value() == rows[i].kept, rows[i].name);
    QCOMPARE(FiscalJournal::nextNumber(serie), next);
    FiscalOperation reserved = FiscalJournal::start(Kind::Emission, 880099, 1);
    QVERIFY(test::run(FiscalJournal::reserveNumber(reserved, serie)).ok());
    QCOMPARE(reserved.number(), next);
    reserved.state = State::Reported;
    FiscalJournal::write(reserved);
    // Nothing open is left behind by the test.
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (std::optional<FiscalOperation> op = FiscalJournal::find(ids[i]); op && op->isOpen()) {
            op->state = State::Refused;
            FiscalJournal::write(*op);
        }
    }
}

// The store is lost while a CF-e's report waits: the new store finds the authorised document in
// the archive, lists it for a person to confirm, and reports it once confirmed.
void TestFiscalFlow::newStoreFindsArchivedDocuments()
{
    QVERIFY(m_backoffice->server().setFault(
            sim::Endpoint::Cfe, Fault::messages(500, sim::Json::array({"Erro interno"}))));
    const qint64 id = putSale();
    emitSale(id);
    const QString key = m_controller->selectedSale->accessKey.value_or(QString());
    QVERIFY(isAccessKey(key));
    QCOMPARE(journal(id), QStringList {u"emission:authorised"_s});
    m_backoffice->server().clearFaults();
    m_controller.reset();

    QVERIFY(m_backoffice->freshStore());
    QVERIFY(journal(id).isEmpty());
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    const auto found = FiscalJournal::ofSale(id);
    QCOMPARE(found.size(), size_t(1));
    QVERIFY(found.front().awaitingConfirmation);
    QCOMPARE(found.front().accessKey, key);
    QCOMPARE(found.front().authorisedDocument, m_shop->deviceDocument(u"CFe"_s + key));
    QCOMPARE(newEmissions(), 0); // nothing goes before a person confirms

    QVERIFY(test::run(FiscalJournal::confirmRecovered()).ok());
    QCOMPARE(journal(id), QStringList {u"emission:reported"_s});
    const auto reports = m_backoffice->server().emissions();
    QCOMPARE(std::count_if(reports.cbegin(), reports.cend(),
                           [id](const sim::Report &r) { return r.saleId == id; }),
             1);
    QCOMPARE(QString::fromStdString(
                     m_backoffice->server().sale(id)["access_key"].get<std::string>()),
             key);
    // The archive is looked through once; nothing in it is removed.
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    QCOMPARE(FiscalJournal::ofSale(id).size(), size_t(1));
    QVERIFY(test::SatShop::isArchived(archivedName(id, key)));
}

void TestFiscalFlow::paymentsFitTheDocument_data()
{
    // Payments as "code:amount" and what the device's document says: its payments, its total
    // and its change.
    QTest::addColumn<bool>("withService");
    QTest::addColumn<QStringList>("payments");
    QTest::addColumn<QStringList>("documentPayments");
    QTest::addColumn<QString>("change");

    QTest::newRow("products and a service by PIX")
            << true << QStringList {u"17:239.90"_s} << QStringList {u"17:54.90"_s} << u"0.00"_s;
    QTest::newRow("products and a service by card and PIX")
            << true << QStringList {u"03:200.00"_s, u"17:39.90"_s} << QStringList {u"03:54.90"_s}
            << u"0.00"_s;
    QTest::newRow("products and a service in cash, with change")
            << true << QStringList {u"01:250.00"_s} << QStringList {u"01:65.00"_s} << u"10.10"_s;
    QTest::newRow("products and a service by card and cash, with change")
            << true << QStringList {u"04:200.00"_s, u"1:50.00"_s}
            << QStringList {u"04:54.90"_s, u"01:10.10"_s} << u"10.10"_s;
    QTest::newRow("products in cash above the total")
            << false << QStringList {u"01:100.00"_s} << QStringList {u"01:100.00"_s} << u"45.10"_s;
    QTest::newRow("products by PIX, exact")
            << false << QStringList {u"17:54.90"_s} << QStringList {u"17:54.90"_s} << u"0.00"_s;
}

// Services stay out of a CF-e, and what they were paid with must not turn into change on a card
// or PIX: the device authorises the document and its receipt shows change only for cash.
void TestFiscalFlow::paymentsFitTheDocument()
{
    QFETCH(bool, withService);
    QFETCH(QStringList, payments);
    QFETCH(QStringList, documentPayments);
    QFETCH(QString, change);
    const qint64 id = putSale([&](sim::Json &sale) {
        const qint64 saleId = sale["id"].get<qint64>();
        // Two of a product at 27.45: 54.90 in the document.
        sale["sale_items"][0]["qty"] = "2.0";
        sale["sale_items"][0]["price"] = "27.45";
        double total = 54.90;
        if (withService) {
            sale["sale_items"].push_back({{"id", saleId * 10 + 1},
                                          {"item_id", 7001},
                                          {"item_type", "Service"},
                                          {"item_name", "Corte e escova"},
                                          {"qty", "1.0"},
                                          {"price", "185.00"},
                                          {"discount", "0.00"}});
            total += 185.00;
        }
        sale["total"] = QString::number(total, 'f', 2).toStdString();
        sale["sale_payments"] = sim::Json::array();
        for (const QString &p : payments) {
            const QStringList parts = p.split(u':');
            sale["sale_payments"].push_back(
                    {{"id", saleId * 10 + 2 + qint64(sale["sale_payments"].size())},
                     {"payment_method_id", 1},
                     {"payment_method_name", "Forma"},
                     {"sefaz_id", parts[0].toStdString()},
                     {"parcels", 1},
                     {"amount", parts[1].toStdString()}});
        }
    });
    emitSale(id);
    QCOMPARE(m_nav->notices().value(0), u"Cupom Fiscal Emitido com sucesso"_s);
    const SalePtr sale = m_controller->selectedSale;
    QVERIFY(sale && sale->accessKey);

    const QByteArray authorised = m_shop->deviceDocument(u"CFe"_s + *sale->accessKey);
    pugi::xml_document doc;
    QVERIFY(doc.load_buffer(authorised.constData(), size_t(authorised.size())));
    const pugi::xml_node inf = doc.child("CFe").child("infCFe");
    QCOMPARE(QString::fromUtf8(inf.child("total").child_value("vCFe")), u"54.90"_s);
    QStringList written;
    for (const pugi::xml_node mp : inf.child("pgto").children("MP"))
        written << QString::fromUtf8(mp.child_value("cMP")) + u':'
                        + QString::fromUtf8(mp.child_value("vMP"));
    QCOMPARE(written, documentPayments);
    QCOMPARE(QString::fromUtf8(inf.child("pgto").child_value("vTroco")), change);

    // The receipt prints change only when there is some.
    const std::optional<ReceiptDocument> receipt
            = PrinterController::parseXml(*sale->authorizationXml);
    QVERIFY(receipt);
    const QByteArray bytes = nfce::receiptBytes(sale->authorizationXml->toUtf8(), *receipt,
                                                QDateTime::currentDateTime());
    QCOMPARE(bytes.contains("TROCO"), change != u"0.00"_s);
}

QTEST_MAIN(TestFiscalFlow)
#include "test_fiscal_flow.moc"
