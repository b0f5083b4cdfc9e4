// The receipt print flow of the sales screen, from the details dialog's button to the printer:
// the signed-in app against the back-office simulator, the real private cupsd and the capture
// printer (scripts/test starts both; the cases that print skip, saying why, without them).

#include "controllers/printer_controller.h"
#include "controllers/sales_controller.h"
#include "services/custom_printer.h"
#include "services/nfce/danfe_nfce.h"
#include "services/receipt_reader.h"

#include "pages/sales_fixture.h"
#include "support/print_capture.h"
#include "support/recording_navigation.h"
#include "support/test_paths.h"

#include <QTest>

#include <functional>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

const QDate kToday(2024, 3, 7);
const DateTime kNow = DateTime::local(kToday, 14, 3, 7, 250000);
constexpr qint64 kSaleId = 701;

const QString kPrinted = u"notice Cupom Fiscal impresso com sucesso."_s;
const QString kUnreadable = u"notice Erro ao processar o XML do Cupom Fiscal."_s;

QString sample(const char *name)
{
    return QString::fromUtf8(
            test::readFile(test::sharedDir() + u"/reference/samples/"_s + QString::fromUtf8(name)));
}

/// The receipt the flow must send for `xml`, stamped with the controller's clock; marked as
/// cancelled at `cancelledAt` when that is given.
QByteArray expectedReceipt(const QString &xml, const QString &cancelledAt = {})
{
    std::optional<ReceiptDocument> document = ReceiptReader::parseXml(xml);
    if (!document)
        qFatal("the document does not read");
    document->cancelled = !cancelledAt.isNull();
    document->cancelledAt = cancelledAt;
    return nfce::receiptBytes(xml.toUtf8(), *document, kNow.toLocal().toQDateTime());
}

} // namespace

class TestPrintFlow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void printsTheStoredDocumentByteForByte_data();
    void printsTheStoredDocumentByteForByte();
    void twoPrintsGiveTwoIdenticalReceipts();
    void cancelledSalePrintsACancelledReceipt_data();
    void cancelledSalePrintsACancelledReceipt();
    void failuresAreTold_data();
    void failuresAreTold();

private:
    /// Serves a sale that holds `xml` (or none) as its authorised document, opens its details
    /// dialog and presses "Imprimir Cupom Fiscal" `presses` times, as the user would.
    bool pressPrint(const std::optional<QString> &xml, int presses = 1,
                    const std::function<void(sim::Json &)> &change = {},
                    const QString &button = u"Imprimir Cupom Fiscal"_s);
    /// Waits until `count` notices were shown.
    bool waitForNotices(int count);
    QStringList notices() const;

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::RecordingNavigation> m_nav;
    std::unique_ptr<SalesController> m_controller;
    std::optional<QCoro::Task<>> m_details;
};

void TestPrintFlow::init()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_nav = std::make_unique<test::RecordingNavigation>();
    m_controller = std::make_unique<SalesController>(*m_nav, nullptr, [] { return kNow; });
    QVERIFY(QTest::qWaitFor([&] { return !m_controller->loading; }, 15000));
}

void TestPrintFlow::cleanup()
{
    m_controller.reset();
    m_nav.reset(); // lets the details flow end
    m_details.reset();
    m_backoffice.reset();
    Settings::setCurrent(Settings::defaults());
}

bool TestPrintFlow::pressPrint(const std::optional<QString> &xml, int presses,
                               const std::function<void(sim::Json &)> &change,
                               const QString &button)
{
    sim::Json sale = test::saleJson(kSaleId, kToday, m_backoffice->unitId());
    // The print button is offered on the access key alone, with or without a stored document.
    sale["access_key"] = "35240361099008000141599000017900000190473823";
    sale["emission_at"] = "2024-03-07 10:01:00";
    sale["authorization_xml"] = xml ? sim::Json(xml->toStdString()) : sim::Json(nullptr);
    if (change)
        change(sale);
    m_backoffice->server().setSales(sim::Json::array({sale}));

    m_details.emplace(m_controller->saleDetails(kSaleId));
    if (!QTest::qWaitFor([&] { return m_nav->saleDetailsOpen(); }, 15000))
        return false;
    const auto controls = m_controller->saleDetailsButtons(m_controller->detailsRefresh());
    for (const SaleDetailsControl &control : controls) {
        if (control.label != button)
            continue;
        for (int i = 0; i < presses; ++i)
            control.onPressed();
        return true;
    }
    qWarning() << "no print button";
    return false;
}

QStringList TestPrintFlow::notices() const
{
    return m_nav->calls.filter(QRegularExpression(u"^notice "_s));
}

bool TestPrintFlow::waitForNotices(int count)
{
    return QTest::qWaitFor([&] { return notices().size() >= count; }, 60000);
}

void TestPrintFlow::printsTheStoredDocumentByteForByte_data()
{
    QTest::addColumn<QString>("xml");
    QTest::newRow("CF-e SAT, 31 items and 10 payments")
            << sample("cfe-0.06-autorizado-31itens-10pagamentos.xml");
    QTest::newRow("CF-e SAT 0.07") << sample("cfe-0.07-autorizado-dimep.xml");
    QTest::newRow("NFC-e 4.00") << sample("nfce-4.00-nfeProc-pr-qrcode-v2.xml");
}

void TestPrintFlow::printsTheStoredDocumentByteForByte()
{
    BALCOR_REQUIRE_PRINT_QUEUE();
    QFETCH(QString, xml);
    const QSet<QString> before = test::PrintCapture::jobs();

    QVERIFY(pressPrint(xml));
    QVERIFY(waitForNotices(1));

    // The dialog is gone before anything else happens, and the notice comes after the job.
    QCOMPARE(m_nav->calls, (QStringList {u"saleDetails 701"_s, u"closeSaleDetails"_s, kPrinted}));
    QString seen;
    QVERIFY2(test::PrintCapture::waitForJob(before, expectedReceipt(xml), &seen),
             qPrintable(u"the captured jobs are not the receipt: "_s + seen));
}

