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
#include <QScopeGuard>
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
    void emptyDayShowsTheFilterBarAndText();
    void failedFetchSaysWhyAndTriesAgain_data();
    void failedFetchSaysWhyAndTriesAgain();
    void sellerFilterListsEveryoneTheSalesName();
    void monthsArePortugueseOnAnyComputer_data();
    void monthsArePortugueseOnAnyComputer();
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

// The message of a day without sales is for a day that really has none.
void TestSalesPage::emptyDayShowsTheFilterBarAndText()
{
    m_backoffice->server().setSales(sim::Json::array());
    openSalesScreen();
    QVERIFY(loaded());
    QTRY_VERIFY(find<QLabel>("emptySalesText")->isVisible());
    QCOMPARE(find<QLabel>("emptySalesText")->text(), QStringLiteral("Nenhuma Venda Encontrada"));
    QVERIFY(find<QWidget>("filterBar")->isVisible());
    QVERIFY(!find<SalesDataTable>("salesTable"));
    QVERIFY(!find<QWidget>("salesErrorState")->isVisible());
    QVERIFY(find<QComboBox>("unitFilter")->currentIndex() >= 0);
}

void TestSalesPage::failedFetchSaysWhyAndTriesAgain_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("HTML error page")
            << Fault::html(500) << QStringLiteral("a resposta do servidor não pôde ser lida");
    QTest::newRow("refusal") << Fault::messages(500, sim::Json::array({"Falhou", "de novo\n"}))
                             << QStringLiteral("o servidor recusou o pedido (HTTP 500: Falhou; "
                                               "de novo)");
    QTest::newRow("refusal without a text")
            << Fault::messages(500, sim::Json::object())
            << QStringLiteral("o servidor recusou o pedido (HTTP 500)");
    QTest::newRow("expired session")
            << Fault::messages(401, sim::Json::array({"token inválido"}))
            << QStringLiteral("a sessão expirou (HTTP 401); entre de novo");
    QTest::newRow("connection dropped")
            << Fault::dropConnection() << QStringLiteral("sem conexão com o servidor");
    // A unit the back office does not know: the refusal, and the unit's prompt, since no entry
    // stands for it.
    QTest::newRow("a unit that is not in the list")
            << Fault()
            << QStringLiteral("o servidor recusou o pedido (HTTP 403: Unidade não "
                              "encontrada)");
}

// A fetch that fails is never shown as a day without sales: the table's place says why, and
// "Tentar de novo" fetches the same filters again.
void TestSalesPage::failedFetchSaysWhyAndTriesAgain()
{
    QFETCH(Fault, fault);
    QFETCH(QString, reason);
    const bool unknownUnit = QByteArray(QTest::currentDataTag()).startsWith("a unit");
    if (unknownUnit)
        m_backoffice->store().put(StoreKey::unitId, StoreValue::integer(9999));
    else
        m_backoffice->server().setFault(sim::Endpoint::Sales, fault);
    openSalesScreen();
    QVERIFY(loaded());
    QVERIFY(find<QWidget>("salesErrorState"));
    QTRY_VERIFY(find<QWidget>("salesErrorState")->isVisible());
    QCOMPARE(find<QLabel>("salesErrorText")->text(),
             QStringLiteral("Não foi possível carregar as vendas: ") + reason + u'.');
    QCOMPARE(find<QLabel>("salesErrorText")->textFormat(), Qt::PlainText);
    QVERIFY(!find<QLabel>("emptySalesText")->isVisible());
    QVERIFY(!find<SalesDataTable>("salesTable"));
    QVERIFY(find<QWidget>("filterBar")->isVisible());
    auto *units = find<QComboBox>("unitFilter");
    QCOMPARE(units->currentIndex() == -1, unknownUnit);
    if (unknownUnit)
        return;

    m_backoffice->server().clearFaults();
    const QByteArray query = lastSalesQuery();
    auto *retry = find<QPushButton>("salesRetryButton");
    QCOMPARE(retry->text(), QStringLiteral("Tentar de novo"));
    QTest::mouseClick(retry, Qt::LeftButton);
    QVERIFY(loaded());
    QTRY_VERIFY(find<SalesDataTable>("salesTable")
                && find<SalesDataTable>("salesTable")->isVisible());
    QCOMPARE(lastSalesQuery(), query);
    QVERIFY(!find<QWidget>("salesErrorState")->isVisible());
    QVERIFY(page()->controller().salesError.isEmpty());
}

