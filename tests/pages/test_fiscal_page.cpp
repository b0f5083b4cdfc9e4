// The fiscal actions end to end in the real shell, offscreen: the login screen signs in to the
// back-office simulator, the details dialog of a product sale emits its CF-e on the SAT emulator
// (found through the library path rule), then cancels it through the cancellation dialog.

#include "app/balcor_emissor.h"
#include "app/localisation.h"
#include "app/screens.h"
#include "controllers/sales_controller.h"
#include "controllers/sefaz_stand_in.h"
#include "models/unit.h"
#include "pages/sales/sales_page.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "services/nfce/certificate_store.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/print_capture.h"
#include "support/sat_shop.h"
#include "widgets/cancel_dialog.h"
#include "widgets/sale_details_dialog.h"
#include "widgets/sales_data_table.h"
#include "widgets/solvanta_submit_button.h"
#include "widgets/solvanta_text_form_field.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

constexpr qint64 kSaleId = 700;

// Whether the notice on show is drawn where the clerk looks: on the topmost dialog (a window of
// its own over the main one), in its pixels.
bool noticeShowsOn(BalcorEmissor &shell, QWidget *dialog)
{
    QLabel *notice = shell.notice();
    if (!notice->isVisible() || notice->window() != dialog)
        return false;
    const QImage image = dialog->grab().toImage();
    const QPoint centre = notice->mapTo(dialog, QPoint(4, notice->height() / 2));
    return image.pixelColor(centre * image.devicePixelRatio()) == QColor(0x32, 0x32, 0x32);
}

// The status the sales list shows for a sale.
QString listedStatus(QWidget *page, qint64 saleId)
{
    for (QAbstractItemView *view : page->findChildren<QAbstractItemView *>()) {
        QAbstractItemModel *model = view->model();
        for (int row = 0; model && row < model->rowCount(); ++row) {
            if (model->index(row, 0).data(SaleDataSource::SaleIdRole).toLongLong() != saleId)
                continue;
            for (int column = 0; column < model->columnCount(); ++column) {
                const QString text = model->index(row, column).data().toString();
                if (text == u"Realizada"_s || text == u"Cancelada"_s)
                    return text;
            }
        }
    }
    return {};
}
constexpr qint64 kNfceSaleId = 701;

} // namespace

class TestFiscalPage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void emitsAndCancelsFromTheDetailsDialog();
    void showsAnEmittedNfce();
    void nfceTellsTheWaitAndTheContingency();

private:
    void openDetails(qint64 saleId = kSaleId);
    QPushButton *action(const char *name) const
    {
        SaleDetailsDialog *dialog = m_shell->saleDetailsDialog();
        return dialog ? dialog->findChild<QPushButton *>(QString::fromLatin1(name)) : nullptr;
    }

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::SatShop> m_shop;
    std::unique_ptr<BalcorEmissor> m_shell;
};

void TestFiscalPage::initTestCase()
{
    installPortuguese(*qApp);
    m_shop = std::make_unique<test::SatShop>(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(m_shop->ok());
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    m_shell = std::make_unique<BalcorEmissor>(&createScreen);
    m_shell->resize(1280, 800);
    m_shell->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_shell.get()));
}

void TestFiscalPage::cleanupTestCase()
{
    m_shell.reset();
    m_backoffice.reset();
    m_shop.reset();
}

void TestFiscalPage::openDetails(qint64 saleId)
{
    auto *page = qobject_cast<SalesPage *>(m_shell->currentScreen());
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(!page->controller().loading, 15000);
    QToolButton *magnifier = nullptr;
    QTRY_VERIFY([&] {
        const auto buttons = page->findChildren<QToolButton *>(u"saleDetailsButton"_s);
        for (QToolButton *b : buttons) {
            if (b->isVisible() && b->property("saleId").toLongLong() == saleId)
                magnifier = b;
        }
        return magnifier != nullptr;
    }());
    QTest::mouseClick(magnifier, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_shell->saleDetailsDialog(), 15000);
}

