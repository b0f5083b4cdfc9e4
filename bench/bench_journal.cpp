// The fiscal journal's durable write: LocalStore::writeJournal of one emission's entry (a sale of
// 50 items, the device's answer and the authorised document), which returns only once the row is
// committed and synced, on this disk.
//   - JournalWrite: the write alone, as at each step of an emission;
//   - JournalWriteAfterCatalogue: the same write with a catalogue of 50,000 products put just
//     before it (the put itself not timed): the journal write waits for the catalogue's disk
//     write queued ahead of it, as an emission right after a sign-in does.
//   - JournalWalk/<days>: one walk of the journal (FiscalJournal::reconcile, forced, nothing
//     open: what every timed walk and every report costs the user-interface thread) over the
//     finished operations of that many days at kSalesPerDay, each compacted (~1 KB). All are
//     dated inside pruneAfterDays, so none is pruned: 365 is the journal a year brings when
//     nothing leaves it, 90 the most compact() now keeps.
//   - JournalPrune: the first compact() over a year of such rows really dated over the year:
//     everything older than pruneAfterDays leaves (once; later walks remove a day's rows).
// Run inside a keyring session like the tests: build/dev/bench/bench_journal.

#include "fiscal_inputs.h"
#include "models/sale.h"
#include "services/journal/fiscal_journal.h"
#include "services/nfc_service.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/store_fixture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

using namespace balcor;
using namespace balcor::bench;

namespace {

constexpr int kItems = 50;
constexpr int kProducts = 50000;
// A busy counter's NFC-e a day; one sale in twenty is also cancelled.
constexpr int kSalesPerDay = 100;

// An authorised emission as the journal holds it after the device answered.
QByteArray emissionEntry()
{
    Sale sale = Sale::fromJson(saleOf(kItems));
    const QByteArray authorised = authorisedOf(kItems).toUtf8();
    FiscalOperation op
            = FiscalJournal::start(FiscalOperation::Kind::Emission, sale.id.value_or(1), 7);
    op.state = FiscalOperation::State::Authorised;
    op.session = 123456;
    op.document = NfcService::saleXml(sale, inputs().unit, inputs().catalogue);
    op.rawAnswer = QByteArrayLiteral("123456|06000|0000|Emitido com sucesso + conteúdo notas.|||")
            + authorised.toBase64()
            + QByteArrayLiteral("|20150718154423|CFe35150708723218000186599000040190000215133408|"
                                "2.00||Z5nVOlWceotpRwFEPDETl");
    op.accessKey = QStringLiteral("35150708723218000186599000040190000215133408");
    op.authorisedDocument = authorised;
    op.invoiceNumber = QStringLiteral("021513");
    op.invoiceSerie = QStringLiteral("900004019");
    op.authorisedAt = op.updatedAt = QDateTime::currentDateTimeUtc();
    return op.toBytes();
}

StoreValue catalogue()
{
    const Json first = readJson("tests/data/cfe/inputs/products.json", "products").at(0);
    Json products = Json::array();
    for (int i = 0; i < kProducts; ++i) {
        Json product = first;
        product["id"] = 100000 + i;
        product["name"] = "Produto de catálogo " + std::to_string(i);
        products.push_back(std::move(product));
    }
    return StoreValue::recordList(productsFromJsonArray(products));
}

struct Fixture
{
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = test::openStore(dir.path());
    QByteArray entry = emissionEntry();
    QString id = FiscalOperation::fromBytes(entry).id;
};

void JournalWrite(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state)
        f.store->writeJournal(f.id, f.entry);
    state.counters["entry_bytes"] = double(f.entry.size());
}
BENCHMARK(JournalWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The finished operations of `days` days of sales, as compact() leaves them a week on: the
// record without its documents. Dated over `spanDays` back from now.
void fillJournal(LocalStore &store, int days, int spanDays)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 spanSeconds = qint64(spanDays) * 86400;
    const int sales = days * kSalesPerDay;
    const QString answer = QString::fromLatin1(QByteArray(600, 'r'));
    std::vector<std::pair<QString, QByteArray>> rows;
    for (int sale = 1; sale <= sales; ++sale) {
        for (const bool cancellation : {false, true}) {
            if (cancellation && sale % 20 != 0)
                continue;
            FiscalOperation op
                    = FiscalJournal::start(cancellation ? FiscalOperation::Kind::Cancellation
                                                        : FiscalOperation::Kind::Emission,
                                           sale, 7);
            op.type = FiscalOperation::Document::Nfce;
            op.state = FiscalOperation::State::Reported;
            const QString key = QStringLiteral("35241208723218000186650050") + QString::number(sale)
                    + QStringLiteral("1123456789012345678");
            op.accessKey = key.left(44);
            op.invoiceSerie = QStringLiteral("5");
            op.invoiceNumber = QString::number(sale);
            op.backOfficeAnswer = answer;
            op.reason = cancellation ? QStringLiteral("Cliente desistiu da compra") : QString();
            op.createdAt = op.authorisedAt = now.addSecs(-spanSeconds * (sales - sale) / sales);
            op.updatedAt = op.createdAt.addSecs(5);
            rows.emplace_back(op.id, op.toBytes());
        }
    }
    // Written from many threads at once, so that the store's writer commits them in batches.
    constexpr int kWriters = 64;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&store, &rows, w] {
            for (size_t i = size_t(w); i < rows.size(); i += kWriters)
                store.writeJournal(rows[i].first, rows[i].second);
        });
    }
    for (std::thread &writer : writers)
        writer.join();
}

