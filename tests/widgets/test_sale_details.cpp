#include "app/balcor_emissor.h"
#include "controllers/sales_controller.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "services/journal/fiscal_journal.h"
#include "widgets/sale_details.h"
#include "widgets/sale_details_dialog.h"
#include "widgets/spinner.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace balcor;

namespace {

const QDate kDay(2024, 3, 7);
// The dialog's clock: 7 March 2024, 14:03:07 local.
const DateTime kNow = DateTime::local(kDay, 14, 3, 7);

QString text(QWidget *root, const char *name)
{
    auto *label = root->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

QStringList rowTexts(QTableWidget *table, int row)
{
    QStringList texts;
    for (int c = 0; c < table->columnCount(); ++c)
        texts << (table->item(row, c) ? table->item(row, c)->text() : QString());
    return texts;
}

// The footer's right-hand side, left to right: button labels, "spinner".
QStringList footer(SaleDetailsDialog *dialog)
{
    QWidget *actions = dialog->findChild<QWidget *>(QStringLiteral("saleActions"));
    QList<QWidget *> shown;
    for (QWidget *w : actions->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!w->isHidden())
            shown << w;
    std::sort(shown.begin(), shown.end(), [](QWidget *a, QWidget *b) { return a->x() < b->x(); });
    QStringList out;
    for (QWidget *w : shown) {
        if (auto *button = qobject_cast<QPushButton *>(w))
            out << button->text();
        else if (qobject_cast<Spinner *>(w))
            out << QStringLiteral("spinner");
    }
    return out;
}

const QString kKey = QStringLiteral("35240361099008000141590000000000011234567890");
const QString kOtherKey = QStringLiteral("35240361099008000141590000000000021234567899");

QColor colourInside(QWidget *w)
{
    const QImage image = w->grab().toImage();
    return image.pixelColor(3 * int(image.devicePixelRatio()), 3 * int(image.devicePixelRatio()));
}

} // namespace

class TestSaleDetails : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void showsTheSaleInFull();
    void markupInNamesShowsAsTyped();
    void footerFollowsTheFiscalState_data();
    void footerFollowsTheFiscalState();
    void refreshRebuildsButKeepsTheTitle();
    void everyWayOfClosingClearsEmitting_data();
    void everyWayOfClosingClearsEmitting();

private:
    SaleDetailsDialog *open(qint64 id);

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<BalcorEmissor> m_shell;
    std::unique_ptr<SalesController> m_controller;
    QCoro::Task<> m_details;

    /// Writes down in the journal that this PC's device made the CF-e `key` of the sale (and
    /// reported it), as the last one it made.
    void deviceMade(qint64 saleId, const QString &key,
                    FiscalOperation::State state = FiscalOperation::State::Reported);
};

void TestSaleDetails::init()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_shell = std::make_unique<BalcorEmissor>(BalcorEmissor::ScreenFactory {});
    m_shell->resize(1280, 800);
    m_shell->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_shell.get()));
    m_controller = std::make_unique<SalesController>(*m_shell, nullptr, [] { return kNow; });
    QTRY_VERIFY_WITH_TIMEOUT(!m_controller->loading, 15000);
}

void TestSaleDetails::cleanup()
{
    m_shell->closeSaleDetails();
    QTRY_VERIFY(!m_controller->fetchingSaleDetails());
    QTRY_VERIFY(m_details.isReady());
    m_controller.reset();
    m_shell.reset();
    m_backoffice.reset();
}

SaleDetailsDialog *TestSaleDetails::open(qint64 id)
{
    m_details = m_controller->saleDetails(id);
    if (!QTest::qWaitFor([&] { return m_shell->saleDetailsDialog() != nullptr; }, 15000))
        return nullptr;
    SaleDetailsDialog *dialog = m_shell->saleDetailsDialog();
    return QTest::qWaitForWindowExposed(dialog) ? dialog : nullptr;
}