void TestFiscalPage::emitsAndCancelsFromTheDetailsDialog()
{
    // The sign-in below picks the demo user's unit: its only sale of the day is a product sale.
    sim::BackofficeServer &server = m_backoffice->server();
    sim::Json sale = test::saleJson(kSaleId, QDate::currentDate(), 1);
    sale["sale_items"][0]["item_name"] = "Esmalte Cintilância Pêssego";
    server.setSales(sim::Json::array({sale}));

    // Signed in as a user does, through the login screen.
    m_shell->replaceAll(Screen::Login);
    auto *screen = m_shell->currentScreen();
    QLineEdit *user = screen->findChild<SolvantaTextFormField *>(u"userField"_s)->lineEdit();
    user->clear();
    QTest::keyClicks(user, QString::fromLatin1(sim::DemoEmail));
    QTest::keyClicks(screen->findChild<SolvantaTextFormField *>(u"passwordField"_s)->lineEdit(),
                     QString::fromLatin1(sim::DemoPassword));
    QTest::mouseClick(screen->findChild<SolvantaSubmitButton *>(u"submitButton"_s), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<SalesPage *>(m_shell->currentScreen()), 20000);
    openDetails();

    // The device takes its time: the dialog shows the spinner meanwhile.
    QVERIFY(m_shop->configure(u"slow:700"_s));
    QPushButton *emit = action("emitCfeButton");
    QVERIFY(emit);
    QTest::mouseClick(emit, Qt::LeftButton);
    QTRY_VERIFY(m_shell->saleDetailsDialog()
                && m_shell->saleDetailsDialog()->findChild<QWidget *>(u"emittingSpinner"_s));
    QTRY_COMPARE_WITH_TIMEOUT(server.emissions().size(), 1, 20000);
    QVERIFY(m_shop->configure(u"none"_s));

    const sim::Json report = server.emissions().last().body;
    const QString accessKey = QString::fromStdString(report["access_key"].get<std::string>());
    QCOMPARE(accessKey.size(), 44);
    QCOMPARE(report["invoice_number"].get<std::string>(), std::string("000001"));
    QCOMPARE(report["invoice_serie"].get<std::string>(), std::string("001"));
    QVERIFY(!report["emission_at"].get<std::string>().empty());
    const QString authorised
            = QString::fromStdString(report["authorization_xml"].get<std::string>());
    QVERIFY(authorised.contains(u"Esmalte Cintilância Pêssego"_s));
    QCOMPARE(authorised.toUtf8(), m_shop->deviceDocument(u"CFe"_s + accessKey));

    // The receipt goes to the print flow, which closes the dialog; the sale opened again shows
    // its CF-e and the actions that fit it.
    // (The print may close it at any moment, also while this waits.)
    QTRY_VERIFY(!m_shell->saleDetailsDialog() || action("printCfeButton"));
    if (m_shell->saleDetailsDialog()) {
        QTest::mouseClick(m_shell->saleDetailsDialog()->findChild<QPushButton *>(u"closeButton"_s),
                          Qt::LeftButton);
        QTRY_VERIFY(!m_shell->saleDetailsDialog());
    }
    openDetails();
    QTRY_VERIFY(action("cancelCfeButton") && action("printCfeButton"));
    QVERIFY(!action("emitCfeButton"));
    auto *key = m_shell->saleDetailsDialog()->findChild<QLabel *>(u"accessKeyValue"_s);
    QVERIFY(key);
    QCOMPARE(key->text(), accessKey);

    // Cancellation: 14 characters are refused (the requirement line turns red and larger), 15
    // are accepted.
    QTest::mouseClick(action("cancelCfeButton"), Qt::LeftButton);
    QTRY_VERIFY(m_shell->cancelDialog());
    CancelDialog *dialog = m_shell->cancelDialog();
    auto *field = dialog->findChild<QPlainTextEdit *>(u"cancelReasonField"_s);
    auto *requirement = dialog->findChild<QLabel *>(u"cancelRequirement"_s);
    auto *confirm = dialog->findChild<QPushButton *>(u"confirmCancelButton"_s);
    QVERIFY(field && requirement && confirm);
    QCOMPARE(field->placeholderText(), u"Digite aqui sua razão..."_s);
    QCOMPARE(requirement->font().pixelSize(), 12);
    QTest::keyClicks(field, u"Troca de carta"_s);
    QTest::mouseClick(confirm, Qt::LeftButton);
    QTRY_COMPARE(requirement->font().pixelSize(), 15);
    QVERIFY(requirement->styleSheet().contains(QColor(Qt::red).name()));
    QVERIFY(m_shell->cancelDialog());
    QVERIFY(server.cancellations().isEmpty());

    QTest::keyClicks(field, u"o"_s);

    // The device refuses: its code and message show on the cancellation dialog itself, which
    // stays for another try.
    QVERIFY(m_shop->configure(u"error:07002"_s));
    QTest::mouseClick(confirm, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_shell->noticeText(), u"SAT: 07002 - Cupom inválido"_s, 20000);
    QVERIFY(noticeShowsOn(*m_shell, dialog));
    QVERIFY(m_shell->cancelDialog());
    QTRY_VERIFY(confirm->isEnabled());
    QVERIFY(server.cancellations().isEmpty());
    QVERIFY(m_shop->configure(u"none"_s));

    QTest::mouseClick(confirm, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!m_shell->cancelDialog(), 20000);
    QCOMPARE(m_shell->noticeText(), u"Cupom cancelado."_s);
    QVERIFY(m_shell->saleDetailsDialog());
    // The notice moved to the details dialog beneath; the badge, the buttons and the list's row
    // show the cancellation at once.
    QTRY_VERIFY(noticeShowsOn(*m_shell, m_shell->saleDetailsDialog()));
    QCOMPARE(m_shell->saleDetailsDialog()->findChild<QLabel *>(u"statusBadge"_s)->text(),
             u"Cancelada"_s);
    QVERIFY(!action("cancelCfeButton"));
    QCOMPARE(action("printCfeButton")->text(), u"Imprimir Cupom Cancelado"_s);
    QCOMPARE(listedStatus(m_shell->currentScreen(), kSaleId), u"Cancelada"_s);
    QTRY_COMPARE_WITH_TIMEOUT(server.cancellations().size(), 1, 20000);
    const sim::Json cancelReport = server.cancellations().last().body;
    QCOMPARE(cancelReport["reason"].get<std::string>(), std::string("Troca de cartao"));

    // Both archives hold the device's documents.
    const QByteArray sent = test::SatShop::archived(u"sale_700_cfe.xml"_s);
    QVERIFY(sent.startsWith("<CFe><infCFe versaoDadosEnt=\"0.07\">"));
    QCOMPARE(test::SatShop::archived(u"sale_700_cfe_"_s + accessKey + u".xml"_s),
             m_shop->deviceDocument(u"CFe"_s + accessKey));
    const QByteArray cancelled
            = test::SatShop::archived(u"cancel_sale_700_cfe_"_s + accessKey + u".xml"_s);
    QVERIFY(cancelled.contains("<CFeCanc>"));
    QVERIFY(cancelled.contains(QByteArray(QByteArray("chCanc=\"CFe") + accessKey.toLatin1())));
    QCOMPARE(QString::fromStdString(cancelReport["cancel_xml"].get<std::string>()).toUtf8(),
             cancelled);
}

