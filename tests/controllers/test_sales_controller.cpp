#include "backoffice_server.h"
#include "controllers/sales_controller.h"
#include "demo_data.h"
#include "models/store_value.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/journal/fiscal_journal.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/recording_navigation.h"
#include "support/store_fixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace balcor;
using sim::BackofficeServer;
using sim::Fault;

Q_DECLARE_METATYPE(balcor::sim::Fault)

namespace {

// The shown day of every test: the clock stands still on 7 March 2024, 14:03:07.250 local.
const QDate kToday(2024, 3, 7);
const DateTime kNow = DateTime::local(kToday, 14, 3, 7, 250000);

// The fixture's sale with the creation time, unit, people and status a case looks at.
sim::Json saleJson(qint64 id, const char *createdAt, qint64 unit, qint64 salesman, qint64 charged,
                   const char *status = "DONE")
{
    sim::Json sale = test::saleJson(id, kToday, unit);
    sale["created_at"] = createdAt;
    sale["status"] = status;
    sale["salesman_id"] = salesman;
    sale["salesman_name"] = "Vendedor " + std::to_string(salesman);
    sale["charged_id"] = charged;
    sale["charged_name"] = "Operador " + std::to_string(charged);
    return sale;
}

QList<qint64> ids(const SaleList &sales)
{
    QList<qint64> out;
    for (const auto &sale : sales)
        out << sale->id.value_or(-1);
    return out;
}

bool settled(const SalesController &controller)
{
    return QTest::qWaitFor([&] { return !controller.loading; }, 15000);
}

// "Cancelar Cupom|gap 5|Imprimir Cupom Fiscal": the footer as the dialog would draw it.
QString describe(const std::vector<SaleDetailsControl> &controls)
{
    QStringList parts;
    for (const auto &c : controls) {
        switch (c.kind) {
        case SaleDetailsControl::Kind::Button:
            parts << c.label
                            + (c.tone == SaleDetailsControl::Tone::Danger ? QStringLiteral(" (red)")
                                                                          : QString());
            break;
        case SaleDetailsControl::Kind::Gap:
            parts << QStringLiteral("gap ") + QString::number(c.size);
            break;
        case SaleDetailsControl::Kind::Spinner:
            parts << QStringLiteral("spinner ") + QString::number(c.size);
            break;
        case SaleDetailsControl::Kind::Note:
            parts << QStringLiteral("note: ") + c.label;
            break;
        }
    }
    return parts.join(QLatin1Char('|'));
}

DateTime minutesBeforeNow(double minutes, bool utc)
{
    const QDateTime at = kNow.toQDateTime().addMSecs(qint64(-minutes * 60 * 1000));
    return DateTime::fromQDateTime(utc ? at.toUTC() : at);
}

} // namespace

class TestSalesController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void creationFetchesTheShownDayAtOnce();
    void pickedDayIsShownFromLocalMidnight();
    void filterChoicesAlwaysReload_data();
    void filterChoicesAlwaysReload();
    void failedFetchEmptiesTheList_data();
    void failedFetchEmptiesTheList();
    void unitChangeKeepsFiltersAndSwitchesCompany();
    void lateAnswerOfAnOlderFetchIsDropped();
    void saleDetailsOpensTheFetchedSaleUntilClosed();
    void failedDetailsFetchOpensNothing();
    void overlappingDetailsClicksOpenOneDialog();
    void detailsButtonsFollowTheFiscalState_data();
    void detailsButtonsFollowTheFiscalState();
    void refreshRunsTheChangeThenRebuilds();

private:
    std::unique_ptr<SalesController> makeController();
    QByteArray lastSalesQuery() const;

    BackofficeServer &server() const { return m_backoffice->server(); }

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::RecordingNavigation> m_nav;
    qint64 m_homeUnit = 0;
};

void TestSalesController::init()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_homeUnit = m_backoffice->unitId();
    QVERIFY(m_homeUnit != 2); // the unit tests switch to

    server().setSales(sim::Json::array({
            saleJson(501, "2024-03-07 09:10:00", m_homeUnit, 102, 108),
            saleJson(502, "2024-03-07 10:00:00", m_homeUnit, 103, 109),
            saleJson(503, "2024-03-07 11:00:00", m_homeUnit, 102, 109, "CANCELED"),
            saleJson(504, "2024-03-07 12:00:00", 2, 102, 109),
            saleJson(505, "2024-03-05 15:00:00", m_homeUnit, 103, 108),
            saleJson(506, "2024-03-06 00:00:00", m_homeUnit, 103, 108),
    }));
    server().clearRequests();
    m_nav = std::make_unique<test::RecordingNavigation>();
}