void TestSaleDetails::showsTheSaleInFull()
{
    sim::Json sale = test::saleJson(12, kDay, m_backoffice->unitId());
    sale.merge_patch(sim::Json::parse(R"({
        "customer_name": null, "salesman_name": "Ana Beatriz", "charged_name": "Patrícia",
        "created_at": "2024-03-05T10:15:00-03:00",
        "access_key": "35240361099008000141590000000000011234567890",
        "sale_items": [
          {"id": 1, "item_id": 1, "item_type": "Product", "item_name": "Shampoo",
           "qty": "2", "price": "10.50", "discount": "0"},
          {"id": 2, "item_id": 2, "item_type": "Service", "item_name": "Escova",
           "qty": "1.5", "price": "2", "discount": "1.25"}],
        "sale_payments": [
          {"id": 1, "payment_method_id": 1, "payment_method_name": "Dinheiro", "sefaz_id": "01",
           "parcels": 1, "amount": "2.50"},
          {"id": 2, "payment_method_id": 3, "payment_method_name": "Cartão de Crédito",
           "sefaz_id": "03", "parcels": 3, "amount": "10.00"}]})"));
    m_backoffice->server().putSale(sale);

    SaleDetailsDialog *dialog = open(12);
    QVERIFY(dialog);
    QCOMPARE(text(dialog, "saleTitle"), QStringLiteral("Venda 12"));
    QCOMPARE(text(dialog, "statusBadge"), QStringLiteral("Realizada"));
    QCOMPARE(colourInside(dialog->findChild<QLabel *>(QStringLiteral("statusBadge"))),
             QColor(0x4C, 0xAF, 0x50));
    QCOMPARE(text(dialog, "customerValue"), QStringLiteral("Venda Balcão"));
    QCOMPARE(text(dialog, "salesmanValue"), QStringLiteral("Ana Beatriz"));
    QCOMPARE(text(dialog, "operatorValue"), QStringLiteral("Patrícia"));
    QCOMPARE(text(dialog, "createdAtValue"), QStringLiteral("05/03/2024 13:15:00"));
    QCOMPARE(text(dialog, "accessKeyValue"),
             QStringLiteral("35240361099008000141590000000000011234567890"));

    auto *items = dialog->findChild<QTableWidget *>(QStringLiteral("itemsTable"));
    QCOMPARE(items->horizontalHeaderItem(0)->text(), QStringLiteral("Produtos/Serviços"));
    QCOMPARE(items->rowCount(), 3);
    QCOMPARE(rowTexts(items, 0),
             (QStringList {QStringLiteral("2.0x Shampoo"), QStringLiteral("R$ 0,00"),
                           QStringLiteral("R$ 10,50")}));
    QCOMPARE(rowTexts(items, 1),
             (QStringList {QStringLiteral("1.5x Escova"), QStringLiteral("R$ 1,25"),
                           QStringLiteral("R$ 2,00")}));
    // The price column is the unit price; the total is what the lines are worth:
    // 2 x 10,50 + 1.5 x 2,00 = 24,00 (three at R$ 10,00 are R$ 30,00, not R$ 10,00).
    QCOMPARE(rowTexts(items, 2),
             (QStringList {QString(), QStringLiteral("R$ 1,25"), QStringLiteral("R$ 24,00")}));
    QVERIFY(items->item(2, 2)->font().bold());
    QCOMPARE(items->item(2, 2)->font().pixelSize(), 16);
    QCOMPARE(items->rowHeight(0), 26);

    auto *payments = dialog->findChild<QTableWidget *>(QStringLiteral("paymentsTable"));
    QCOMPARE(payments->horizontalHeaderItem(0)->text(), QStringLiteral("Pagamentos"));
    QCOMPARE(rowTexts(payments, 0),
             (QStringList {QStringLiteral("Dinheiro"), QStringLiteral("R$ 2,50")}));
    QCOMPARE(rowTexts(payments, 1),
             (QStringList {QStringLiteral("Cartão de Crédito 3x"), QStringLiteral("R$ 10,00")}));
    QCOMPARE(rowTexts(payments, 2),
             (QStringList {QStringLiteral("Total"), QStringLiteral("R$ 12,50")}));
    QVERIFY(payments->item(2, 0)->font().bold());

    // Key present, no emission time: printing only.
    QCOMPARE(footer(dialog), QStringList {QStringLiteral("Imprimir Cupom Fiscal")});
    QVERIFY(dialog->findChild<QPushButton *>(QStringLiteral("closeButton"))->isVisible());
    // The right-hand side is twice as wide as the left, unless the left needs more: the access key
    // is one word that does not wrap, as wide as the font makes it.
    const QWidget *leftSide = dialog->findChild<QLabel *>(QStringLiteral("customerValue"))
                                      ->parentWidget()
                                      ->parentWidget();
    const int left = leftSide->width();
    const int leftNeeds = leftSide->minimumSizeHint().width();
    QVERIFY2(items->width() > left * 3 / 2 || left <= leftNeeds,
             qPrintable(QStringLiteral("%1 vs %2 (the left needs %3)")
                                .arg(items->width())
                                .arg(left)
                                .arg(leftNeeds)));
}

