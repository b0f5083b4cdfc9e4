#include "app/balcor_emissor.h"
#include "app/date_picker_dialog.h"
#include "app/localisation.h"
#include "app/screens.h"
#include "controllers/sales_controller.h"
#include "pages/sales/sales_page.h"
#include "pages/sales_fixture.h"
#include "widgets/loading_page.h"
#include "widgets/sale_details_dialog.h"
#include "widgets/sales_data_table.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

using namespace balcor;
using sim::Fault;

Q_DECLARE_METATYPE(balcor::sim::Fault)

namespace {

QStringList entries(const QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// Opens the drop-down and picks the entry as a user does (Enter on it in the list), so that
// picking the entry already shown counts too.
void choose(QComboBox *box, int index)
{
    box->showPopup();
    QAbstractItemView *list = box->view();
    QVERIFY(QTest::qWaitFor([&] { return list->isVisible(); }));
    list->setCurrentIndex(list->model()->index(index, box->modelColumn()));
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(!list->isVisible());
}

QByteArray filters(const QByteArray &query)
{
    return query.mid(query.indexOf("&salesman_id") + 1);
}

} // namespace

class TestSalesPage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void loadingViewThenTheSignInChoices();
    void emptyDayShowsTheFilterBarAndText_data();
    void emptyDayShowsTheFilterBarAndText();
    void choosingEntriesFetchesAgain();
    void datePickerOpensOnTheShownDayAndPicksItsMidnight();
    void pageSurvivesTheDialogButNotAFetch();

private:
    void openSalesScreen();
    SalesPage *page() const { return qobject_cast<SalesPage *>(m_shell->currentScreen()); }
    template<class T>
    T *find(const char *name) const
    {
        return m_shell->currentScreen()->findChild<T *>(QString::fromLatin1(name));
    }
    bool loaded() const
    {
        return QTest::qWaitFor([this] { return page() && !page()->controller().loading; }, 15000);
    }
    qsizetype salesRequests() const
    {
        return m_backoffice->server().requests(sim::Endpoint::Sales).size();
    }
    QByteArray lastSalesQuery() const
    {
        return m_backoffice->server().requests(sim::Endpoint::Sales).last().rawQuery();
    }

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<BalcorEmissor> m_shell;
};

void TestSalesPage::initTestCase()
{
    // The counter PCs may speak English; the program must not, except in the date box.
    installPortuguese(*qApp);
}

void TestSalesPage::init()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    auto &server = m_backoffice->server();
    server.setPeople(sim::Json::parse(R"([
        {"id": 101, "name": "Renata", "profile": "MANAGER"},
        {"id": 102, "name": "Ana", "profile": "PROFESSIONAL"},
        {"id": 103, "profile": "PROFESSIONAL"},
        {"id": 108, "name": "Patrícia", "profile": "OPERATOR"}])"));
    QVERIFY(m_backoffice->signIn());
    sim::Json sales = sim::Json::array();
    for (int i = 1; i <= 23; ++i)
        sales.push_back(test::saleJson(600 + i, QDate::currentDate(), m_backoffice->unitId()));
    server.setSales(sales);
    m_shell = std::make_unique<BalcorEmissor>(&createScreen);
    m_shell->resize(1280, 800);
    m_shell->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_shell.get()));
}

void TestSalesPage::cleanup()
{
    m_shell.reset();
    m_backoffice.reset();
}

void TestSalesPage::openSalesScreen()
{
    m_shell->replaceAll(Screen::Sales);
    QVERIFY(page());
}

