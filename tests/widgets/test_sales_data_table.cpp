#include "controllers/sales_controller.h"
#include "pages/sales_fixture.h"
#include "support/recording_navigation.h"
#include "widgets/sales_data_table.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QTest>
#include <QToolButton>

using namespace balcor;

namespace {

const QDate kDay(2024, 3, 7);

SaleList salesOf(const sim::Json &array)
{
    return salesFromJsonArray(array);
}

QString cellText(const SalesDataTable &table, int row, int column)
{
    return table.view()->model()->index(row, column).data().toString();
}

QStringList column(const SalesDataTable &table, int columnIndex)
{
    QStringList texts;
    for (int row = 0; row < table.view()->model()->rowCount(); ++row)
        texts << cellText(table, row, columnIndex);
    return texts;
}

QToolButton *detailsButton(const SalesDataTable &table, int row)
{
    const QModelIndex cell = table.view()->model()->index(row, SaleDataSource::ActionsColumn);
    QWidget *holder = table.view()->indexWidget(cell);
    return holder ? holder->findChild<QToolButton *>(QStringLiteral("saleDetailsButton")) : nullptr;
}

} // namespace

class TestSalesDataTable : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void pagesOfTenInListOrder();
    void cellsOfARow_data();
    void cellsOfARow();
    void magnifierOpensTheSaleOfItsRow();
    void pageStaysWhenTheListIsDrawnAgain();

private:
    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::RecordingNavigation> m_nav;
    std::unique_ptr<SalesController> m_controller;
    SaleList m_sales23;
};

void TestSalesDataTable::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    sim::Json sales = sim::Json::array();
    // Not in id order: the table keeps the order the back office sent.
    for (int i = 1; i <= 23; ++i)
        sales.push_back(test::saleJson(i == 12 ? 412 : 100 + i, kDay, m_backoffice->unitId()));
    m_backoffice->server().setSales(sales);
    m_sales23 = salesOf(sales);
    m_nav = std::make_unique<test::RecordingNavigation>();
    m_controller = std::make_unique<SalesController>(
            *m_nav, nullptr, [] { return DateTime::local(kDay, 12, 0, 0); });
    QTRY_VERIFY_WITH_TIMEOUT(!m_controller->loading, 15000);
}

void TestSalesDataTable::cleanupTestCase()
{
    m_controller.reset();
    m_nav.reset();
    m_backoffice.reset();
}

void TestSalesDataTable::pagesOfTenInListOrder()
{
    SalesDataTable table(m_sales23, *m_controller);
    table.resize(1200, 700);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));

    QStringList headers;
    for (int c = 0; c < SaleDataSource::ColumnCount; ++c)
        headers << table.view()->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers,
             (QStringList {QString(), QStringLiteral("#"), QStringLiteral("Criação"),
                           QStringLiteral("Cliente"), QStringLiteral("Vendedor"),
                           QStringLiteral("Operador(a)"), QStringLiteral("Status"),
                           QStringLiteral("Total"), QStringLiteral("Ações")}));
    QCOMPARE(table.source()->isRowCountApproximate(), false);
    QCOMPARE(table.source()->selectedRowCount(), 0);
    QCOMPARE(table.view()->selectionMode(), QAbstractItemView::NoSelection);

    auto *label = table.findChild<QLabel *>(QStringLiteral("pageRowsLabel"));
    auto *previous = table.findChild<QToolButton *>(QStringLiteral("previousPageButton"));
    auto *next = table.findChild<QToolButton *>(QStringLiteral("nextPageButton"));
    QCOMPARE(previous->toolTip(), QStringLiteral("Página anterior"));
    QCOMPARE(next->toolTip(), QStringLiteral("Próxima página"));
    const int height = table.view()->height();

    struct Page
    {
        QStringList ids;
        QString label;
        bool previous;
        bool next;
    };
    QStringList all;
    for (const auto &sale : m_sales23)
        all << QString::number(*sale->id);
    const Page pages[] = {
            {all.mid(0, 10), QStringLiteral("1–10 de 23"), false, true},
            {all.mid(10, 10), QStringLiteral("11–20 de 23"), true, true},
            {all.mid(20), QStringLiteral("21–23 de 23"), true, false},
    };
    for (int p = 0; p < 3; ++p) {
        if (p > 0)
            QTest::mouseClick(next, Qt::LeftButton);
        QCOMPARE(table.page(), p);
        QCOMPARE(column(table, SaleDataSource::IdColumn), pages[p].ids);
        QCOMPARE(label->text(), pages[p].label);
        QCOMPARE(previous->isEnabled(), pages[p].previous);
        QCOMPARE(next->isEnabled(), pages[p].next);
        for (int row = 0; row < pages[p].ids.size(); ++row) {
            QToolButton *button = detailsButton(table, row);
            QVERIFY(button);
            QCOMPARE(button->property("saleId").toLongLong(), pages[p].ids[row].toLongLong());
        }
        // The footer stays where it was while paging.
        QCOMPARE(table.view()->height(), height);
    }
    QTest::mouseClick(previous, Qt::LeftButton);
    QCOMPARE(table.page(), 1);
    QCOMPARE(label->text(), QStringLiteral("11–20 de 23"));
}

