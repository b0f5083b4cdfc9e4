// A busy day at a counter: 5,000 sales of one unit.
//   FetchAndParseDay   ApiService::getSales against the back-office simulator over loopback HTTP:
//                      request, transfer, JSON parse and the Sale records.
//   ParseDay           the same answer body already received: JSON parse and Sale records only.
//   TableModelFirstPage  the sales table's row source and page model over the day, with every
//                      cell of the first page asked for, as the view asks when it first paints.
//   TableWidgetFirstPage the whole SalesDataTable widget built for the day (offscreen).
#include "controllers/sales_controller.h"
#include "models/json.h"
#include "pages/sales_fixture.h"
#include "support/recording_navigation.h"
#include "widgets/sales_data_table.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace balcor;

namespace {

constexpr int kSales = 5000;

struct Day
{
    std::unique_ptr<test::SignedInBackoffice> backoffice;
    DateTime date;
    QByteArray body; // the answer of GET /sales, as sent
    SaleList sales;
    std::unique_ptr<test::RecordingNavigation> nav;
    std::unique_ptr<SalesController> controller;
};

Day *g_day = nullptr;

bool prepare(Day &day)
{
    day.backoffice = std::make_unique<test::SignedInBackoffice>();
    if (!day.backoffice->signIn())
        return false;
    const QDate today = QDate::currentDate();
    sim::Json sales = sim::Json::array();
    for (int i = 0; i < kSales; ++i) {
        sim::Json sale = test::saleJson(100000 + i, today, day.backoffice->unitId());
        // A second line and a card payment, as most counter sales have.
        sale["sale_items"].push_back({{"id", i * 10 + 1},
                                      {"item_id", 1122},
                                      {"item_type", "Service"},
                                      {"item_name", "Escova progressiva"},
                                      {"qty", "1.0"},
                                      {"price", "80.00"},
                                      {"discount", "5.00"}});
        sale["sale_payments"].push_back({{"id", i * 10 + 1},
                                         {"payment_method_id", 3},
                                         {"payment_method_name", "Cartão de Crédito"},
                                         {"sefaz_id", "03"},
                                         {"parcels", 3},
                                         {"amount", "80.00"}});
        sales.push_back(std::move(sale));
    }
    day.backoffice->server().setSales(sales);
    day.date = DateTime::local(today, 12, 0, 0);
    day.body = sim::dumpJson(sim::Json {{"sales", sales}});
    auto fetched = test::run(ApiService::getSales(day.date, std::nullopt, std::nullopt));
    if (!fetched.ok() || fetched.value->size() != size_t(kSales))
        return false;
    day.sales = *fetched.value;
    day.nav = std::make_unique<test::RecordingNavigation>();
    day.controller = std::make_unique<SalesController>(*day.nav);
    return true;
}

void FetchAndParseDay(benchmark::State &state)
{
    for (auto _ : state) {
        auto outcome = test::run(ApiService::getSales(g_day->date, std::nullopt, std::nullopt));
        if (!outcome.ok() || outcome.value->size() != size_t(kSales)) {
            state.SkipWithError("the fetch failed");
            break;
        }
        benchmark::DoNotOptimize(outcome.value->front().get());
    }
    state.SetItemsProcessed(state.iterations() * kSales);
    state.SetBytesProcessed(state.iterations() * g_day->body.size());
}

void ParseDay(benchmark::State &state)
{
    for (auto _ : state) {
        const Json answer = Json::parse(g_day->body.begin(), g_day->body.end());
        SaleList sales = salesFromJsonArray(answer.at("sales"));
        benchmark::DoNotOptimize(sales.data());
    }
    state.SetItemsProcessed(state.iterations() * kSales);
    state.SetBytesProcessed(state.iterations() * g_day->body.size());
}

void TableModelFirstPage(benchmark::State &state)
{
    for (auto _ : state) {
        SaleDataSource source(g_day->sales, g_day->controller.get());
        SalePageModel page(SalesDataTable::kRowsPerPage);
        page.setSourceModel(&source);
        qsizetype chars = 0;
        for (int row = 0; row < page.rowCount(); ++row) {
            for (int column = 0; column < page.columnCount(); ++column) {
                const QModelIndex cell = page.index(row, column);
                chars += cell.data().toString().size();
                benchmark::DoNotOptimize(cell.data(SaleDataSource::StripeColorRole));
            }
        }
        benchmark::DoNotOptimize(chars);
    }
}

void TableWidgetFirstPage(benchmark::State &state)
{
    for (auto _ : state) {
        SalesDataTable table(g_day->sales, *g_day->controller);
        benchmark::DoNotOptimize(table.view()->model()->rowCount());
    }
}

BENCHMARK(FetchAndParseDay)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseDay)->Unit(benchmark::kMillisecond);
BENCHMARK(TableModelFirstPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(TableWidgetFirstPage)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Day day;
    if (!prepare(day)) {
        std::fprintf(stderr,
                     "bench_sales: the day could not be prepared (is a keyring running?)\n");
        return 1;
    }
    g_day = &day;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_day = nullptr;
    return 0;
}