void TestSalesPage::loadingViewThenTheSignInChoices()
{
    m_backoffice->server().setFault(sim::Endpoint::Sales, Fault::delay(700).once());
    openSalesScreen();
    auto *loading = find<LoadingPage>("loadingPage");
    QVERIFY(loading->isVisible());
    QCOMPARE(loading->text(), QStringLiteral("Carregando Vendas"));
    QVERIFY(!find<QWidget>("filterBar")->isVisible());
    QVERIFY(!find<QWidget>("dateBox")->isVisible());

    QVERIFY(loaded());
    QTRY_VERIFY(find<QWidget>("filterBar")->isVisible());
    QVERIFY(!loading->isVisible());
    QVERIFY(find<SalesDataTable>("salesTable")->isVisible());
    QVERIFY(!find<QLabel>("emptySalesText")->isVisible());
    QCOMPARE(filters(lastSalesQuery()), QByteArray("salesman_id=&charged_id="));

    auto *units = find<QComboBox>("unitFilter");
    auto *professionals = find<QComboBox>("professionalFilter");
    auto *operators = find<QComboBox>("operatorFilter");
    auto *dateBox = find<QPushButton>("dateBox");
    QStringList unitNames;
    QString signedInUnit;
    for (const auto &unit : m_backoffice->server().units()) {
        const QString name = QString::fromStdString(unit.value("name", std::string()));
        unitNames << name;
        if (unit.value("id", qint64(0)) == m_backoffice->unitId())
            signedInUnit = name;
    }
    QCOMPARE(entries(units), unitNames);
    QCOMPARE(units->currentText(), signedInUnit);
    // Only the exact profile "PROFESSIONAL"; a person without a name is an empty entry.
    QCOMPARE(entries(professionals),
             (QStringList {QStringLiteral("Todos Profissionais"), QStringLiteral("Ana"),
                           QString()}));
    QCOMPARE(entries(operators),
             (QStringList {QStringLiteral("Todos Operadores"), QStringLiteral("Renata"),
                           QStringLiteral("Ana"), QString(), QStringLiteral("Patrícia")}));
    QCOMPARE(professionals->currentText(), QStringLiteral("Todos Profissionais"));
    QCOMPARE(operators->currentText(), QStringLiteral("Todos Operadores"));
    QCOMPARE(units->placeholderText(), QStringLiteral("Unidade"));
    QCOMPARE(professionals->placeholderText(), QStringLiteral("Profissionais"));
    QCOMPARE(operators->placeholderText(), QStringLiteral("Operador(a)"));
    QCOMPARE(dateBox->text(), SalesPage::dateBoxText(QDate::currentDate()));

    // The bar: unit at the left edge, the rest pushed to the right edge, 10 pixels in, where the
    // fiscal panel's button closes it (the journal's indicator, hidden here, goes between).
    QCOMPARE(units->size(), QSize(250, 40));
    QCOMPARE(professionals->size(), QSize(200, 40));
    QCOMPARE(operators->size(), QSize(178, 40));
    QCOMPARE(dateBox->height(), 40);
    const QRect unitBox(units->mapTo(page(), QPoint(0, 0)), units->size());
    const QRect dateRect(dateBox->mapTo(page(), QPoint(0, 0)), dateBox->size());
    QCOMPARE(unitBox.topLeft(), QPoint(10, 10));
    auto *panelButton = find<QPushButton>("fiscalPanelButton");
    QVERIFY(panelButton);
    QCOMPARE(panelButton->height(), 40);
    const QRect panelRect(panelButton->mapTo(page(), QPoint(0, 0)), panelButton->size());
    QCOMPARE(panelRect.right(), page()->width() - 10 - 1);
    QCOMPARE(dateRect.right(), panelRect.left() - 10 - 1);
    QCOMPARE(dateRect.top(), panelRect.top());
    QVERIFY(professionals->mapTo(page(), QPoint(0, 0)).x() > unitBox.right() + 100);
    // White boxes, as drawn.
    const QImage bar = units->grab().toImage();
    QCOMPARE(bar.pixelColor(bar.width() / 2, 3), QColor(Qt::white));
}

void TestSalesPage::emptyDayShowsTheFilterBarAndText_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("a day without sales") << "none";
    QTest::newRow("a failed fetch") << "failure";
    QTest::newRow("a unit that is not in the list") << "unknown unit";
}

void TestSalesPage::emptyDayShowsTheFilterBarAndText()
{
    QFETCH(QString, situation);
    if (situation == QStringLiteral("none"))
        m_backoffice->server().setSales(sim::Json::array());
    else if (situation == QStringLiteral("failure"))
        m_backoffice->server().setFault(sim::Endpoint::Sales, Fault::html(500));
    else
        m_backoffice->store().put(StoreKey::unitId, StoreValue::integer(9999));
    openSalesScreen();
    QVERIFY(loaded());
    QTRY_VERIFY(find<QLabel>("emptySalesText")->isVisible());
    QCOMPARE(find<QLabel>("emptySalesText")->text(), QStringLiteral("Nenhuma Venda Encontrada"));
    QVERIFY(find<QWidget>("filterBar")->isVisible());
    QVERIFY(!find<SalesDataTable>("salesTable"));
    auto *units = find<QComboBox>("unitFilter");
    // The prompt shows only when no entry stands for the chosen unit.
    QCOMPARE(units->currentIndex() == -1, situation == QStringLiteral("unknown unit"));
}