// A manager who sells is no "PROFESSIONAL" of the back office, and a seller may be missing from
// its people list altogether: both are listed from the day's sales, and picking one filters.
void TestSalesPage::sellerFilterListsEveryoneTheSalesName()
{
    sim::Json sales = sim::Json::array();
    for (int i = 1; i <= 12; ++i) {
        sim::Json sale = test::saleJson(700 + i, QDate::currentDate(), m_backoffice->unitId());
        if (i % 2 == 0) {
            sale["salesman_id"] = 101;
            sale["salesman_name"] = "Renata";
        }
        if (i == 5) {
            sale["salesman_id"] = 130;
            sale["salesman_name"] = "Vendedora Temporária";
            sale["charged_id"] = 131;
            sale["charged_name"] = "Caixa Extra";
        }
        sales.push_back(sale);
    }
    m_backoffice->server().setSales(sales);
    openSalesScreen();
    QVERIFY(loaded());
    auto *professionals = find<QComboBox>("professionalFilter");
    auto *operators = find<QComboBox>("operatorFilter");
    QTRY_VERIFY(professionals->isVisible());
    QCOMPARE(entries(professionals),
             (QStringList {QStringLiteral("Todos Profissionais"), QStringLiteral("Ana"), QString(),
                           QStringLiteral("Renata"), QStringLiteral("Vendedora Temporária")}));
    QCOMPARE(entries(operators).last(), QStringLiteral("Caixa Extra"));
    // Where the extra entries come from, naming those the back office does not list.
    QVERIFY2(professionals->toolTip().contains(QStringLiteral("vendas carregadas")),
             qPrintable(professionals->toolTip()));
    QVERIFY2(professionals->toolTip().contains(QStringLiteral("Vendedora Temporária")),
             qPrintable(professionals->toolTip()));
    QVERIFY(!professionals->toolTip().contains(QStringLiteral("Renata")));

    choose(professionals, 3);
    QVERIFY(loaded());
    QCOMPARE(filters(lastSalesQuery()), QByteArray("salesman_id=101&charged_id="));
    choose(professionals, 4);
    QVERIFY(loaded());
    QCOMPARE(filters(lastSalesQuery()), QByteArray("salesman_id=130&charged_id="));
    // The simulator filters nothing; with fewer people named, those listed stay.
    QTRY_VERIFY(professionals->isVisible());
    QCOMPARE(professionals->count(), 5);
    QCOMPARE(professionals->currentText(), QStringLiteral("Vendedora Temporária"));
}

void TestSalesPage::monthsArePortugueseOnAnyComputer_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("text");
    QTest::newRow("February") << QDate(2026, 2, 3) << QStringLiteral("03/Fev/2026");
    QTest::newRow("May") << QDate(2025, 5, 31) << QStringLiteral("31/Mai/2025");
    QTest::newRow("December") << QDate(2026, 12, 15) << QStringLiteral("15/Dez/2026");
}

// A counter PC set to English still shows the month in Portuguese, in the date box and in the
// calendar.
void TestSalesPage::monthsArePortugueseOnAnyComputer()
{
    QFETCH(QDate, day);
    QFETCH(QString, text);
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    QCOMPARE(SalesPage::dateBoxText(day), text);
    DatePickerDialog picker(m_shell.get(), day, QDate(2017, 1, 1), QDate(2027, 12, 31));
    QCOMPARE(picker.calendar()->locale().language(), QLocale::Portuguese);
    QCOMPARE(picker.calendar()->locale().territory(), QLocale::Brazil);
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