// Names come from the back office. Shown as rich text, an <img> in one would make the system
// fetch the picture (from a network share on Windows, with the user's credentials) the moment
// the dialog opens. The picture here is a local one, large enough to show in the label's size.
void TestSaleDetails::markupInNamesShowsAsTyped()
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("a.png"));
    QImage image(400, 400, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(picture));
    const QString img = QStringLiteral("<img src=\"file://%1\">").arg(picture);
    const QString link = QStringLiteral("<a href=\"file://host/share/x.exe\">Ana</a>");
    const QString bold = QStringLiteral("<b>Patrícia</b> &amp; cia");

    sim::Json sale = test::saleJson(13, kDay, m_backoffice->unitId());
    sale["customer_name"] = img.toStdString();
    sale["salesman_name"] = link.toStdString();
    sale["charged_name"] = bold.toStdString();
    m_backoffice->server().putSale(sale);
    SaleDetailsDialog *dialog = open(13);
    QVERIFY(dialog);

    const QList<QPair<const char *, QString>> shown
            = {{"customerValue", img}, {"salesmanValue", link}, {"operatorValue", bold}};
    for (const auto &[name, typed] : shown) {
        auto *label = dialog->findChild<QLabel *>(QString::fromLatin1(name));
        QVERIFY(label);
        QCOMPARE(label->text(), typed);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(!label->openExternalLinks());
        QVERIFY2(label->sizeHint().height() < 100, name); // one line of text, no picture
    }
}

void TestSaleDetails::footerFollowsTheFiscalState_data()
{
    QTest::addColumn<QByteArray>("changes");
    // The key of the last CF-e the journal says this PC's device made (none when empty).
    QTest::addColumn<QString>("lastCfe");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("badge");

    QTest::newRow("services only")
            << QByteArray(R"({"sale_items": [{"id": 1, "item_type": "Service",
                 "item_name": "Corte", "qty": "1", "price": "30", "discount": "0"}]})")
            << QString() << QStringList() << "Realizada";
    QTest::newRow("product, not emitted")
            << QByteArray("{}") << QString() << QStringList {QStringLiteral("Emitir Cupom")}
            << "Realizada";
    const QByteArray tenMinutesAgo = R"({"emission_at": "2024-03-07 13:53:07",
                              "access_key": "35240361099008000141590000000000011234567890"})";
    QTest::newRow("emitted 10 minutes ago, the device's last CF-e")
            << tenMinutesAgo << kKey
            << QStringList {QStringLiteral("Cancelar Cupom"),
                            QStringLiteral("Imprimir Cupom Fiscal")}
            << "Realizada";
    QTest::newRow("emitted 10 minutes ago, another CF-e made since")
            << tenMinutesAgo << kOtherKey << QStringList {QStringLiteral("Imprimir Cupom Fiscal")}
            << "Realizada";
    QTest::newRow("emitted 10 minutes ago, unknown to this PC's journal")
            << tenMinutesAgo << QString() << QStringList {QStringLiteral("Imprimir Cupom Fiscal")}
            << "Realizada";
    // The device may have made a CF-e after it: its answer is not in.
    QTest::newRow("emitted 10 minutes ago, a later call to the device unanswered")
            << tenMinutesAgo << QStringLiteral("unresolved")
            << QStringList {QStringLiteral("Imprimir Cupom Fiscal")} << "Realizada";
    QTest::newRow("emitted 16 minutes ago")
            << QByteArray(R"({"emission_at": "2024-03-07 13:47:07",
                              "access_key": "35240361099008000141590000000000011234567890"})")
            << kKey << QStringList {QStringLiteral("Imprimir Cupom Fiscal")} << "Realizada";
    QTest::newRow("cancelled") << QByteArray(
            R"({"status": "CANCELED", "emission_at": "2024-03-07 14:00:00",
                              "canceled_at": "2024-03-07 14:01:00",
                              "access_key": "35240361099008000141590000000000011234567890"})")
                               << kKey << QStringList {QStringLiteral("Imprimir Cupom Cancelado")}
                               << "Cancelada";
    QTest::newRow("status absent, nothing emitted")
            << QByteArray(R"({"status": null})") << QString()
            << QStringList {QStringLiteral("Emitir Cupom")} << "Cancelada";
}