// A sale whose NFC-e the back office holds: the dialog shows its key and, 20 minutes after the
// emission (past a CF-e's 15), still offers the cancellation an NFC-e allows for 30.
void TestFiscalPage::showsAnEmittedNfce()
{
    if (SaleDetailsDialog *open = m_shell->saleDetailsDialog()) {
        QTest::mouseClick(open->findChild<QPushButton *>(u"closeButton"_s), Qt::LeftButton);
        QTRY_VERIFY(!m_shell->saleDetailsDialog());
    }
    const QString key = u"35261261099008000141650010000000071123456780"_s;
    sim::Json sale = test::saleJson(kNfceSaleId, QDate::currentDate(), 1);
    sale["sale_items"][0]["item_name"] = "Esmalte Cintilância Pêssego";
    sale["access_key"] = key.toStdString();
    sale["invoice_number"] = "7";
    sale["invoice_serie"] = "1";
    sale["emission_at"] = QDateTime::currentDateTimeUtc()
                                  .addSecs(-20 * 60)
                                  .toString(u"yyyy-MM-ddTHH:mm:ss.zzzZ"_s)
                                  .toStdString();
    const QString nfeProc
            = u"<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe>"_s
            + u"<infNFe Id=\"NFe"_s + key + u"\" versao=\"4.00\"></infNFe></NFe>"_s
            + u"<protNFe versao=\"4.00\"><infProt><chNFe>"_s + key
            + u"</chNFe><nProt>135260000000007</nProt><cStat>100</cStat></infProt></protNFe>"_s
            + u"</nfeProc>"_s;
    sale["authorization_xml"] = nfeProc.toStdString();
    m_backoffice->server().setSales(sim::Json::array({sale}));

    auto *page = qobject_cast<SalesPage *>(m_shell->currentScreen());
    QVERIFY(page);
    page->controller().selectProfessional(std::nullopt);
    openDetails(kNfceSaleId);
    QTRY_VERIFY(action("cancelCfeButton") && action("printCfeButton"));
    QVERIFY(!action("emitCfeButton"));
    auto *shown = m_shell->saleDetailsDialog()->findChild<QLabel *>(u"accessKeyValue"_s);
    QVERIFY(shown);
    QCOMPARE(shown->text(), key);

    const QString dir = qEnvironmentVariable("BALCOR_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QTest::qWait(200); // the layout settles first
        QVERIFY(m_shell->saleDetailsDialog()->grab().save(dir + u"/sale-details-nfce.png"_s));
    }
}