void TestSalesPage::choosingEntriesFetchesAgain()
{
    openSalesScreen();
    QVERIFY(loaded());
    auto *units = find<QComboBox>("unitFilter");
    auto *professionals = find<QComboBox>("professionalFilter");
    auto *operators = find<QComboBox>("operatorFilter");

    struct Step
    {
        QComboBox *box;
        int entry;
        QByteArray filters;
    };
    const Step steps[] = {
            {professionals, 1, "salesman_id=102&charged_id="},
            {professionals, 2, "salesman_id=103&charged_id="}, // the person without a name
            {operators, 4, "salesman_id=103&charged_id=108"},
            {professionals, 0, "salesman_id=&charged_id=108"}, // Todos Profissionais
            {operators, 4, "salesman_id=&charged_id=108"}, // the same operator again
    };
    qsizetype requests = salesRequests();
    for (const Step &step : steps) {
        QTRY_VERIFY(step.box->isVisible());
        choose(step.box, step.entry);
        QVERIFY(loaded());
        QCOMPARE(salesRequests(), ++requests);
        QCOMPARE(filters(lastSalesQuery()), step.filters);
        QTRY_VERIFY(step.box->isVisible());
        QCOMPARE(step.box->currentIndex(), step.entry);
    }

    // Another unit: the filters stay, the company header changes.
    const int other = units->currentIndex() == 0 ? 1 : 0;
    const qint64 otherId = units->itemData(other).toLongLong();
    choose(units, other);
    QVERIFY(loaded());
    const auto request = m_backoffice->server().requests(sim::Endpoint::Sales).last();
    QCOMPARE(request.header("X-Company-Id"), QByteArray::number(otherId));
    QCOMPARE(filters(request.rawQuery()), QByteArray("salesman_id=&charged_id=108"));
    QTRY_VERIFY(units->isVisible());
    QCOMPARE(units->currentIndex(), other);
    QCOMPARE(operators->currentIndex(), 4);
    QCOMPARE(m_backoffice->store().get(StoreKey::unitId).asInt(), otherId);
}

void TestSalesPage::datePickerOpensOnTheShownDayAndPicksItsMidnight()
{
    openSalesScreen();
    QVERIFY(loaded());
    const QDate today = QDate::currentDate();
    auto *dateBox = find<QPushButton>("dateBox");
    QTRY_VERIFY(dateBox->isVisible());

    QTest::mouseClick(dateBox, Qt::LeftButton);
    DatePickerDialog *picker = nullptr;
    QTRY_VERIFY((picker = m_shell->findChild<DatePickerDialog *>()) && picker->isVisible());
    QCOMPARE(picker->calendar()->minimumDate(), QDate(2017, 1, 1));
    QCOMPARE(picker->calendar()->maximumDate(), today);
    QCOMPARE(picker->calendar()->selectedDate(), today);
    picker->calendar()->setSelectedDate(QDate(2024, 3, 5));
    QTest::mouseClick(picker->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok),
                      Qt::LeftButton);

    QVERIFY(loaded());
    QTRY_COMPARE(dateBox->text(), QStringLiteral("05/Mar/2024"));
    // The fetch for the picked day may still be on its way to the simulator.
    QTRY_VERIFY2(lastSalesQuery().startsWith("date=2024-03-05%2000:00:00.000&"),
                 lastSalesQuery().constData());
    QTRY_VERIFY(find<QLabel>("emptySalesText")->isVisible());

    // Opens on the day shown; dismissing it changes nothing.
    const qsizetype requests = salesRequests();
    QTest::mouseClick(dateBox, Qt::LeftButton);
    QTRY_VERIFY((picker = m_shell->findChild<DatePickerDialog *>()) && picker->isVisible());
    QCOMPARE(picker->calendar()->selectedDate(), QDate(2024, 3, 5));
    QTest::mouseClick(picker->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel),
                      Qt::LeftButton);
    QTRY_VERIFY(!picker->isVisible());
    QTest::qWait(50);
    QCOMPARE(salesRequests(), requests);
    QCOMPARE(dateBox->text(), QStringLiteral("05/Mar/2024"));
}

void TestSalesPage::pageSurvivesTheDialogButNotAFetch()
{
    openSalesScreen();
    QVERIFY(loaded());
    SalesDataTable *table = nullptr;
    QTRY_VERIFY((table = find<SalesDataTable>("salesTable")) && table->isVisible());
    QTest::mouseClick(table->findChild<QToolButton *>(QStringLiteral("nextPageButton")),
                      Qt::LeftButton);
    QCOMPARE(table->page(), 1);

    // The magnifier of the page's first row (the previous page's buttons may linger until deleted).
    QWidget *holder = table->view()->indexWidget(
            table->view()->model()->index(0, SaleDataSource::ActionsColumn));
    QVERIFY(holder);
    auto *magnifier = holder->findChild<QToolButton *>(QStringLiteral("saleDetailsButton"));
    QVERIFY(magnifier);
    QTest::mouseClick(magnifier, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_shell->saleDetailsDialog(), 15000);
    QCOMPARE(page()->controller().selectedSale->id, std::optional<qint64>(611));
    QTest::mouseClick(
            m_shell->saleDetailsDialog()->findChild<QPushButton *>(QStringLiteral("closeButton")),
            Qt::LeftButton);
    QTRY_VERIFY(!m_shell->saleDetailsDialog());

    // A redraw between fetches keeps the page the user turned to.
    Q_EMIT page()->controller().changed();
    QCOMPARE(find<SalesDataTable>("salesTable"), table);
    QCOMPARE(table->page(), 1);

    // A fetch builds the table anew, on its first page.
    choose(find<QComboBox>("operatorFilter"), 0);
    QVERIFY(loaded());
    QTRY_VERIFY((table = find<SalesDataTable>("salesTable")) && table->isVisible());
    QCOMPARE(table->page(), 0);
}

QTEST_MAIN(TestSalesPage)
#include "test_sales_page.moc"