void TestSaleDetails::footerFollowsTheFiscalState()
{
    QFETCH(QByteArray, changes);
    QFETCH(QString, lastCfe);
    QFETCH(QStringList, buttons);
    QFETCH(QString, badge);
    if (lastCfe == QStringLiteral("unresolved")) {
        deviceMade(40, kKey);
        deviceMade(39, QString(), FiscalOperation::State::Unresolved);
    } else if (!lastCfe.isEmpty()) {
        deviceMade(lastCfe == kKey ? 40 : 39, lastCfe);
    }

    sim::Json sale = test::saleJson(40, kDay, m_backoffice->unitId());
    sale.merge_patch(sim::Json::parse(changes.toStdString()));
    m_backoffice->server().putSale(sale);
    SaleDetailsDialog *dialog = open(40);
    QVERIFY(dialog);
    QCOMPARE(footer(dialog), buttons);
    QCOMPARE(text(dialog, "statusBadge"), badge);
    QCOMPARE(colourInside(dialog->findChild<QLabel *>(QStringLiteral("statusBadge"))),
             badge == QStringLiteral("Realizada") ? QColor(0x4C, 0xAF, 0x50)
                                                  : QColor(0xF4, 0x43, 0x36));
    if (auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("cancelCfeButton")))
        QCOMPARE(colourInside(cancel), QColor(0xF4, 0x43, 0x36));
}

void TestSaleDetails::deviceMade(qint64 saleId, const QString &key, FiscalOperation::State state)
{
    // A second apart, so that the journal tells which came last.
    static QDateTime at = QDateTime::currentDateTimeUtc();
    at = at.addSecs(1);
    FiscalOperation op
            = FiscalJournal::start(FiscalOperation::Kind::Emission, saleId, m_backoffice->unitId());
    op.state = state;
    op.accessKey = key;
    op.createdAt = op.updatedAt = at;
    m_backoffice->store().writeJournal(op.id, op.toBytes());
}

void TestSaleDetails::refreshRebuildsButKeepsTheTitle()
{
    m_backoffice->server().putSale(test::saleJson(41, kDay, m_backoffice->unitId()));
    SaleDetailsDialog *dialog = open(41);
    QVERIFY(dialog);
    QCOMPARE(footer(dialog), QStringList {QStringLiteral("Emitir Cupom")});

    // What the emission flow does: the spinner replaces the button while it runs...
    const auto refresh = m_controller->detailsRefresh();
    refresh([this] { m_controller->emitting = true; });
    QCOMPARE(footer(dialog), QStringList {QStringLiteral("spinner")});
    QCOMPARE(dialog->findChild<Spinner *>(QStringLiteral("emittingSpinner"))->sizeHint(),
             QSize(20, 20));

    // ...and at its end the dialog shows the emitted sale, fetched anew.
    auto emitted = std::make_shared<Sale>(*m_controller->selectedSale);
    emitted->status = QStringLiteral("CANCELED"); // whatever the new fetch says
    emitted->accessKey = kKey;
    emitted->emissionAt = kNow;
    deviceMade(41, kKey);
    refresh([&] {
        m_controller->selectedSale = emitted;
        m_controller->emitting = false;
    });
    QCOMPARE(footer(dialog),
             (QStringList {QStringLiteral("Cancelar Cupom"),
                           QStringLiteral("Imprimir Cupom Fiscal")}));
    QCOMPARE(text(dialog, "accessKeyValue"), *emitted->accessKey);
    QCOMPARE(dialog->details()->sale(), emitted);
    // The title band keeps the sale the dialog was opened with.
    QCOMPARE(text(dialog, "saleTitle"), QStringLiteral("Venda 41"));
    QCOMPARE(text(dialog, "statusBadge"), QStringLiteral("Realizada"));
}

void TestSaleDetails::everyWayOfClosingClearsEmitting_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Fechar") << "button";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("click outside the card") << "outside";
    QTest::newRow("closed by a flow") << "flow";
}

void TestSaleDetails::everyWayOfClosingClearsEmitting()
{
    QFETCH(QString, how);
    m_backoffice->server().putSale(test::saleJson(42, kDay, m_backoffice->unitId()));
    SaleDetailsDialog *dialog = open(42);
    QVERIFY(dialog);
    m_controller->detailsRefresh()([this] { m_controller->emitting = true; });

    if (how == QStringLiteral("button"))
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("closeButton")),
                          Qt::LeftButton);
    else if (how == QStringLiteral("escape"))
        QTest::keyClick(dialog, Qt::Key_Escape);
    else if (how == QStringLiteral("outside"))
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    else
        m_shell->closeSaleDetails();

    QTRY_VERIFY(!m_controller->emitting);
    QVERIFY(!m_shell->saleDetailsDialog());
    QVERIFY(test::run(std::move(m_details)).ok());
    QCOMPARE(m_controller->selectedSale->id, std::optional<qint64>(42));
    // Closed dialogs ignore late rebuilds from a flow that is still running.
    m_controller->detailsRefresh()([this] { m_controller->emitting = true; });
    QVERIFY(!m_shell->saleDetailsDialog());
}

QTEST_MAIN(TestSaleDetails)
#include "test_sale_details.moc"