void TestSalesController::cleanup()
{
    m_nav.reset();
    m_backoffice.reset();
}

std::unique_ptr<SalesController> TestSalesController::makeController()
{
    return std::make_unique<SalesController>(*m_nav, nullptr, [] { return kNow; });
}

QByteArray TestSalesController::lastSalesQuery() const
{
    const auto requests = server().requests(sim::Endpoint::Sales);
    return requests.isEmpty() ? QByteArray() : requests.last().rawQuery();
}

void TestSalesController::creationFetchesTheShownDayAtOnce()
{
    auto controller = makeController();
    QVERIFY(controller->loading); // before anything is drawn
    QCOMPARE(controller->date, kNow);
    QVERIFY(settled(*controller));

    QCOMPARE(ids(controller->sales), (QList<qint64> {501, 502, 503}));
    QCOMPARE(server().requests(sim::Endpoint::Sales).size(), 1);
    // The current time of day travels with the day; no salesman or operator filter.
    QCOMPARE(lastSalesQuery(),
             QByteArray("date=2024-03-07%2014:03:07.250&salesman_id=&charged_id="));
    QVERIFY(m_nav->calls.isEmpty());
}

void TestSalesController::pickedDayIsShownFromLocalMidnight()
{
    auto controller = makeController();
    QVERIFY(settled(*controller));
    QSignalSpy changed(controller.get(), &SalesController::changed);

    m_nav->dateAnswers.push_back(QDate(2024, 3, 5));
    QVERIFY(test::run(controller->openDatePicker()).ok());
    QCOMPARE(m_nav->calls.last(), QStringLiteral("pickDate 2024-03-07")); // opens on the shown day
    QCOMPARE(controller->date, DateTime::local(QDate(2024, 3, 5), 0, 0, 0));
    QCOMPARE(lastSalesQuery(),
             QByteArray("date=2024-03-05%2000:00:00.000&salesman_id=&charged_id="));
    QCOMPARE(ids(controller->sales), QList<qint64> {505});
    QVERIFY(!controller->loading);
    QVERIFY(changed.size() >= 3); // the new day, loading, loaded

    // Dismissed: nothing changes and nothing is asked of the back office.
    const auto before = server().requests(sim::Endpoint::Sales).size();
    changed.clear();
    m_nav->dateAnswers.push_back(std::nullopt);
    QVERIFY(test::run(controller->openDatePicker()).ok());
    QCOMPARE(m_nav->calls.last(), QStringLiteral("pickDate 2024-03-05"));
    QCOMPARE(controller->date, DateTime::local(QDate(2024, 3, 5), 0, 0, 0));
    QCOMPARE(ids(controller->sales), QList<qint64> {505});
    QCOMPARE(server().requests(sim::Endpoint::Sales).size(), before);
    QCOMPARE(changed.size(), 0);
}

void TestSalesController::filterChoicesAlwaysReload_data()
{
    // Each choice is "professional:<id|all>" or "operator:<id|all>".
    QTest::addColumn<QStringList>("choices");
    QTest::addColumn<QList<QByteArray>>("filters"); // salesman and charged of each request
    QTest::addColumn<QList<qint64>>("shown");

    QTest::newRow("a professional, then all professionals")
            << QStringList {QStringLiteral("professional:102"), QStringLiteral("professional:all")}
            << QList<QByteArray> {"salesman_id=102&charged_id=", "salesman_id=&charged_id="}
            << QList<qint64> {501, 502, 503};
    QTest::newRow("the same operator twice")
            << QStringList {QStringLiteral("operator:109"), QStringLiteral("operator:109")}
            << QList<QByteArray> {"salesman_id=&charged_id=109", "salesman_id=&charged_id=109"}
            << QList<qint64> {502, 503};
    QTest::newRow("both filters together")
            << QStringList {QStringLiteral("professional:102"), QStringLiteral("operator:109")}
            << QList<QByteArray> {"salesman_id=102&charged_id=", "salesman_id=102&charged_id=109"}
            << QList<qint64> {503};
    QTest::newRow("an operator, then all operators")
            << QStringList {QStringLiteral("operator:108"), QStringLiteral("operator:all")}
            << QList<QByteArray> {"salesman_id=&charged_id=108", "salesman_id=&charged_id="}
            << QList<qint64> {501, 502, 503};
}

