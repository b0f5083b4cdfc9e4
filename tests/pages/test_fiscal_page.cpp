// The fiscal actions end to end in the real shell, offscreen: the login screen signs in to the
// back-office simulator, the details dialog of a product sale emits its CF-e on the SAT emulator
// (found through the library path rule), then cancels it through the cancellation dialog.

#include "app/balcor_emissor.h"
#include "app/localisation.h"
#include "app/screens.h"
#include "controllers/sales_controller.h"
#include "pages/sales/sales_page.h"
#include "pages/sales_fixture.h"
#include "support/sat_shop.h"
#include "widgets/cancel_dialog.h"
#include "widgets/sale_details_dialog.h"
#include "widgets/sales_data_table.h"
#include "widgets/solvanta_submit_button.h"
#include "widgets/solvanta_text_form_field.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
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

QTEST_MAIN(TestFiscalPage)
#include "test_fiscal_page.moc"