// An NFC-e: while the state is awaited the dialog counts the seconds beside its spinner; a note
// issued without the state says so, in the place of the ordinary notice once it is printed.
void TestFiscalPage::nfceTellsTheWaitAndTheContingency()
{
#ifndef SEFAZ_SIM_EXE
    QSKIP("built without the SEFAZ stand-in");
#else
    BALCOR_REQUIRE_PRINT_QUEUE();
    if (SaleDetailsDialog *open = m_shell->saleDetailsDialog()) {
        QTest::mouseClick(open->findChild<QPushButton *>(u"closeButton"_s), Qt::LeftButton);
        QTRY_VERIFY(!m_shell->saleDetailsDialog());
    }
    const Unit unit = *StorageService::storage().get(QString(StoreKey::unit)).asRecord<Unit>();
    const QString cnpj = unit.federalTaxId.value_or(QString()).remove(QRegularExpression(u"\\D"_s));
    const QByteArray password = "senha-do-a1";
    QTemporaryDir certificates;
    QTemporaryDir state;
    QVERIFY(test::SefazStandIn::makeCertificates(QStringLiteral(SEFAZ_SIM_EXE), certificates.path(),
                                                 cnpj, password));
    QFile pfx(certificates.path() + u"/a1.pfx"_s);
    QVERIFY(pfx.open(QIODevice::ReadOnly));
    nfce::CertificateStore::install(StorageService::storage(), pfx.readAll(), password);
    // The state thinks for three and a half seconds before it answers.
    test::SefazStandIn sefaz(QStringLiteral(SEFAZ_SIM_EXE), certificates.path(), state.path());
    QStringList options {u"--falha"_s, u"NFeAutorizacao4:lento"_s, u"--lento-ms"_s, u"3500"_s};
    if (test::SefazStandIn::checksCsc(QStringLiteral(SEFAZ_SIM_EXE)))
        options << u"--csc"_s
                << cnpj + u':' + QString::number(unit.cscId.value_or(0)) + u':'
                        + unit.cscToken.value_or(QString());
    const QUrl url = sefaz.start(options);
    const Settings before = Settings::current();
    Settings settings = before;
    settings.fiscalDocument = Settings::FiscalDocument::Nfce;
    settings.nfceAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
    settings.nfceSerie = 7;
    settings.sefazCaFile = certificates.path() + u"/ca.pem"_s;
    settings.sefazUrl = url.toString();
    settings.sefazConnectTimeoutMs = 3000;
    settings.sefazDeadlineMs = 15000;
    Settings::setCurrent(settings);
    const auto restore = qScopeGuard([&] { Settings::setCurrent(before); });

    sim::BackofficeServer &server = m_backoffice->server();
    const auto emitSale = [&](qint64 id) {
        sim::Json sale = test::saleJson(id, QDate::currentDate(), 1);
        server.putSale(sale);
        auto *page = qobject_cast<SalesPage *>(m_shell->currentScreen());
        QVERIFY(page);
        page->controller().selectProfessional(std::nullopt);
        openDetails(id);
        QTRY_VERIFY(action("emitCfeButton"));
        QTest::mouseClick(action("emitCfeButton"), Qt::LeftButton);
    };

    emitSale(kNfceSaleId + 1);
    // Every text shown beside the spinner until the answer came and the dialog went.
    QStringList shown;
    QStringList notices;
    bool spinner = false;
    const bool answered = QTest::qWaitFor(
            [&] {
                SaleDetailsDialog *dialog = m_shell->saleDetailsDialog();
                auto *wait = dialog ? dialog->findChild<QLabel *>(u"stateWaitLabel"_s) : nullptr;
                if (!m_shell->noticeText().isEmpty() && !notices.contains(m_shell->noticeText()))
                    notices << m_shell->noticeText();
                if (wait && wait->isVisible() && !shown.contains(wait->text())) {
                    shown << wait->text();
                    spinner = spinner || dialog->findChild<QWidget *>(u"emittingSpinner"_s);
                }
                return !dialog;
            },
            20000);
    QVERIFY2(answered, qPrintable(shown.join(u", "_s) + u" / "_s + notices.join(u" | "_s)));
    QVERIFY(spinner);
    QCOMPARE(shown.mid(0, 3),
             (QStringList {u"Aguardando a SEFAZ\u2026 (0 s)"_s, u"Aguardando a SEFAZ\u2026 (1 s)"_s,
                           u"Aguardando a SEFAZ\u2026 (2 s)"_s}));
    // Authorised: printed with the ordinary notice.
    QTRY_COMPARE_WITH_TIMEOUT(m_shell->noticeText(), u"Cupom Fiscal impresso com sucesso."_s,
                              20000);

    // The state out of reach: the note goes offline at once.
    sefaz.stop();
    emitSale(kNfceSaleId + 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_shell->noticeText(), SalesController::contingencyNotice(), 30000);
    QCOMPARE(SalesController::contingencyNotice(),
             u"NFC-e emitida em contingência (sem comunicação com a SEFAZ). Entregue a via do "
             u"consumidor; ela será transmitida automaticamente."_s);
    QVERIFY(!m_shell->saleDetailsDialog());
#endif
}

QTEST_MAIN(TestFiscalPage)
#include "test_fiscal_page.moc"