void TestSalesController::filterChoicesAlwaysReload()
{
    QFETCH(QStringList, choices);
    QFETCH(QList<QByteArray>, filters);
    QFETCH(QList<qint64>, shown);

    auto controller = makeController();
    QVERIFY(settled(*controller));
    for (const QString &choice : choices) {
        const QString what = choice.section(QLatin1Char(':'), 0, 0);
        const QString value = choice.section(QLatin1Char(':'), 1);
        const std::optional<qint64> id = value == QStringLiteral("all")
                ? std::nullopt
                : std::optional<qint64>(value.toLongLong());
        auto task = what == QStringLiteral("professional") ? controller->selectProfessional(id)
                                                           : controller->selectOperator(id);
        QVERIFY(controller->loading);
        QVERIFY(test::run(std::move(task)).ok());
        QVERIFY(!controller->loading);
    }

    const auto requests = server().requests(sim::Endpoint::Sales);
    QCOMPARE(requests.size(), 1 + filters.size());
    for (int i = 0; i < filters.size(); ++i) {
        const QByteArray query = requests[i + 1].rawQuery();
        QCOMPARE(query.mid(query.indexOf("&salesman_id") + 1), filters[i]);
    }
    QCOMPARE(ids(controller->sales), shown);
}

void TestSalesController::failedFetchEmptiesTheList_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("refused") << Fault::messages(422, sim::Json::array({"Data inválida"}));
    QTest::newRow("session expired") << Fault::messages(401, "Token inválido");
    QTest::newRow("proxy error page") << Fault::html(502);
    QTest::newRow("connection dropped") << Fault::dropConnection();
    QTest::newRow("not JSON") << Fault::raw(200, "<sales/>");
    QTest::newRow("not a list of sales") << Fault::json(200, sim::Json {{"sales", "none"}});
}

void TestSalesController::failedFetchEmptiesTheList()
{
    QFETCH(Fault, fault);
    auto controller = makeController();
    QVERIFY(settled(*controller));
    QCOMPARE(controller->sales.size(), size_t(3));

    server().setFault(sim::Endpoint::Sales, fault);
    QSignalSpy changed(controller.get(), &SalesController::changed);
    QVERIFY(test::run(controller->selectOperator(108)).ok());
    QVERIFY(controller->sales.empty());
    QVERIFY(!controller->loading);
    QCOMPARE(changed.size(), 2); // loading, then the empty list
    QVERIFY(m_nav->calls.isEmpty()); // nothing is shown about it

    // The next change fetches again as usual.
    server().clearFaults();
    QVERIFY(test::run(controller->selectOperator(108)).ok());
    QCOMPARE(ids(controller->sales), QList<qint64> {501});
}

void TestSalesController::unitChangeKeepsFiltersAndSwitchesCompany()
{
    auto controller = makeController();
    QVERIFY(settled(*controller));
    QVERIFY(test::run(controller->selectProfessional(102)).ok());
    QVERIFY(test::run(controller->selectOperator(109)).ok());
    const auto professionals = controller->getProfessionals().size();

    QVERIFY(test::run(controller->selectUnit(2)).ok());
    const auto request = server().requests(sim::Endpoint::Sales).last();
    QCOMPARE(request.header("X-Company-Id"), QByteArray("2"));
    QCOMPARE(request.rawQuery().mid(request.rawQuery().indexOf("&salesman_id") + 1),
             QByteArray("salesman_id=102&charged_id=109"));
    QCOMPARE(ids(controller->sales), QList<qint64> {504});
    QCOMPARE(controller->professionalId, std::optional<qint64>(102));
    QCOMPARE(controller->operatorId, std::optional<qint64>(109));
    QCOMPARE(controller->getUnitId(), std::optional<qint64>(2));
    QCOMPARE(m_backoffice->store().get(StoreKey::unitId).asInt(), 2);
    QCOMPARE(controller->getProfessionals().size(), professionals);

    // Choosing the unit already chosen fetches again too.
    QVERIFY(test::run(controller->selectUnit(2)).ok());
    QCOMPARE(server().requests(sim::Endpoint::Sales).size(), 5);
}

void TestSalesController::lateAnswerOfAnOlderFetchIsDropped()
{
    auto controller = makeController();
    QVERIFY(settled(*controller));
    // The first choice's answer is slow; the second choice's answer arrives before it.
    server().setFault(sim::Endpoint::Sales, Fault::delay(500).once());
    auto slow = controller->selectOperator(108);
    auto fast = controller->selectOperator(109);
    QVERIFY(test::run(std::move(fast)).ok());
    QCOMPARE(ids(controller->sales), (QList<qint64> {502, 503}));
    QVERIFY(!controller->loading);
    QVERIFY(test::run(std::move(slow)).ok());
    QCOMPARE(server().requests(sim::Endpoint::Sales).size(), 3);
    // The list still belongs to the operator on screen.
    QCOMPARE(ids(controller->sales), (QList<qint64> {502, 503}));
    QVERIFY(!controller->loading);
}