void TestPrintFlow::twoPrintsGiveTwoIdenticalReceipts()
{
    BALCOR_REQUIRE_PRINT_QUEUE();
    const QString xml = sample("cfe-0.06-autorizado-tanca.xml");
    const QSet<QString> before = test::PrintCapture::jobs();

    // The second press comes while the first job is still with the spooler: it waits its turn.
    QVERIFY(pressPrint(xml, 2));
    QVERIFY(waitForNotices(2));

    QCOMPARE(notices(), (QStringList {kPrinted, kPrinted}));
    QCOMPARE(test::PrintCapture::waitForJobs(before, expectedReceipt(xml), 2), 2);
}

void TestPrintFlow::cancelledSalePrintsACancelledReceipt_data()
{
    QTest::addColumn<QString>("xml");
    QTest::newRow("CF-e SAT") << sample("cfe-0.07-autorizado-dimep.xml");
    QTest::newRow("NFC-e") << sample("nfce-4.00-nfeProc-pr-qrcode-v2.xml");
}

// A cancelled document never prints as a valid one: the button says what it prints, and the
// receipt carries the cancellation under its title and at its end.
void TestPrintFlow::cancelledSalePrintsACancelledReceipt()
{
    BALCOR_REQUIRE_PRINT_QUEUE();
    QFETCH(QString, xml);
    const QSet<QString> before = test::PrintCapture::jobs();

    QVERIFY(pressPrint(
            xml, 1,
            [](sim::Json &sale) {
                sale["status"] = "CANCELED";
                sale["canceled_at"] = "2024-03-07 10:05:00";
            },
            u"Imprimir Cupom Cancelado"_s));
    QVERIFY(waitForNotices(1));
    QCOMPARE(notices(), QStringList {kPrinted});
    const QByteArray expected = expectedReceipt(xml, u"07/03/2024 10:05:00"_s);
    QCOMPARE(expected.count("CANCELADO"), 2);
    QCOMPARE(expected.count("Documento cancelado em 07/03/2024 10:05:00"), 2);
    QString seen;
    QVERIFY2(test::PrintCapture::waitForJob(before, expected, &seen),
             qPrintable(u"the captured jobs are not the cancelled receipt: "_s + seen));
}

void TestPrintFlow::failuresAreTold_data()
{
    QTest::addColumn<std::optional<QString>>("xml");
    QTest::addColumn<QString>("queue");
    QTest::addColumn<bool>("needsQueue");
    QTest::addColumn<QString>("notice");

    const QString queue = PrinterController::defaultQueue();
    QTest::newRow("no stored document")
            << std::optional<QString>() << queue << false << kUnreadable;
    QTest::newRow("a document of another kind")
            << std::optional<QString>(sample("cfecanc-0.06-autorizado-tanca.xml")) << queue << false
            << kUnreadable;
    QTest::newRow("not XML at all")
            << std::optional<QString>(u"<CFe><infCFe"_s) << queue << false << kUnreadable;
    // An NFC-e without infNFe reads, but has no totals to lay out: nothing reaches a queue, so
    // even one that does not exist is never asked for.
    QTest::newRow("a receipt that cannot be laid out")
            << std::optional<QString>(u"<NFe><infNFeSupl><qrCode>q</qrCode></infNFeSupl></NFe>"_s)
            << u"BALCOR_NO_SUCH_QUEUE"_s << false << u"notice Erro ao imprimir Cupom Fiscal: "_s;
    // 1030: the scheduler's "the printer or class does not exist".
    QTest::newRow("no such queue")
            << std::optional<QString>(sample("cfe-0.07-autorizado-dimep.xml"))
            << u"BALCOR_NO_SUCH_QUEUE"_s << true
            << u"notice Erro ao imprimir Cupom Fiscal: Exception: OpenPrint error, status: 0, "
               "error: 1030"_s;
}

void TestPrintFlow::failuresAreTold()
{
    QFETCH(std::optional<QString>, xml);
    QFETCH(QString, queue);
    QFETCH(bool, needsQueue);
    QFETCH(QString, notice);
    if (needsQueue)
        BALCOR_REQUIRE_PRINT_QUEUE();
    Settings settings = Settings::current();
    settings.receiptQueue = queue;
    Settings::setCurrent(settings);

    QVERIFY(pressPrint(xml));
    QVERIFY(waitForNotices(1));

    QCOMPARE(m_nav->calls.size(), 3);
    QCOMPARE(m_nav->calls.mid(0, 2), (QStringList {u"saleDetails 701"_s, u"closeSaleDetails"_s}));
    QVERIFY2(m_nav->calls[2].startsWith(notice), qPrintable(m_nav->calls[2]));
    if (notice.endsWith(u": "_s)) // the layout's own reason follows
        QVERIFY2(m_nav->calls[2].size() > notice.size()
                         && !m_nav->calls[2].contains(u"Exception"_s),
                 qPrintable(m_nav->calls[2]));
    else
        QCOMPARE(m_nav->calls[2], notice);
    // Printing changes nothing of the sale.
    QVERIFY(m_backoffice->server().requests(sim::Endpoint::Cfe).isEmpty());
    QVERIFY(m_backoffice->server().requests(sim::Endpoint::Cancel).isEmpty());
}

QTEST_GUILESS_MAIN(TestPrintFlow)
#include "test_print_flow.moc"