void TestSalesDataTable::cellsOfARow_data()
{
    QTest::addColumn<QByteArray>("changes"); // JSON merged into a standard sale
    QTest::addColumn<QString>("customer");
    QTest::addColumn<QString>("created");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QColor>("stripe");
    QTest::addColumn<QString>("total");

    const QColor green(0x4C, 0xAF, 0x50);
    const QColor red(0xF4, 0x43, 0x36);
    QTest::newRow("done") << QByteArray(R"({"total": "1234.50"})") << "Cliente 1"
                          << "07/03/2024 10:00:00"
                          << "Realizada" << green << "R$1234,50";
    QTest::newRow("cancelled, zero total")
            << QByteArray(R"({"status": "CANCELED", "total": "0"})") << "Cliente 1"
            << "07/03/2024 10:00:00"
            << "Cancelada" << red << "R$0,00";
    QTest::newRow("status in lower case")
            << QByteArray(R"({"status": "done", "total": "-3"})") << "Cliente 1"
            << "07/03/2024 10:00:00"
            << "Cancelada" << red << "R$-3,00";
    QTest::newRow("no status, no customer")
            << QByteArray(R"({"status": null, "customer_name": null})") << "Venda Balcão"
            << "07/03/2024 10:00:00"
            << "Cancelada" << red << "R$10,00";
    QTest::newRow("time without a zone")
            << QByteArray(R"({"created_at": "2024-03-05T10:15:00"})") << "Cliente 1"
            << "05/03/2024 10:15:00"
            << "Realizada" << green << "R$10,00";
    // Held as the UTC instant it names, and shown so, although the shop's clock says 10:15.
    QTest::newRow("time with a zone")
            << QByteArray(R"({"created_at": "2024-03-05T10:15:00-03:00"})") << "Cliente 1"
            << "05/03/2024 13:15:00"
            << "Realizada" << green << "R$10,00";
    QTest::newRow("rounded half away from zero")
            << QByteArray(R"({"total": "0.125"})") << "Cliente 1"
            << "07/03/2024 10:00:00"
            << "Realizada" << green << "R$0,13";
}