void TestSalesController::saleDetailsOpensTheFetchedSaleUntilClosed()
{
    auto controller = makeController();
    QVERIFY(settled(*controller));
    auto details = controller->saleDetails(502);
    QVERIFY(QTest::qWaitFor([&] { return m_nav->saleDetailsOpen(); }, 15000));
    QCOMPARE(m_nav->calls, QStringList {QStringLiteral("saleDetails 502")});
    QCOMPARE(m_nav->detailsController, controller.get());
    QCOMPARE(server().requests(sim::Endpoint::Sale).last().target, QByteArray("/api/v3/sales/502"));
    QVERIFY(controller->selectedSale);
    QCOMPARE(controller->selectedSale->id, std::optional<qint64>(502));
    QCOMPARE(controller->selectedSale->saleItems.size(), size_t(1));
    // The fetched sale is its own record, not the row of the list.
    QVERIFY(controller->selectedSale != controller->sales[1]);

    controller->emitting = true; // as an emission running in the dialog leaves it
    m_nav->closeSaleDetails();
    QVERIFY(test::run(std::move(details)).ok());
    QVERIFY(!controller->emitting);
    QCOMPARE(controller->selectedSale->id,
             std::optional<qint64>(502)); // kept after the dialog closed
    QVERIFY(controller->sales.size() == 3); // the list is not fetched again
    QCOMPARE(server().requests(sim::Endpoint::Sales).size(), 1);
}

void TestSalesController::failedDetailsFetchOpensNothing()
{
    auto controller = makeController();
    QVERIFY(settled(*controller));
    server().setFault(sim::Endpoint::Sale, Fault::html(500).once());
    QVERIFY(test::run(controller->saleDetails(501)).ok());
    QVERIFY(!controller->selectedSale);
    QVERIFY(m_nav->calls.isEmpty());
    QVERIFY(!controller->fetchingSaleDetails());

    // A failure does not block the next row's button.
    auto details = controller->saleDetails(502);
    QVERIFY(QTest::qWaitFor([&] { return m_nav->saleDetailsOpen(); }, 15000));
    QCOMPARE(m_nav->calls, QStringList {QStringLiteral("saleDetails 502")});
    m_nav->closeSaleDetails();
    QVERIFY(test::run(std::move(details)).ok());
}

void TestSalesController::overlappingDetailsClicksOpenOneDialog()
{
    auto controller = makeController();
    QVERIFY(settled(*controller));
    server().setFault(sim::Endpoint::Sale, Fault::delay(400).once());
    auto first = controller->saleDetails(501);
    QVERIFY(controller->fetchingSaleDetails());
    // A second row chosen while the first sale is on its way is ignored: both dialogs would show
    // the later sale, and one could then emit another sale's receipt.
    QVERIFY(test::run(controller->saleDetails(502)).ok());
    QVERIFY(QTest::qWaitFor([&] { return m_nav->saleDetailsOpen(); }, 15000));
    QTest::qWait(100);
    QCOMPARE(server().requests(sim::Endpoint::Sale).size(), 1);
    QCOMPARE(m_nav->calls, QStringList {QStringLiteral("saleDetails 501")});
    QCOMPARE(controller->selectedSale->id, std::optional<qint64>(501));
    QVERIFY(!controller->fetchingSaleDetails());
    m_nav->closeSaleDetails();
    QVERIFY(test::run(std::move(first)).ok());
}