struct JournalOfDays
{
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = test::openStore(dir.path());
    JournalOfDays(int days, int spanDays)
    {
        StorageService::install(store.get());
        fillJournal(*store, days, spanDays);
    }
    ~JournalOfDays() { StorageService::install(nullptr); }
};

void JournalWalk(benchmark::State &state)
{
    const int days = int(state.range(0));
    JournalOfDays f(days, FiscalJournal::pruneAfterDays - 1);
    // The first walk parses every row; the ones after it read them from the parsed cache.
    test::run(FiscalJournal::reconcile(true));
    for (auto _ : state)
        test::run(FiscalJournal::reconcile(true));
    state.counters["rows"] = double(FiscalJournal::all().size());
}
BENCHMARK(JournalWalk)
        ->Arg(FiscalJournal::pruneAfterDays)
        ->Arg(365)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

// What the walk's reading of the journal comes to: every row (compact) or the open ones (the
// walk itself, the indicator, the panel).
void JournalRead(benchmark::State &state)
{
    JournalOfDays f(int(state.range(0)), FiscalJournal::pruneAfterDays - 1);
    const bool every = state.range(1) != 0;
    FiscalJournal::all();
    for (auto _ : state) {
        if (every)
            benchmark::DoNotOptimize(FiscalJournal::all());
        else
            benchmark::DoNotOptimize(FiscalJournal::openOperations());
    }
}
BENCHMARK(JournalRead)
        ->ArgsProduct({{FiscalJournal::pruneAfterDays, 365}, {0, 1}})
        ->ArgNames({"days", "all"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

void JournalPrune(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto f = std::make_unique<JournalOfDays>(365, 365);
        FiscalJournal::all(); // parsed, as by the walks before
        const double before = double(f->store->journal().size());
        state.ResumeTiming();
        test::run(FiscalJournal::compact());
        state.PauseTiming();
        state.counters["rows_before"] = before;
        state.counters["rows_kept"] = double(f->store->journal().size());
        f.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(JournalPrune)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void JournalWriteAfterCatalogue(benchmark::State &state)
{
    Fixture f;
    const StoreValue products = catalogue();
    for (auto _ : state) {
        state.PauseTiming();
        f.store->put(QStringLiteral("products"), products);
        state.ResumeTiming();
        f.store->writeJournal(f.id, f.entry);
    }
}
BENCHMARK(JournalWriteAfterCatalogue)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        inputs();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_journal: %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