void TestSalesDataTable::cellsOfARow()
{
    QFETCH(QByteArray, changes);
    QFETCH(QString, customer);
    QFETCH(QString, created);
    QFETCH(QString, status);
    QFETCH(QColor, stripe);
    QFETCH(QString, total);

    sim::Json sale = test::saleJson(1, kDay, 1);
    sale.merge_patch(sim::Json::parse(changes.toStdString()));
    SalesDataTable table(salesOf(sim::Json::array({sale})), *m_controller);
    table.resize(1200, 300);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));

    QCOMPARE(cellText(table, 0, SaleDataSource::IdColumn), QStringLiteral("1"));
    QCOMPARE(cellText(table, 0, SaleDataSource::CreatedColumn), created);
    QCOMPARE(cellText(table, 0, SaleDataSource::CustomerColumn), customer);
    QCOMPARE(cellText(table, 0, SaleDataSource::SalesmanColumn), QStringLiteral("Ana Beatriz"));
    QCOMPARE(cellText(table, 0, SaleDataSource::OperatorColumn), QStringLiteral("Patrícia"));
    QCOMPARE(cellText(table, 0, SaleDataSource::StatusColumn), status);
    QCOMPARE(cellText(table, 0, SaleDataSource::TotalColumn), total);

    // The stripe as drawn: 3 pixels of the status colour, nearly the row's height.
    const QRect cell = table.view()->visualRect(
            table.view()->model()->index(0, SaleDataSource::StripeColumn));
    const QImage shot = table.view()->viewport()->grab().toImage();
    const int dpr = int(shot.devicePixelRatio());
    int x = cell.left();
    while (x < cell.right() && shot.pixelColor(x * dpr, cell.center().y() * dpr) != stripe)
        ++x;
    QVERIFY2(x < cell.right(), "no stripe of the status colour in the first cell");
    QCOMPARE(shot.pixelColor((x + 2) * dpr, cell.center().y() * dpr), stripe);
    QVERIFY(shot.pixelColor((x + 3) * dpr, cell.center().y() * dpr) != stripe);
    QCOMPARE(shot.pixelColor(x * dpr, (cell.top() + 3) * dpr), stripe);
    QCOMPARE(shot.pixelColor(x * dpr, (cell.bottom() - 3) * dpr), stripe);
}

void TestSalesDataTable::magnifierOpensTheSaleOfItsRow()
{
    SalesDataTable table(m_controller->sales, *m_controller);
    QCOMPARE(m_controller->sales.size(), size_t(23));
    table.resize(1200, 700);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    QTest::mouseClick(table.findChild<QToolButton *>(QStringLiteral("nextPageButton")),
                      Qt::LeftButton);
    QToolButton *button = detailsButton(table, 1);
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    // The twelfth sale of the list.
    QTRY_VERIFY_WITH_TIMEOUT(m_nav->saleDetailsOpen(), 15000);
    QCOMPARE(m_nav->calls.last(), QStringLiteral("saleDetails 412"));
    QCOMPARE(m_backoffice->server().requests(sim::Endpoint::Sale).last().target,
             QByteArray("/api/v3/sales/412"));
    m_nav->closeSaleDetails();
    QCOMPARE(table.page(), 1);
}

void TestSalesDataTable::pageStaysWhenTheListIsDrawnAgain()
{
    SalesDataTable table(m_sales23, *m_controller);
    table.setPage(2);
    QCOMPARE(table.page(), 2);
    table.setSales(m_sales23); // a redraw between fetches
    QCOMPARE(table.page(), 2);
    QCOMPARE(column(table, SaleDataSource::IdColumn).size(), 3);

    // A shorter list keeps the user as far on as it goes.
    table.setSales(SaleList(m_sales23.begin(), m_sales23.begin() + 12));
    QCOMPARE(table.page(), 1);
    QCOMPARE(column(table, SaleDataSource::IdColumn).size(), 2);
    table.setSales(SaleList(m_sales23.begin(), m_sales23.begin() + 4));
    QCOMPARE(table.page(), 0);
    QCOMPARE(column(table, SaleDataSource::IdColumn).size(), 4);
    QVERIFY(!table.findChild<QToolButton *>(QStringLiteral("nextPageButton"))->isEnabled());
}

QTEST_MAIN(TestSalesDataTable)
#include "test_sales_data_table.moc"