void TestSalesController::detailsButtonsFollowTheFiscalState_data()
{
    QTest::addColumn<QString>("lines"); // "none" (no sale), "product", "service"
    QTest::addColumn<double>("emittedMinutesAgo"); // negative: no emissionAt
    QTest::addColumn<bool>("emittedInUtc");
    QTest::addColumn<bool>("canceled");
    QTest::addColumn<bool>("accessKey");
    QTest::addColumn<bool>("emitting");
    QTest::addColumn<QString>("footer");

    const QString cancelPrint = QStringLiteral("Cancelar Cupom (red)|gap 5|Imprimir Cupom Fiscal");
    QTest::newRow("no sale") << "none" << -1.0 << false << false << false << false << QString();
    QTest::newRow("services only")
            << "service" << 10.0 << false << false << true << false << QString();
    QTest::newRow("product, not emitted")
            << "product" << -1.0 << false << false << false << false << "Emitir Cupom";
    QTest::newRow("product, emission running")
            << "product" << -1.0 << false << false << false << true << "spinner 20";
    QTest::newRow("emitted 10 minutes ago")
            << "product" << 10.0 << false << false << true << false << cancelPrint;
    QTest::newRow("emitted 10 minutes ago, held in UTC")
            << "product" << 10.0 << true << false << true << false << cancelPrint;
    QTest::newRow("emitted 14:59 ago")
            << "product" << 14.0 + 59.0 / 60 << false << false << true << false << cancelPrint;
    QTest::newRow("emitted exactly 15 minutes ago")
            << "product" << 15.0 << false << false << true << false << "Imprimir Cupom Fiscal";
    QTest::newRow("emitted 16 minutes ago")
            << "product" << 16.0 << false << false << true << false << "Imprimir Cupom Fiscal";
    QTest::newRow("emitted 16 minutes ago, held in UTC")
            << "product" << 16.0 << true << false << true << false << "Imprimir Cupom Fiscal";
    QTest::newRow("cancelled, with a key")
            << "product" << 5.0 << false << true << true << false << "Imprimir Cupom Cancelado";
    QTest::newRow("emission time without a key")
            << "product" << 5.0 << false << false << false << false
            << "Cancelar Cupom (red)|gap 5|Emitir Cupom";
    QTest::newRow("emission time without a key, emitting")
            << "product" << 5.0 << false << false << false << true
            << "Cancelar Cupom (red)|gap 5|spinner 20";
    QTest::newRow("key but never emitted here")
            << "product" << -1.0 << false << false << true << true << "Imprimir Cupom Fiscal";
}

void TestSalesController::detailsButtonsFollowTheFiscalState()
{
    QFETCH(QString, lines);
    QFETCH(double, emittedMinutesAgo);
    QFETCH(bool, emittedInUtc);
    QFETCH(bool, canceled);
    QFETCH(bool, accessKey);
    QFETCH(bool, emitting);
    QFETCH(QString, footer);

    auto controller = makeController();
    QVERIFY(settled(*controller));
    if (lines != QStringLiteral("none")) {
        auto sale = std::make_shared<Sale>();
        sale->id = 77;
        SaleItem service;
        service.itemType = QStringLiteral("Service");
        sale->saleItems.push_back(service);
        if (lines == QStringLiteral("product")) {
            SaleItem product;
            product.itemType = QStringLiteral("Product");
            sale->saleItems.push_back(product);
        }
        if (emittedMinutesAgo >= 0)
            sale->emissionAt = minutesBeforeNow(emittedMinutesAgo, emittedInUtc);
        if (canceled)
            sale->canceledAt = minutesBeforeNow(1, false);
        if (accessKey) {
            sale->accessKey = QStringLiteral("35240361099008000141590000000000011234567890");
            // The time is what these rows try: the CF-e is the last this PC's device made.
            FiscalOperation op = FiscalJournal::start(FiscalOperation::Kind::Emission, 77,
                                                      m_backoffice->unitId());
            op.state = FiscalOperation::State::Reported;
            op.accessKey = *sale->accessKey;
            m_backoffice->store().writeJournal(op.id, op.toBytes());
        }
        controller->selectedSale = sale;
    }
    controller->emitting = emitting;

    const auto controls = controller->saleDetailsButtons(controller->detailsRefresh());
    QCOMPARE(describe(controls), footer);
    for (const auto &control : controls)
        QCOMPARE(bool(control.onPressed), control.kind == SaleDetailsControl::Kind::Button);
}

void TestSalesController::refreshRunsTheChangeThenRebuilds()
{
    auto controller = makeController();
    QVERIFY(settled(*controller));
    const auto refresh = controller->detailsRefresh();
    qsizetype callsDuringChange = -1;
    refresh([&] {
        controller->emitting = true;
        callsDuringChange = m_nav->calls.size();
    });
    QVERIFY(controller->emitting);
    QCOMPARE(callsDuringChange, 0);
    QCOMPARE(m_nav->calls, QStringList {QStringLiteral("refreshSaleDetails")});

    // A flow that outlives the screen's controller changes nothing through it.
    controller.reset();
    bool ran = false;
    refresh([&] { ran = true; });
    QVERIFY(!ran);
    QCOMPARE(m_nav->calls.size(), 1);
}

QTEST_GUILESS_MAIN(TestSalesController)
#include "test_sales_controller.moc"
